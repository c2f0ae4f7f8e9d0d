/*
 * Sends 60 test frames through AV1 encoding, RTP payloading, depayloading and decoding in one
 * pipeline, and judges the result by counting at three pads. The probes run on GStreamer's
 * streaming side and write into plain counters on the test's stack. The test therefore installs
 * them before PLAYING and reads the counters only after the pipeline has gone to NULL.
 */
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gtest/gtest.h>

#include <optional>

#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/support/component.hpp"

namespace tavimo::testing {
namespace {

using Av1Elements = GstTest;

// What the payloader's output looked like, seen from its source pad.
struct PacketWatch {
  int packets = 0;
  int oversized = 0;
  int markers = 0;
  int timestamp_changes_inside_a_unit = 0;
  bool first_starts_sequence = false;  // N in the first packet's aggregation header
  std::optional<guint32> open_unit;  // timestamp of a unit whose marker has not come yet

  void see(GstBuffer* buffer) {
    ++packets;
    // The limit is the mtu=1200 given to the payloader, measured on the whole RTP packet, header
    // included.
    if (gst_buffer_get_size(buffer) > 1200) ++oversized;
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
    // The aggregation header is the first payload byte, so an empty payload must not be read; 0x08
    // is its N bit.
    if (packets == 1 && gst_rtp_buffer_get_payload_len(&rtp) > 0) {
      first_starts_sequence = (static_cast<const guint8*>(gst_rtp_buffer_get_payload(&rtp))[0] & 0x08) != 0;
    }
    const guint32 timestamp = gst_rtp_buffer_get_timestamp(&rtp);
    // A unit stays open until its marker arrives. Timestamps 3000, 3000, 6000 without a marker on
    // the second packet count one change; with the marker there, the unit is closed and 6000
    // simply opens the next.
    if (open_unit && *open_unit != timestamp) ++timestamp_changes_inside_a_unit;
    if (gst_rtp_buffer_get_marker(&rtp)) {
      ++markers;
      open_unit.reset();
    } else {
      open_unit = timestamp;
    }
    gst_rtp_buffer_unmap(&rtp);
  }
};

GstPadProbeReturn watch_packets(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* watch = static_cast<PacketWatch*>(data);
  // A payloader may push several packets as one buffer list, which reaches the probe as a single
  // call, so each entry is looked at separately.
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) watch->see(gst_buffer_list_get(list, i));
  } else {
    watch->see(GST_PAD_PROBE_INFO_BUFFER(info));
  }
  return GST_PAD_PROBE_OK;
}

struct UnitWatch {
  int units = 0;
  int discont_after_first = 0;
};

GstPadProbeReturn watch_units(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* watch = static_cast<UnitWatch*>(data);
  // The post-increment lets the first unit pass, as a stream normally starts with DISCONT set; on
  // a later unit the flag means the depayloader saw a gap.
  if (watch->units++ > 0 && GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DISCONT)) {
    ++watch->discont_after_first;
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn count_buffers(GstPad*, GstPadProbeInfo*, gpointer data) {
  ++*static_cast<int*>(data);
  return GST_PAD_PROBE_OK;
}

void add_probe(GstElement* pipeline, const char* element, const char* pad_name, GstPadProbeType type,
               GstPadProbeCallback callback, void* data) {
  GstElement* found = gst_bin_get_by_name(GST_BIN(pipeline), element);
  ASSERT_NE(found, nullptr) << element;
  GstPad* pad = gst_element_get_static_pad(found, pad_name);
  // No destroy callback is given, so the caller keeps ownership of data and it must outlive the
  // streaming. The probe stays on the pad after the two references taken here are dropped.
  gst_pad_add_probe(pad, type, callback, data, nullptr);
  gst_object_unref(pad);
  gst_object_unref(found);
}

TEST_F(Av1Elements, EncodedStreamSurvivesPayloadingAndDecodes) {
  for (const char* element : {"videotestsrc", "av1enc", "av1parse", "av1dec", "rtpav1pay", "rtpav1depay"}) {
    TAVIMO_REQUIRE_COMPONENT(have_element(element), std::string("GStreamer element ") + element);
  }
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc num-buffers=60 ! video/x-raw,width=320,height=180 ! "
      "av1enc usage-profile=realtime cpu-used=9 ! av1parse ! rtpav1pay name=pay mtu=1200 ! "
      "rtpav1depay name=depay ! av1parse ! av1dec ! fakesink name=sink",
      &error);
  ASSERT_NE(pipeline, nullptr) << (error != nullptr ? error->message : "");
  // gst_parse_launch can return a pipeline and still set an error, so it is freed on this path
  // too.
  if (error != nullptr) g_error_free(error);

  PacketWatch packets;
  UnitWatch units;
  int frames = 0;
  add_probe(pipeline, "pay", "src", GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            watch_packets, &packets);
  add_probe(pipeline, "depay", "src", GST_PAD_PROBE_TYPE_BUFFER, watch_units, &units);
  add_probe(pipeline, "sink", "sink", GST_PAD_PROBE_TYPE_BUFFER, count_buffers, &frames);

  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                                   GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  // The outcome is kept as text so that the pipeline is torn down before an assertion can leave
  // the function.
  std::string failure;
  if (message == nullptr) {
    failure = "no end of stream within 120 s";
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* bus_error = nullptr;
    gst_message_parse_error(message, &bus_error, nullptr);
    failure = bus_error->message;
    g_error_free(bus_error);
  }
  if (message != nullptr) gst_message_unref(message);
  gst_object_unref(bus);
  // Going to NULL stops the streaming threads, which makes the counters final, and an element must
  // be in NULL before its last reference goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);

  ASSERT_EQ(failure, "");
  EXPECT_EQ(frames, 60);
  EXPECT_EQ(units.units, 60);
  EXPECT_EQ(units.discont_after_first, 0);
  EXPECT_GT(packets.packets, 60);  // the key frame alone needs several packets
  EXPECT_EQ(packets.oversized, 0);
  // One marker closes each unit, so 60 frames give 60 markers however many packets each frame
  // needed.
  EXPECT_EQ(packets.markers, 60);
  EXPECT_EQ(packets.timestamp_changes_inside_a_unit, 0);
  EXPECT_TRUE(packets.first_starts_sequence);
}

}  // namespace
}  // namespace tavimo::testing
