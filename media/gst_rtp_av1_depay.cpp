// rtpav1depay: a thin GStreamer face over Av1Depacketizer.
#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <variant>

#include "media/av1_depacketizer.hpp"
#include "media/gst_av1_types.hpp"

GST_DEBUG_CATEGORY_STATIC(rtp_av1_depay_debug);
#define GST_CAT_DEFAULT rtp_av1_depay_debug

namespace {

// GObject needs the parent struct as the first member, so that one pointer serves for both types.
// The memory is allocated by GObject, which runs no C++ constructors or destructors; that is why
// core is a raw pointer, created in instance_init and deleted in finalize.
struct RtpAv1Depay {
  GstRTPBaseDepayload parent;
  tavimo::media::Av1Depacketizer* core;
};

struct RtpAv1DepayClass {
  GstRTPBaseDepayloadClass parent_class;
};

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("application/x-rtp, media = (string) video, clock-rate = (int) 90000, "
                    "encoding-name = (string) AV1"));

GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-av1, stream-format = (string) obu-stream, alignment = (string) tu"));

// Filled in by class_init; handle_event and finalize use it to pass control on to the base class
// they override.
GstRTPBaseDepayloadClass* parent_class = nullptr;

RtpAv1Depay* self_of(GstRTPBaseDepayload* base) { return reinterpret_cast<RtpAv1Depay*>(base); }

// The incoming caps are ignored, because the template already fixes the clock rate and the output
// format never varies. The base class needs clock_rate to convert RTP timestamps to buffer times.
gboolean set_caps(GstRTPBaseDepayload* base, GstCaps*) {
  base->clock_rate = 90000;
  GstCaps* caps = gst_caps_new_simple("video/x-av1", "stream-format", G_TYPE_STRING, "obu-stream", "alignment",
                                      G_TYPE_STRING, "tu", nullptr);
  const gboolean ok = gst_pad_set_caps(GST_RTP_BASE_DEPAYLOAD_SRCPAD(base), caps);
  // Setting caps on the pad does not take over our reference, so it is dropped here whether or not
  // that succeeded.
  gst_caps_unref(caps);
  return ok;
}

// Called by the base class for each RTP packet. A returned buffer is pushed downstream; null means
// there is nothing to push yet, which covers a unit still in progress, a dropped one and a
// malformed packet, so bad input never stops the stream.
GstBuffer* process_rtp_packet(GstRTPBaseDepayload* base, GstRTPBuffer* rtp) {
  auto* self = self_of(base);
  // The payload is a view into the mapped RTP buffer, not a copy.
  const tavimo::media::Av1RtpPacket packet{
      {static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(rtp)), gst_rtp_buffer_get_payload_len(rtp)},
      gst_rtp_buffer_get_seq(rtp), gst_rtp_buffer_get_timestamp(rtp), gst_rtp_buffer_get_marker(rtp) != FALSE};
  auto outcome = self->core->push(packet);
  if (!outcome) {
    const auto reason = tavimo::media::describe(outcome.error());
    // The explicit length in %.*s means the reason need not end in a null character.
    GST_WARNING_OBJECT(self, "dropping a malformed packet (seq %u): %.*s", packet.sequence,
                       static_cast<int>(reason.size()), reason.data());
    return nullptr;
  }
  if (auto* unit = std::get_if<tavimo::media::Av1TemporalUnit>(&*outcome)) {
    // The bytes are copied, since the unit dies with outcome at the end of this call while the
    // buffer travels on downstream.
    GstBuffer* out = gst_buffer_new_memdup(unit->bytes.data(), unit->bytes.size());
    if (unit->discont) GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_DISCONT);
    return out;
  }
  if (std::holds_alternative<tavimo::media::Av1Dropped>(*outcome)) {
    GST_DEBUG_OBJECT(self, "temporal unit lost at seq %u", packet.sequence);
  }
  return nullptr;
}

// A flush breaks the continuity of the stream, so the core is reset before packets from after it
// arrive. The event type is read first because the base handler takes ownership of the event.
gboolean handle_event(GstRTPBaseDepayload* base, GstEvent* event) {
  if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) self_of(base)->core->reset();
  return parent_class->handle_event(base, event);
}

// Our part goes first: the base finalize ends by freeing the instance memory, after which
// self->core could no longer be read.
void finalize(GObject* object) {
  auto* self = reinterpret_cast<RtpAv1Depay*>(object);
  delete self->core;
  self->core = nullptr;
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

void class_init(gpointer klass, gpointer) {
  parent_class = static_cast<GstRTPBaseDepayloadClass*>(g_type_class_peek_parent(klass));
  G_OBJECT_CLASS(klass)->finalize = finalize;
  auto* element_class = GST_ELEMENT_CLASS(klass);
  auto* depayload_class = static_cast<GstRTPBaseDepayloadClass*>(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "RTP AV1 depayloader", "Codec/Depayloader/Network/RTP",
                                        "Reassembles AV1 temporal units from RTP packets", "tavimo-app");
  depayload_class->set_caps = set_caps;
  depayload_class->process_rtp_packet = process_rtp_packet;
  depayload_class->handle_event = handle_event;
  GST_DEBUG_CATEGORY_INIT(rtp_av1_depay_debug, tavimo::media::kRtpAv1DepayName, 0, "RTP AV1 depayloader");
}

void instance_init(GTypeInstance* instance, gpointer) {
  reinterpret_cast<RtpAv1Depay*>(instance)->core = new tavimo::media::Av1Depacketizer();
}

}  // namespace

namespace tavimo::media {

// The static local makes registration happen once, even with concurrent first callers. GObject
// accepts a type name only once per process, so each later call must get the stored id.
GType rtp_av1_depay_type() {
  static const GType type = [] {
    const GTypeInfo info{sizeof(RtpAv1DepayClass), nullptr, nullptr, class_init, nullptr, nullptr,
                         sizeof(RtpAv1Depay), 0, instance_init, nullptr};
    return g_type_register_static(GST_TYPE_RTP_BASE_DEPAYLOAD, "TavimoRtpAv1Depay", &info, GTypeFlags{});
  }();
  return type;
}

}  // namespace tavimo::media
