// Our audio receive pipeline plays into a PulseAudio server: a headless server with a null sink,
// started on a private socket, shows our stream among its sink inputs.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/decode/receive_element_profile.hpp"
#include "app/decode/receive_pipeline.hpp"
#include "tests/support/component.hpp"
#include "tests/support/pulse_server.hpp"

namespace tavimo::decode {
namespace {

// The lookup returns a reference that the caller owns, so it is released once the element is known
// to exist.
bool have_element(const char* name) {
  GstElementFactory* f = gst_element_factory_find(name);
  if (!f) return false;
  gst_object_unref(f);
  return true;
}

TEST(PulseAudioSink, OurStreamIsASinkInputOfTheServer) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_pulse_programs(), "pulseaudio and pactl");
  gst_init(nullptr, nullptr);
  // Looks in the GStreamer registry, so it has to come after gst_init.
  TAVIMO_REQUIRE_COMPONENT(have_element("pulsesink") && have_element("opusenc"), "pulsesink and opusenc");
  auto server = testing::PulseServer::start();
  ASSERT_TRUE(server);
  EXPECT_TRUE(pulse_server_answers());
  EXPECT_EQ(linux_receive_profile().audio_sink, "pulsesink");

  // Two seconds of Opus, recorded in memory.
  std::vector<std::vector<std::uint8_t>> packets;
  // 100 buffers of 960 samples at 48000 Hz make 100 * 960 / 48000 = 2 s. With sync=false the sink
  // does not follow the clock, so recording takes less than real time.
  GstElement* sender = gst_parse_launch(
      "audiotestsrc num-buffers=100 samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=2 ! opusenc ! "
      "rtpopuspay pt=111 ! appsink name=out sync=false",
      nullptr);
  GstElement* out = gst_bin_get_by_name(GST_BIN(sender), "out");
  gst_element_set_state(sender, GST_STATE_PLAYING);
  // Blocks for each sample and returns null at end of stream, which ends the loop.
  while (GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
    GstMapInfo map;
    GstBuffer* b = gst_sample_get_buffer(s);
    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
      // Copied, because the mapped bytes are valid only until the unmap.
      packets.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(b, &map);
    }
    gst_sample_unref(s);
  }
  // Elements must be back in the NULL state before their last reference goes.
  gst_element_set_state(sender, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(sender);

  std::string inputs;
  {
    // Declared before the pipeline that uses it, so it is destroyed after it.
    LegClock clock(true);
    auto audio = start_audio_receive_pipeline(111, clock);
    ASSERT_TRUE(audio) << audio.error().text();
    for (const auto& p : packets) {
      // Pushing takes ownership of the buffer, so each packet is duplicated into a new one.
      gst_app_src_push_buffer(GST_APP_SRC(audio->source), gst_buffer_new_memdup(p.data(), p.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds{10});
      // Asks once, midway: packet 50 comes after 51 sleeps of 10 ms, about half a second in, when
      // the stream has had time to appear and is still being fed. The short listing has one line
      // per stream, so no stream gives empty text.
      if (inputs.empty() && &p == &packets[50])
        inputs = server->pactl({"list", "short", "sink-inputs"}).value_or("");
    }
  }
  EXPECT_FALSE(inputs.empty()) << "no sink input on the server";
}

}  // namespace
}  // namespace tavimo::decode
