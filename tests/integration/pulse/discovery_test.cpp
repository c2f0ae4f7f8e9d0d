// Audio applications found on a private PulseAudio server: players as child processes of the test.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "app/audio_mixer/availability.hpp"
#include "app/audio_mixer/discovery.hpp"
#include "platform/pulse_client.hpp"
#include "tests/support/component.hpp"
#include "tests/support/pulse_server.hpp"

namespace tavimo::audio_mixer {
namespace {

// A steady tone at half amplitude, about -6 dB at its peak, which leaves a wide margin over the
// -40 dB the level check asks for.
const std::vector<std::string> kTonePlayer{"gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "volume=0.5", "!",
                                           "audioconvert", "!", "pulsesink"};
// The input has no end, so this player runs until the test stops it.
const std::vector<std::string> kNoisePlayer{"pacat", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                                            "/dev/urandom"};

#define TAVIMO_REQUIRE_PLAYERS()                                                                       \
  TAVIMO_REQUIRE_COMPONENT(testing::have_pulse_programs() && testing::have_program("pacat") &&        \
                               testing::have_program("gst-launch-1.0"),                              \
                           "pulseaudio, pactl, pacat and gst-launch-1.0")

// Waits (real time: the discovery thread scans every 750 ms) until `ok` holds for a snapshot.
std::optional<AudioAppList> wait_for_list(const AudioDiscovery& d, const std::function<bool(const AudioAppList&)>& ok,
                                          std::chrono::seconds limit = std::chrono::seconds{10}) {
  // Tries a new snapshot every 50 ms and returns the very one that passed, so the caller's checks
  // look at the same state as ok did. Nothing is returned once the limit has passed.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    AudioAppList list = d.snapshot();
    if (ok(list)) return list;
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
  }
  return std::nullopt;
}

// The result points into list, so it is valid only while that list lives and stays unchanged; null
// when no application has the name.
const AudioApp* find_app(const AudioAppList& list, const std::string& name) {
  auto it = std::find_if(list.apps.begin(), list.apps.end(), [&](const AudioApp& a) { return a.name == name; });
  return it == list.apps.end() ? nullptr : &*it;
}

// Adds up sessions over all applications: two tone players under one application and one pacat
// give 3 sessions in 2 applications.
std::size_t session_count(const AudioAppList& list) {
  std::size_t n = 0;
  for (const auto& a : list.apps) n += a.session_pids.size();
  return n;
}

// Works on its own copy, for comparing pids where the order does not matter.
template <class T>
std::vector<T> sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Follows three players from their first listing, through their levels, to the exit of one of
// them. Two share a program and must be grouped as one application.
TEST(AudioDiscoveryPulse, PlayersBecomeApplicationsWithLevelsUntilTheyExit) {
  TAVIMO_REQUIRE_PLAYERS();
  auto server = testing::PulseServer::start();
  ASSERT_TRUE(server);
  auto gst_a = static_cast<std::uint32_t>(server->start_player(kTonePlayer));
  auto gst_b = static_cast<std::uint32_t>(server->start_player(kTonePlayer));
  pid_t pacat = server->start_player(kNoisePlayer);
  ASSERT_TRUE(gst_a && gst_b && pacat);

  AudioDiscovery discovery = AudioDiscovery::start();
  ASSERT_TRUE(discovery.running());
  // Both counts are needed: two applications could already be listed while the second tone player
  // is still missing.
  auto list = wait_for_list(discovery, [](const AudioAppList& l) { return l.apps.size() == 2 && session_count(l) == 3; });
  ASSERT_TRUE(list) << "apps seen: " << discovery.snapshot().apps.size()
                    << ", error: " << discovery.snapshot().error.value_or("none");
  EXPECT_FALSE(list->error);
  // Both pointers look into list, which stays untouched until the end of the test.
  const AudioApp* gst = find_app(*list, "gst-launch-1.0");
  const AudioApp* noise = find_app(*list, "pacat");
  ASSERT_TRUE(gst && noise);
  EXPECT_TRUE(gst->path.ends_with("/gst-launch-1.0"));
  EXPECT_EQ(sorted(gst->session_pids), sorted(std::vector<std::uint32_t>{gst_a, gst_b}));
  ASSERT_EQ(gst->processes.size(), 2u) << "two players started by the test are two roots";
  EXPECT_EQ(sorted(std::vector<std::uint32_t>{gst->processes[0].pid, gst->processes[1].pid}),
            sorted(std::vector<std::uint32_t>{gst_a, gst_b}));
  EXPECT_EQ(noise->session_pids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(pacat)});
  ASSERT_EQ(noise->processes.size(), 1u);
  EXPECT_TRUE(gst->active && noise->active);

  // A level may come later than the listing, so this waits on new snapshots and does not read the
  // first one. An application without a level yet does not pass.
  auto loud = wait_for_list(discovery, [](const AudioAppList& l) {
    const AudioApp* g = find_app(l, "gst-launch-1.0");
    return g && g->level_db && *g->level_db > -40.0f;
  });
  EXPECT_TRUE(loud) << "the tone player's level never rose above -40 dB";

  // Copied while the player runs, to be compared again after its exit.
  const ProcessIdentity noise_process = noise->processes[0];
  EXPECT_TRUE(process_still_same(noise_process));
  server->stop_player(pacat);
  EXPECT_FALSE(process_still_same(noise_process)) << "an exited player is never the same process";
  // With a scan every 750 ms, 3 s leaves room for about four scans to notice the exit.
  auto after = wait_for_list(discovery, [](const AudioAppList& l) { return !find_app(l, "pacat"); },
                             std::chrono::seconds{3});
  ASSERT_TRUE(after) << "the exited player stayed in the list";
  // The tone players still run, so the removal must concern only the player that ended.
  EXPECT_TRUE(find_app(*after, "gst-launch-1.0"));
  discovery.stop();
}

