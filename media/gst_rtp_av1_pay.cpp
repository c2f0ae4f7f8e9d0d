// rtpav1pay: a thin GStreamer face over packetize_temporal_unit.
#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <cstring>

#include "media/av1_packetizer.hpp"
#include "media/gst_av1_types.hpp"

GST_DEBUG_CATEGORY_STATIC(rtp_av1_pay_debug);
#define GST_CAT_DEFAULT rtp_av1_pay_debug

namespace {

// Holds no state beyond the base class: each input buffer is packetized on its own.
struct RtpAv1Pay {
  GstRTPBasePayload parent;
};

struct RtpAv1PayClass {
  GstRTPBasePayloadClass parent_class;
};

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-av1, stream-format = (string) obu-stream, alignment = (string) tu"));

GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("application/x-rtp, media = (string) video, clock-rate = (int) 90000, "
                    "encoding-name = (string) AV1"));

gpointer parent_class = nullptr;

// The options must come first, because set_outcaps builds the source caps from them. The nullptr
// ends an empty field list, so no extra caps fields are added.
gboolean set_caps(GstRTPBasePayload* base, GstCaps*) {
  gst_rtp_base_payload_set_options(base, "video", TRUE, "AV1", 90000);
  return gst_rtp_base_payload_set_outcaps(base, nullptr);
}

// Turns one input buffer into a list of RTP packets. The function owns the buffer, so each path
// out has to release it, including the error paths and the one that sends nothing.
GstFlowReturn handle_buffer(GstRTPBasePayload* base, GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    gst_buffer_unref(buffer);
    GST_ELEMENT_ERROR(base, RESOURCE, READ, (nullptr), ("cannot map the input buffer"));
    return GST_FLOW_ERROR;
  }
  auto payloads = tavimo::media::packetize_temporal_unit({map.data, map.size}, GST_RTP_BASE_PAYLOAD_MTU(base));
  gst_buffer_unmap(buffer, &map);
  if (!payloads) {
    const auto reason = tavimo::media::describe(payloads.error());
    gst_buffer_unref(buffer);
    // The element error puts a message on the pipeline's bus for the application; the flow error
    // returned next is what tells upstream to stop.
    GST_ELEMENT_ERROR(base, STREAM, FORMAT, (nullptr), ("cannot packetize a temporal unit: %.*s",
                                                         static_cast<int>(reason.size()), reason.data()));
    return GST_FLOW_ERROR;
  }
  // A unit that yields no payloads is not an error: it is consumed and the stream goes on.
  if (payloads->empty()) {
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
  }

  GstBufferList* list = gst_buffer_list_new_sized(static_cast<guint>(payloads->size()));
  for (const auto& payload : *payloads) {
    // The size is that of the payload alone; the base class adds room for the RTP header. The two
    // zeros ask for no padding and no CSRC entries, so the payload area is exactly as long as the
    // bytes copied below.
    GstBuffer* out = gst_rtp_base_payload_allocate_output_buffer(base, static_cast<guint>(payload.bytes.size()), 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(out, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_marker(&rtp, payload.marker);
    std::memcpy(gst_rtp_buffer_get_payload(&rtp), payload.bytes.data(), payload.bytes.size());
    // The mapping must end before the buffer joins the list and leaves this function.
    gst_rtp_buffer_unmap(&rtp);
    // Same presentation time for every packet: the base class gives them one RTP timestamp.
    GST_BUFFER_PTS(out) = GST_BUFFER_PTS(buffer);
    // The decoding time is carried over in the same way, so the packets keep both times of the
    // input.
    GST_BUFFER_DTS(out) = GST_BUFFER_DTS(buffer);
    gst_buffer_list_add(list, out);
  }
  // Released only now because the loop reads the timestamps from it for each packet.
  gst_buffer_unref(buffer);
  // Takes ownership of the list, so it is not released here. The base class fills in sequence
  // numbers and RTP timestamps at this point, and all packets of the unit go downstream in one
  // push.
  return gst_rtp_base_payload_push_list(base, list);
}

void class_init(gpointer klass, gpointer) {
  parent_class = g_type_class_peek_parent(klass);
  auto* element_class = GST_ELEMENT_CLASS(klass);
  auto* payload_class = reinterpret_cast<GstRTPBasePayloadClass*>(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "RTP AV1 payloader", "Codec/Payloader/Network/RTP",
                                        "Packs AV1 temporal units into RTP packets", "tavimo-app");
  payload_class->set_caps = set_caps;
  payload_class->handle_buffer = handle_buffer;
  GST_DEBUG_CATEGORY_INIT(rtp_av1_pay_debug, tavimo::media::kRtpAv1PayName, 0, "RTP AV1 payloader");
}

void instance_init(GTypeInstance*, gpointer) {}

}  // namespace

namespace tavimo::media {

// Registered on the first call and remembered, since a second registration under the same type
// name would fail.
GType rtp_av1_pay_type() {
  static const GType type = [] {
    const GTypeInfo info{sizeof(RtpAv1PayClass), nullptr, nullptr, class_init, nullptr, nullptr,
                         sizeof(RtpAv1Pay), 0, instance_init, nullptr};
    return g_type_register_static(GST_TYPE_RTP_BASE_PAYLOAD, "TavimoRtpAv1Pay", &info, GTypeFlags{});
  }();
  return type;
}

}  // namespace tavimo::media
