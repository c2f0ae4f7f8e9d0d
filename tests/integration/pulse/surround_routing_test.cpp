// Per-application routing to the virtual 7.1 device on a private PulseAudio server, with the journal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/audio_mixer/process_identity.hpp"
#include "app/audio_mixer/surround/worker.hpp"
#include "platform/pulse_client.hpp"
#include "tests/support/component.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavimo::audio_mixer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// For "main" no device is named and the stream follows the server's default. Another name is
// passed on, so "alt" ends the command with device=alt. The difference shows in what the journal
// records for the player.
std::vector<std::string> player_on(const std::string& sink) {
  std::vector<std::string> args{"gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "!", "audioconvert", "!",
                                "pulsesink"};
  if (sink != "main") args.push_back("device=" + sink);
  return args;
}

// The sink the player's stream plays on, once it has one.
std::optional<std::string> sink_of(SurroundLayer& layer, std::uint32_t pid) {
  // Either listing failing gives nullopt, the same answer as for a player that has no stream yet,
  // so the callers can simply poll.
  auto inputs = layer.sink_inputs();
  auto sinks = layer.sinks();
  if (!inputs || !sinks) return std::nullopt;
  for (const auto& i : *inputs)
    if (i.pid == pid)
      for (const auto& s : *sinks)
        if (s.index == i.sink) return s.name;
  return std::nullopt;
}

