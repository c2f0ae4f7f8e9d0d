#pragma once
// RTP packets of a short encoded test stream, recorded in memory from an in-process sender pipeline.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavimo::testing {

using RtpPacket = std::vector<std::uint8_t>;

// Runs `launch` (which must end in "appsink name=out") to the end and returns every buffer it gave.
inline std::vector<RtpPacket> record_rtp(const std::string& launch) {
  std::vector<RtpPacket> out;
  GError* error = nullptr;
  GstElement* p = gst_parse_launch(launch.c_str(), &error);
  if (error) {
    g_error_free(error);
    if (p) gst_object_unref(p);
    return out;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "out");
  g_object_set(sink, "sync", FALSE, "emit-signals", FALSE, nullptr);
  gst_element_set_state(p, GST_STATE_PLAYING);
  while (GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer* b = gst_sample_get_buffer(s);
    GstMapInfo map;
    if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
      out.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(b, &map);
    }
    gst_sample_unref(s);
  }
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(p);
  return out;
}

inline bool push_rtp(GstElement* appsrc, const RtpPacket& packet) {
  GstBuffer* b = gst_buffer_new_memdup(packet.data(), packet.size());
  return gst_app_src_push_buffer(GST_APP_SRC(appsrc), b) == GST_FLOW_OK;
}

inline std::uint16_t rtp_sequence(const RtpPacket& p) { return static_cast<std::uint16_t>(p[2] << 8 | p[3]); }
inline std::uint32_t rtp_timestamp(const RtpPacket& p) {
  return static_cast<std::uint32_t>(p[4]) << 24 | static_cast<std::uint32_t>(p[5]) << 16 |
         static_cast<std::uint32_t>(p[6]) << 8 | p[7];
}

}  // namespace tavimo::testing
