// Surround in the mixer on a private PulseAudio server with the virtual 7.1 sink: the routed player's
// tone through the 7.1 capture into the Opus RTP, and the relay making it audible on "main" again.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

#include "app/audio_mixer/mixer.hpp"
#include "app/audio_mixer/process_identity.hpp"
#include "app/audio_mixer/surround/capture.hpp"
#include "app/audio_mixer/surround/worker.hpp"
#include "tests/integration/pulse/opus_probe.hpp"
#include "tests/support/component.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavimo::audio_mixer {
namespace {

using namespace std::chrono_literals;

// Polls `ok` every 50 ms and stops at the first success. The predicate runs again on each round,
// so those that store a result, such as the level snapshots below, have to tolerate repeated
// calls.
bool surround_eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 15s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return ok();
}

// The loudest peak (dB) a level element on main.monitor reports within `span`.
double monitor_peak(std::chrono::milliseconds span) {
  GError* error = nullptr;
  // The interval is in nanoseconds: 100000000 is 100 ms, so a span of 1500 ms yields about fifteen
  // reports.
  GstElement* p = gst_parse_launch("pulsesrc device=main.monitor ! level interval=100000000 ! fakesink", &error);
  if (error) {
    g_error_free(error);
    return -200;
  }
  gst_element_set_state(p, GST_STATE_PLAYING);
  // Stays at -200 when no report arrives, the same value as for a pipeline that failed to build,
  // so a "louder than" check fails in both cases.
  double best = -200;
  GstBus* bus = gst_element_get_bus(p);
  for (auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
    // The short wait lets the loop look at its deadline even when the bus is quiet. Messages of
    // other types, errors among them, are discarded by the filter, so a stream that fails shows up
    // only as -200.
    GstMessage* m = gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND, GST_MESSAGE_ELEMENT);
    if (!m) continue;
    const GstStructure* s = gst_message_get_structure(m);
    if (s && gst_structure_has_name(s, "level")) {
      // The element posts its peaks as a GValueArray, which GLib marks deprecated, hence the muted
      // warnings. It holds one value per channel, and the loudest channel wins.
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      auto* peaks = static_cast<GValueArray*>(g_value_get_boxed(gst_structure_get_value(s, "peak")));
      for (guint i = 0; peaks && i < peaks->n_values; ++i) best = std::max(best, g_value_get_double(&peaks->values[i]));
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
    gst_message_unref(m);
  }
  gst_object_unref(bus);
  // GStreamer wants an element back in the NULL state before its last reference goes.
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  return best;
}

// Joins two listings: the stream with this pid gives a sink index, and the sink list turns that
// into a name. A failed listing and a player without a stream yet both give nullopt, which the
// polling callers take as "not yet".
std::optional<std::string> sink_of_player(SurroundLayer& layer, std::uint32_t pid) {
  auto inputs = layer.sink_inputs();
  auto sinks = layer.sinks();
  if (!inputs || !sinks) return std::nullopt;
  for (const auto& i : *inputs)
    if (i.pid == pid)
      for (const auto& s : *sinks)
        if (s.index == i.sink) return s.name;
  return std::nullopt;
}

