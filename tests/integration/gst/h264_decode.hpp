/*
 * Rebuilds RTP packets from received payloads, runs them through a one-shot GStreamer depayload
 * and decode pipeline, and counts the samples that come out.
 */
#pragma once
// Decodes received H.264 RTP payloads again, for tests that check what a peer got.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/decode/common/rtp_packet.hpp"
#include "rtc/rtc.hpp"

namespace tavimo::testing {

// Decodes H.264 payloads with the received headers; the number of frames.
inline int decode_frames(const std::vector<rtc::MediaRtpPacket>& packets, std::uint8_t pt) {
  const std::string launch = fmt::format(
      "appsrc name=src format=time caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload={} "
      "! rtph264depay ! avdec_h264 ! appsink name=out sync=false",
      pt);
  GstElement* pipeline = gst_parse_launch(launch.c_str(), nullptr);
  // -1 means that no pipeline was created; a run that decoded nothing gives 0.
  if (pipeline == nullptr) return -1;
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (const auto& p : packets) {
    const auto bytes = decode::build_rtp_packet(pt, p.marker, p.sequence, p.timestamp, p.ssrc, p.payload);
    // The bytes are copied because `bytes` dies with this iteration while the appsrc queue may
    // still hold the buffer.
    gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_new_memdup(bytes.data(), bytes.size()));
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  int frames = 0;
  // Null comes at end of stream or after 10 s without a sample, so the end-of-stream signal above
  // spares the last pull that wait.
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
    ++frames;
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return frames;
}

}  // namespace tavimo::testing
