/*
 * Turns each sample of an RTP app sink into an RtpPacket and hands it on. install_rtp_sink gives
 * GStreamer a heap object holding the sink's data; new_sample passes that object to on_rtp_sample,
 * and destroy frees it with the callbacks. The payload is copied out while the buffer is still
 * mapped, so the packet outlives the sample.
 */
#include "app/capture/rtp_sink.hpp"

#include <gst/rtp/gstrtpbuffer.h>

#include <vector>

#include "app/decode/common/latency_trace.hpp"

namespace tavimo::capture {
namespace {

GstFlowReturn new_sample(GstAppSink* sink, gpointer data) {
  return on_rtp_sample(*static_cast<RtpSinkData*>(data), sink);
}

void destroy(gpointer data) { delete static_cast<RtpSinkData*>(data); }

}  // namespace

GstFlowReturn on_rtp_sample(RtpSinkData& data, GstAppSink* sink) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  // GStreamer gives no sample at end of stream or once the sink is stopped.
  if (sample == nullptr) return GST_FLOW_EOS;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (buffer == nullptr || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
    gst_sample_unref(sample);
    return GST_FLOW_ERROR;
  }
  const guint length = gst_rtp_buffer_get_payload_len(&rtp);
  const auto* bytes = static_cast<const std::uint8_t*>(length != 0 ? gst_rtp_buffer_get_payload(&rtp) : nullptr);
  // An empty payload is valid and goes on as an empty vector; a length without a pointer is an
  // error. Both the map and the sample must be released on this path.
  if (length != 0 && bytes == nullptr) {
    gst_rtp_buffer_unmap(&rtp);
    gst_sample_unref(sample);
    return GST_FLOW_ERROR;
  }
  RtpPacket packet;
  packet.kind = data.kind;
  packet.layer = data.layer;
  packet.received_at = data.clock->now();
  packet.rtp_timestamp = gst_rtp_buffer_get_timestamp(&rtp);
  packet.marker = gst_rtp_buffer_get_marker(&rtp) != FALSE;
  packet.payload = std::make_shared<const std::vector<std::uint8_t>>(bytes, bytes + length);
  // Without a valid PTS the field stays unset, which also skips the trace lookup below.
  if (GST_BUFFER_PTS_IS_VALID(buffer)) packet.pts = GST_BUFFER_PTS(buffer);
  packet.epoch = data.epoch;
  if (data.layer == 0 && packet.pts && data.trace) packet.capture_time = data.trace->stamp_packetized(*packet.pts, packet.received_at);
  gst_rtp_buffer_unmap(&rtp);
  gst_sample_unref(sample);
  // The packet is moved from here on and must not be read again. `wake` comes after the hand-over,
  // so the reader it wakes can find the packet.
  const bool taken = data.outlet ? data.outlet(std::move(packet)) : data.sender.try_send(std::move(packet)).has_value();
  if (!taken) {
    if (data.dropped) data.dropped->fetch_add(1, std::memory_order_relaxed);
  } else if (data.wake) {
    data.wake();
  }
  return GST_FLOW_OK;
}

void install_rtp_sink(GstAppSink* sink, RtpSinkData data) {
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = new_sample;
  gst_app_sink_set_callbacks(sink, &callbacks, new RtpSinkData(std::move(data)), destroy);
}

}  // namespace tavimo::capture