TEST(SurroundCapturePulse, RoutedPlayerReachesTheMixerAndTheRelay) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_pulse_programs() && testing::have_program("gst-launch-1.0"),
                           "pulseaudio, pactl and gst-launch-1.0");
  auto server = testing::PulseServer::start();
  ASSERT_TRUE(server);
  auto layer = pulse_surround_layer("test");
  ASSERT_TRUE(layer->load_module(kSurroundModule, surround_sink_arguments()));
  ::tavimo::test::TempDir folder;
  // Both locations are set before the mixer starts, so that the data folder and the routes journal
  // already point into the temporary folder.
  setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
  set_routes_journal_location(folder.path() / kRoutesJournalName);

  // The mask has bits 0 to 5, 10 and 11 set, one for each of the eight channels. No device is
  // named, so the stream goes to the default sink.
  const auto pid = static_cast<std::uint32_t>(server->start_player(
      {"gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "freq=1000", "volume=0.5", "!", "audioconvert", "!",
       "audio/x-raw,channels=8,channel-mask=(bitmask)0xc3f", "!", "pulsesink"}));
  ASSERT_TRUE(pid);
  // Seeing the player on "main" first makes its later arrival on the virtual sink proof of a move.
  ASSERT_TRUE(surround_eventually([&] { return sink_of_player(*layer, pid) == std::string("main"); }));

  MixerRequest request;
  request.config.mode = settings::MixerMode::Applications;
  request.target_flag_a = 1;
  request.target_flag_b = 1;
  auto mixer = Mixer::start(request, 128, false, true);
  ASSERT_TRUE(mixer) << mixer.error();
  std::string path;
  // The application's key is taken from the mixer's own level report, because the update below has
  // to select the player under exactly that path. Only the file name is matched, as the folder may
  // differ between machines.
  ASSERT_TRUE(surround_eventually([&] {
    if (auto l = (*mixer)->take_levels())
      for (const auto& [p, app] : l->applications)
        if (p.ends_with("/gst-launch-1.0")) path = p;
    return !path.empty();
  }));
  (*mixer)->request().update([&](MixerRequest& r) {
    r.config.surround = true;
    r.config.applications[path].selected = true;
  });
  ASSERT_TRUE(surround_eventually([&] { return sink_of_player(*layer, pid) == std::string(kSurroundSinkName); }))
      << surround_status().message.value_or("") << " / "
      << (surround_status().route_errors.empty() ? "" : surround_status().route_errors.begin()->second);
  std::optional<MixerLevels> levels;
  // Keeps the latest snapshot that arrived, since a call may return none, and the route state is
  // read from the same snapshot afterwards.
  ASSERT_TRUE(surround_eventually([&] {
    if (auto l = (*mixer)->take_levels()) levels = l;
    return levels && !levels->inputs.empty() && levels->inputs[0].level && levels->inputs[0].level->peak > -30.0f;
  })) << "the surround input never played";
  EXPECT_EQ(levels->surround_route.state, session::SurroundRoute::State::Active) << levels->surround_route.text;
  auto outputs = server->pactl({"list", "source-outputs"});
  ASSERT_TRUE(outputs);
  EXPECT_NE(outputs->find("float32le 8ch 48000Hz"), std::string::npos) << "the capture records 7.1";

  // Empties the queue first, so that the second decoded below holds none of the packets queued
  // before the tone was flowing.
  while ((*mixer)->packets().try_recv()) {
  }
  std::vector<std::vector<std::uint8_t>> payloads;
  for (auto end = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < end;)
    if (auto p = (*mixer)->packets().recv_for(50ms); p && p->payload) payloads.push_back(*p->payload);
  auto mono = test::decode_opus_payloads(payloads);
  // 24000 samples are half a second at 48 kHz, which gives tone_level at least five whole blocks
  // of 4800 for its median.
  ASSERT_GT(mono.size(), 24000u);
  EXPECT_GT(test::tone_level(mono, 1000), 0.1) << "the routed tone in the Opus RTP";

  // The player has left "main" by now, so its tone can reach main.monitor only by way of the
  // relay. Its amplitude of 0.5 is about -6 dB, well above the -30 dB asked for.
  const double relayed = monitor_peak(1500ms);
  EXPECT_GT(relayed, -30.0) << "the relay plays the virtual sink on main";

  (*mixer)->request().update([&](MixerRequest& r) { r.config.surround = false; });
  EXPECT_TRUE(surround_eventually([&] { return sink_of_player(*layer, pid) == std::string("main"); }))
      << "surround off moves the player back";
  EXPECT_TRUE(surround_eventually([&] {
    auto inputs = layer->sink_inputs();
    // A failed listing counts as "not gone yet" rather than as success.
    return inputs && std::none_of(inputs->begin(), inputs->end(),
                                  [](const auto& i) { return i.application_name == "tavimo-app relay"; });
  })) << "the relay's playback stream is gone";
  // Destroys the mixer held in the result while the server, the layer and the folder still exist.
  mixer->reset();
}

TEST(SurroundCapturePulse, CaptureEndsAreReportedOnItsChannel) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_pulse_programs() && testing::have_program("gst-launch-1.0"),
                           "pulseaudio, pactl and gst-launch-1.0");
  auto server = testing::PulseServer::start();
  ASSERT_TRUE(server);
  auto layer = pulse_surround_layer("test");
  ASSERT_TRUE(layer->load_module(kSurroundModule, surround_sink_arguments()));
  const auto pid = static_cast<std::uint32_t>(server->start_player(
      {"gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "!", "audioconvert", "!",
       "audio/x-raw,channels=8,channel-mask=(bitmask)0xc3f", "!", "pulsesink", std::string("device=") + kSurroundSinkName}));
  ASSERT_TRUE(pid);
  ASSERT_TRUE(surround_eventually([&] { return sink_of_player(*layer, pid) == std::string(kSurroundSinkName); }));

  // The feed refusing data ends the capture without a text: only the closed channel tells (the mixer
  // takes that as the capture's end).
  platform::TreeCaptureOptions o;
  o.pid = pid;
  o.parent_of = process_parent;
  o.sink = kSurroundSinkName;
  o.fold = downmix_7_1_to_stereo;
  int blocks = 0;
  // The feed accepts blocks 1 and 2 and refuses the third: `++blocks` gives 3, and 3 < 3 is false.
  auto refused = platform::PulseTreeCapture::start(o, [&](std::span<const float>) { return ++blocks < 3; });
  ASSERT_TRUE(refused) << refused.error();
  auto end = (*refused)->ends().recv_for(5s);
  ASSERT_FALSE(end);
  // A timeout would also leave `end` without a value, so the error kind is what shows that the
  // channel closed.
  EXPECT_EQ(end.error(), core::RecvError::Closed);
  // Exactly three: the feed must not be called again once it has refused.
  EXPECT_EQ(blocks, 3);

  // This feed never refuses, so stopping the player is what ends the capture, and this time the
  // channel delivers a reason.
  auto watching = platform::PulseTreeCapture::start(o, [](std::span<const float>) { return true; });
  ASSERT_TRUE(watching);
  server->stop_player(pid);
  auto ended = (*watching)->ends().recv_for(5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, platform::TreeCaptureEnd::Kind::ProcessEnded);
}

}  // namespace
}  // namespace tavimo::audio_mixer