bool eventually_true(const std::function<bool()>& ok, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

// Reads the file anew at each call, so the tests compare what is really on disk and not the
// worker's memory. A file that cannot be opened gives nullopt, which equals no journal.
std::optional<RoutesJournal> journal_on_disk(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return parse_routes_journal(text.str());
}

// Set up in two steps: the constructor starts the server, and ready() creates the layer that
// player() depends on, so ready() has to succeed first. The layer is declared after the server and
// is therefore destroyed before it.
struct RoutingServer {
  explicit RoutingServer(const std::vector<std::string>& modules = {}) : server(testing::PulseServer::start(modules)) {}
  std::unique_ptr<testing::PulseServer> server;
  std::unique_ptr<SurroundLayer> layer;
  ::tavimo::test::TempDir folder;
  // Built from `folder`, which must stay declared above it.
  fs::path journal = folder.path() / kRoutesJournalName;

  bool ready() {
    if (!server) return false;
    layer = pulse_surround_layer("test");
    // Besides the virtual device there is "alt", a sink that is not the default. A player put back
    // on "alt" shows that its own sink was remembered, not merely that it fell back to the
    // default.
    return layer->load_module(kSurroundModule, surround_sink_arguments()) &&
           layer->load_module("module-null-sink", "sink_name=alt rate=48000");
  }
  std::uint32_t player(const std::string& sink) {
    auto pid = static_cast<std::uint32_t>(server->start_player(player_on(sink)));
    // Gives 0, as for a player that did not start, when the stream does not show up on the
    // requested sink in time. A nonzero pid therefore means that the player is already playing
    // there.
    if (pid && !eventually_true([&] { return sink_of(*layer, pid) == sink; })) return 0;
    return pid;
  }
};

#define TAVIMO_REQUIRE_ROUTING_PLAYERS()                                                                   \
  TAVIMO_REQUIRE_COMPONENT(testing::have_pulse_programs() && testing::have_program("gst-launch-1.0"), \
                           "pulseaudio, pactl and gst-launch-1.0")

TEST(SurroundRoutingPulse, RoutesThenTheExitHookStopUndoesThem) {
  TAVIMO_REQUIRE_ROUTING_PLAYERS();
  RoutingServer r;
  ASSERT_TRUE(r.ready());
  const std::uint32_t pid = r.player("alt");
  ASSERT_TRUE(pid);
  // The image path is the key for both the routes sent to the worker and the entries of the
  // journal.
  auto identity = ProcessIdentity::read(pid, 0);
  ASSERT_TRUE(identity);
  // The process-wide worker, as the window run starts it; its marker stays in the test's folder.
  setenv("XDG_DATA_HOME", r.folder.path().c_str(), 1);
  // The journal's location has to be set before the worker starts.
  set_routes_journal_location(r.journal);
  start_surround_worker();
  send_surround_worker_routes({{identity->image_path, {pid}}});
  ASSERT_TRUE(eventually_true([&] {
    auto st = surround_status();
    return std::find(st.device_pids.begin(), st.device_pids.end(), pid) != st.device_pids.end();
  })) << surround_status().message.value_or("no message");
  EXPECT_EQ(sink_of(*r.layer, pid), std::string(kSurroundSinkName));
  // The entry holds the sink the player came from, "alt", which is where the stop has to return
  // it.
  EXPECT_EQ(journal_on_disk(r.journal), (RoutesJournal{{identity->image_path, "alt"}}));

  // The checks after this do not poll: by the time the stop returns, the player must be back and
  // the journal gone.
  surround_exit_handle()->stop(settings::kSurroundStopTimeout);
  EXPECT_EQ(sink_of(*r.layer, pid), std::string("alt"));
  EXPECT_FALSE(fs::exists(r.journal)) << "an empty journal is deleted";
  EXPECT_TRUE(surround_status().device_pids.empty());
}

TEST(SurroundRoutingPulse, FreshWorkerRestoresAJournalLeftBehind) {
  TAVIMO_REQUIRE_ROUTING_PLAYERS();
  RoutingServer r;
  ASSERT_TRUE(r.ready());
  // Starts the player directly on the virtual sink. Together with the journal written by hand
  // below, this is the state a worker leaves when it ends without undoing its routes.
  const std::uint32_t pid = r.player(kSurroundSinkName);
  ASSERT_TRUE(pid);
  auto identity = ProcessIdentity::read(pid, 0);
  ASSERT_TRUE(identity);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // worker is created.
  std::ofstream(r.journal) << routes_journal_text({{identity->image_path, "alt"}});

  SurroundWorkerSetup setup;
  setup.journal_path = r.journal;
  setup.marker = fs::path();
  setup.idle = 200ms;
  // No routes are sent to this worker, so the journal is its only source for where the player
  // belongs.
  SurroundWorker worker(std::move(setup));
  EXPECT_TRUE(eventually_true([&] { return sink_of(*r.layer, pid) == std::string("alt"); }))
      << "the orphan entry was not restored once discovery listed the player";
  EXPECT_TRUE(eventually_true([&] { return !fs::exists(r.journal); }));
}

TEST(SurroundRoutingPulse, BackToTheDefaultForgetsTheRememberedOutput) {
  TAVIMO_REQUIRE_ROUTING_PLAYERS();
  // This module makes the server remember the output device of each stream and use it again for
  // later ones, the memory this test is about.
  RoutingServer r({"module-stream-restore"});
  ASSERT_TRUE(r.ready());
  const std::uint32_t pid = r.player("main");
  ASSERT_TRUE(pid);
  auto identity = ProcessIdentity::read(pid, 0);
  ASSERT_TRUE(identity);
  auto pulse = platform::PulseConnection::connect("test");
  ASSERT_TRUE(pulse);
  // The key is derived from the player's live stream and kept, so that the same entry can be
  // looked up both after the move and after the stop.
  std::string key;
  auto inputs = (*pulse)->sink_inputs();
  ASSERT_TRUE(inputs);
  for (const auto& i : *inputs)
    if (i.pid == pid) key = platform::stream_restore_key(i);
  ASSERT_FALSE(key.empty());

  SurroundWorkerSetup setup;
  setup.journal_path = r.journal;
  setup.marker = fs::path();
  // An hour outlasts the test, so nothing expected below can depend on the idle time running out.
  setup.idle = std::chrono::hours(1);
  SurroundWorker worker(std::move(setup));
  worker.send_routes({{identity->image_path, {pid}}});
  ASSERT_TRUE(eventually_true([&] { return sink_of(*r.layer, pid) == std::string(kSurroundSinkName); }));
  EXPECT_EQ(journal_on_disk(r.journal), (RoutesJournal{{identity->image_path, ""}})) << "it followed the default";
  EXPECT_TRUE(eventually_true([&] {
    // Two layers: the outer one tells whether the query worked, the inner one whether a device is
    // remembered.
    auto device = (*pulse)->restored_device(key);
    return device && *device == std::optional<std::string>(kSurroundSinkName);
  }))
      << "the server remembers the move";
  worker.stop(5s);
  EXPECT_EQ(sink_of(*r.layer, pid), std::string("main"));
  auto remembered = (*pulse)->restored_device(key);
  ASSERT_TRUE(remembered) << remembered.error();
  // No device and an empty one both count as forgotten. If the virtual sink stayed remembered, the
  // server would put the program's next stream there even with surround off.
  EXPECT_TRUE(!*remembered || (*remembered)->empty()) << "still remembers " << remembered->value_or("");
}

}  // namespace
}  // namespace tavimo::audio_mixer