// A paused stream still belongs to a running application, so it has to be listed, but not as
// active.
TEST(AudioDiscoveryPulse, CorkedStreamListsItsApplicationInactive) {
  TAVIMO_REQUIRE_PLAYERS();
  auto server = testing::PulseServer::start();
  ASSERT_TRUE(server);
  // The appsrc branch never prerolls, so the pipeline stays paused with its pulsesink stream corked.
  ASSERT_TRUE(server->start_player({"gst-launch-1.0", "-q", "audiotestsrc", "!", "pulsesink", "appsrc", "!", "fakesink"}));
  AudioDiscovery discovery = AudioDiscovery::start();
  auto list = wait_for_list(discovery, [](const AudioAppList& l) { return find_app(l, "gst-launch-1.0") != nullptr; });
  ASSERT_TRUE(list);
  EXPECT_FALSE(find_app(*list, "gst-launch-1.0")->active);
}

// Walks through the connection's calls in an order that matters: a second sink is made the
// default, a player starts on it and is recorded, then is moved to "main" before the second sink
// is unloaded.
TEST(AudioDiscoveryPulse, LayerCallsOnTheServer) {
  TAVIMO_REQUIRE_PLAYERS();
  auto server = testing::PulseServer::start();
  ASSERT_TRUE(server);
  auto c = platform::PulseConnection::connect("tavimo-app test");
  ASSERT_TRUE(c) << c.error();
  // The first star opens the result, the second the pointer to the connection inside it.
  auto& pulse = **c;
  auto info = pulse.server_info();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->default_sink, "main");
  auto sinks = pulse.sinks();
  // The server starts with a single sink, which the count at the end of the test relies on.
  ASSERT_TRUE(sinks && sinks->size() == 1);
  EXPECT_EQ((*sinks)[0].name, "main");
  EXPECT_EQ((*sinks)[0].rate, 48000u);
  EXPECT_EQ((*sinks)[0].monitor_source, "main.monitor");
  EXPECT_EQ((*sinks)[0].channel_map, (std::vector<std::string>{"front-left", "front-right"}));
  ASSERT_TRUE((*sinks)[0].owner_module);

  auto module = pulse.load_module("module-null-sink", "sink_name=second rate=48000");
  ASSERT_TRUE(module) << module.error();
  auto modules = pulse.modules();
  ASSERT_TRUE(modules);
  EXPECT_TRUE(std::any_of(modules->begin(), modules->end(),
                          [&](const platform::PulseModule& m) { return m.index == *module && m.name == "module-null-sink"; }));
  // Done before the player starts, as a new stream goes to the default sink.
  ASSERT_TRUE(pulse.set_default_sink("second"));
  EXPECT_EQ(pulse.server_info()->default_sink, "second");

  pid_t pacat = server->start_player(kNoisePlayer);
  std::optional<platform::PulseSinkInput> input;
  // Polls for at most 100 * 50 ms = 5 s, since the stream appears some time after the process
  // starts. It is recognised by the player's pid.
  for (int i = 0; i < 100 && !input; ++i) {
    auto inputs = pulse.sink_inputs();
    ASSERT_TRUE(inputs);
    for (const auto& s : *inputs)
      if (s.pid == static_cast<std::uint32_t>(pacat)) input = s;
    if (!input) std::this_thread::sleep_for(std::chrono::milliseconds{50});
  }
  ASSERT_TRUE(input);
  platform::PulseRecordOptions options;
  options.sink_input = input->index;
  auto stream = pulse.record(options);
  ASSERT_TRUE(stream) << stream.error();
  std::size_t samples = 0;
  // Gathers samples for at most 100 * 20 ms = 2 s and stops early once there are enough.
  for (int i = 0; i < 100 && samples < 4800; ++i) {
    samples += (*stream)->take_samples().size();
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
  }
  EXPECT_GE(samples, 4800u) << "the sink-input's own sound is recorded; "
                            << (*stream)->failure().value_or("stream running");

  // Takes the player off the second sink, so that unloading its module does not pull the sink from
  // under the stream being recorded.
  ASSERT_TRUE(pulse.move_sink_input(input->index, "main"));
  // An unknown sink name must be reported as a failure and not pass as a move.
  EXPECT_FALSE(pulse.move_sink_input(input->index, "absent"));
  ASSERT_TRUE(pulse.unload_module(*module));
  EXPECT_GT(pulse.changes().sinks, 0u);
  // Only "main" is left after the unload.
  EXPECT_EQ(pulse.sinks()->size(), 1u);
  server->stop_player(pacat);
  // The end of the recording is reported some time after the player stops, so this waits up to 2 s
  // for it.
  for (int i = 0; i < 100 && !(*stream)->failure(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{20});
  EXPECT_TRUE((*stream)->failure()) << "the recording ends with its sink-input";
}

// The inner block owns the server, so leaving it destroys the server and the second half runs
// without one.
TEST(MixerAvailabilityPulse, AvailableWithAServerAndRefusedWithout) {
  TAVIMO_REQUIRE_PLAYERS();
  gst_init(nullptr, nullptr);
  {
    auto server = testing::PulseServer::start();
    ASSERT_TRUE(server);
    // An empty result means the mixer can be used; otherwise it holds the text that tells why not.
    EXPECT_EQ(mixer_availability(), std::nullopt);
  }
  EXPECT_EQ(mixer_availability(), "Mixer requer o servidor de áudio PulseAudio em execução.");
  auto c = platform::PulseConnection::connect("tavimo-app test", std::chrono::milliseconds{500});
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().empty());
}

}  // namespace
}  // namespace tavimo::audio_mixer
