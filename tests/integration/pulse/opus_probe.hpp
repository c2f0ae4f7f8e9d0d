#pragma once
// Decodes the mixer's Opus RTP payloads with opusdec and measures tones in them (Goertzel).
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace tavimo::audio_mixer::test {

// Mono float samples at 48 kHz, the left channel of the decoded payloads.
inline std::vector<float> decode_opus_payloads(const std::vector<std::vector<std::uint8_t>>& payloads) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=in format=time caps=audio/x-opus,channel-mapping-family=0,channels=2,rate=48000 ! opusdec ! "
      "audioconvert ! audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! appsink name=out sync=false",
      &error);
  if (error) {
    g_error_free(error);
    if (pipeline) gst_object_unref(pipeline);
    return {};
  }
  GstElement* in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (const auto& p : payloads) {
    GstBuffer* b = gst_buffer_new_allocate(nullptr, p.size(), nullptr);
    gst_buffer_fill(b, 0, p.data(), p.size());
    gst_app_src_push_buffer(GST_APP_SRC(in), b);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(in));
  std::vector<float> mono;
  while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 5 * GST_SECOND)) {
    GstMapInfo map;
    GstBuffer* b = gst_sample_get_buffer(s);
    if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
      const auto* f = reinterpret_cast<const float*>(map.data);
      for (std::size_t i = 0; i + 1 < map.size / sizeof(float); i += 2) mono.push_back(f[i]);
      gst_buffer_unmap(b, &map);
    }
    gst_sample_unref(s);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(in);
  gst_object_unref(out);
  gst_object_unref(pipeline);
  return mono;
}

// The amplitude of the `freq` component of `x` at 48 kHz.
inline double tone_amplitude(std::span<const float> x, double freq) {
  if (x.empty()) return 0;
  const double w = 2 * std::numbers::pi * freq / 48000.0;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

// The median of the amplitudes over 100 ms blocks: a dropped buffer or a phase jump on a loaded machine
// spoils one block, not the measure.
inline double tone_level(std::span<const float> x, double freq) {
  constexpr std::size_t kBlock = 4800;
  std::vector<double> blocks;
  for (std::size_t at = 0; at + kBlock <= x.size(); at += kBlock) blocks.push_back(tone_amplitude(x.subspan(at, kBlock), freq));
  if (blocks.empty()) return tone_amplitude(x, freq);
  std::sort(blocks.begin(), blocks.end());
  return blocks[blocks.size() / 2];
}

}  // namespace tavimo::audio_mixer::test
