/*
 * Exercises the routing of applications to the virtual device: the single pass, the journal of the
 * outputs they had before, and the worker thread around them. RoutingFixture calls
 * refresh_surround directly; a test sets state.desired, runs a pass and looks at where the streams
 * sit, what the journal holds and what reached the file. An entry must be on disk before a stream
 * moves, and it goes once the application's streams are back. WorkerFixture runs passes on a real
 * thread instead and follows them by the status version.
 */
#include "app/audio_mixer/surround/worker.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>

#include "app/audio_mixer/texts.hpp"
#include "tests/app/audio_mixer/surround_fakes.hpp"

namespace tavimo::audio_mixer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Files in memory; writes and removals can be made to fail.
class MemoryFileSystem final : public settings::FileSystem {
public:
  std::map<fs::path, std::string> files;
  bool fail_writes = false;
  int writes = 0;

  std::expected<std::string, std::string> read_text(const fs::path& file) const override {
    auto it = files.find(file);
    if (it == files.end()) return std::unexpected(std::string("no such file"));
    return it->second;
  }
  // The map needs no folders, so this succeeds without doing anything.
  std::expected<void, std::string> create_folders(const fs::path&) override { return {}; }
  // The error names the file without its folder. That is how a test can see that the journal is
  // first written under a .tmp name and then moved into place with replace.
  std::expected<void, std::string> write_synced(const fs::path& file, std::string_view text) override {
    if (fail_writes) return std::unexpected("open " + file.filename().string() + ": No space left on device");
    ++writes;
    files[file] = std::string(text);
    return {};
  }
  std::expected<void, std::string> replace(const fs::path& from, const fs::path& to) override {
    // A missing source fails before the target is touched, so an existing target survives.
    auto it = files.find(from);
    if (it == files.end()) return std::unexpected(std::string("rename: no such file"));
    files[to] = it->second;
    files.erase(from);
    return {};
  }
  // Removing a file that is not there succeeds too.
  std::expected<void, std::string> remove(const fs::path& file) override {
    files.erase(file);
    return {};
  }
};

// Keeps a pointer to the fixture's list and copies it at each snapshot, so applications added
// after discovery started are seen by the next pass. The list must outlive this object.
class FakeAppList final : public AppListSource {
public:
  explicit FakeAppList(const AudioAppList* list) : list_(list) {}
  AudioAppList snapshot() const override { return *list_; }

private:
  const AudioAppList* list_;
};

const fs::path kJournal = "/cfg/tavimo-app/audio-routes.ron";

// env refers to the members above it and its callbacks capture this, so those members must stay
// declared before env and the fixture must not be copied or moved.
struct RoutingFixture {
  core::ManualClock clock;
  test::FakeSurroundLayer layer;
  std::unique_ptr<AppRouting> routing = layer_app_routing(layer);
  MemoryFileSystem files;
  std::map<std::uint32_t, std::string> processes;  // alive: pid -> path
  AudioAppList apps;
  // How many times a list source was created, not how often it was read.
  int discoveries = 0;
  SurroundState state;
  // The sleep callback advances the manual clock, so waits inside a pass end at once. 999 is the
  // program's own pid, used by the case on the program itself.
  SurroundEnv env{layer,
                  *routing,
                  files,
                  clock,
                  [this](core::Duration d) { clock.advance(d); },
                  [this](std::uint32_t pid) -> std::optional<std::string> {
                    auto it = processes.find(pid);
                    if (it == processes.end()) return std::nullopt;
                    return it->second;
                  },
                  std::string("/usr/bin/tavimo-app"),
                  999,
                  [this]() -> std::unique_ptr<AppListSource> {
                    ++discoveries;
                    return std::make_unique<FakeAppList>(&apps);
                  },
                  {}};
  std::uint32_t next_input = 100;

  RoutingFixture() {
    // A second plain sink lets a test tell a restore to the remembered output from a fall back to
    // the default, main.
    layer.add_sink("alt", "Alt", 2);
    EXPECT_TRUE(layer.load_module(kSurroundModule, surround_sink_arguments()));
    state.journal_path = kJournal;
  }
  // Adds one sink-input and marks the process as alive. Calling it again with the same pid gives
  // that process a second stream.
  void stream(std::uint32_t pid, const std::string& path, const std::string& sink = "main") {
    platform::PulseSinkInput i;
    i.index = next_input++;
    i.sink = index_of(sink);
    i.pid = pid;
    layer.input_list.push_back(i);
    processes[pid] = path;
  }
  // Returns 0 for an unknown name, an index no sink has.
  std::uint32_t index_of(const std::string& sink) const {
    for (const auto& s : layer.sink_list)
      if (s.name == sink) return s.index;
    return 0;
  }
  // Reports the first stream of the process that sits on an existing sink. A process with several
  // streams has to be checked through input_list.
  std::string sink_of(std::uint32_t pid) const {
    for (const auto& i : layer.input_list)
      if (i.pid == pid)
        for (const auto& s : layer.sink_list)
          if (s.index == i.sink) return s.name;
    return "?";
  }
  // Takes away both the process and its streams, as when an application exits.
  void end(std::uint32_t pid) {
    processes.erase(pid);
    std::erase_if(layer.input_list, [&](const auto& i) { return i.pid == pid; });
  }
  SurroundStatus pass() { return refresh_surround(state, env); }
  // Reads back what was written instead of trusting state.journal. The result is empty when there
  // is no file.
  std::optional<RoutesJournal> on_disk() const {
    auto it = files.files.find(kJournal);
    if (it == files.files.end()) return std::nullopt;
    return parse_routes_journal(it->second);
  }
};

TEST(SurroundRoutingPass, EdgeCases) {
  struct Case {
    const char* what;
    std::function<void(RoutingFixture&)> run;
  };
  const Case cases[] = {
      {"two processes of one application: one entry, two routes; the entry goes after both are back",
       [](RoutingFixture& f) {
         f.stream(10, "/usr/bin/game", "alt");
         f.stream(11, "/usr/bin/game", "alt");
         f.state.desired = {{"/usr/bin/game", {10, 11}}};
         auto st = f.pass();
         EXPECT_EQ(f.sink_of(10), kSurroundSinkName);
         EXPECT_EQ(f.sink_of(11), kSurroundSinkName);
         EXPECT_EQ(f.state.applied.size(), 2u);
         EXPECT_EQ(f.on_disk(), (RoutesJournal{{"/usr/bin/game", "alt"}}));
         EXPECT_EQ(st.device_pids, (std::vector<std::uint32_t>{10, 11}));
         // Leaving a pid out of the desired map is the request to put it back. The shared entry
         // has to stay, since 11 still needs it for its own way back.
         f.state.desired = {{"/usr/bin/game", {11}}};
         f.pass();
         EXPECT_EQ(f.sink_of(10), "alt");
         EXPECT_EQ(f.state.journal.size(), 1u) << "11 is still routed";
         f.state.desired.clear();
         f.pass();
         EXPECT_EQ(f.sink_of(11), "alt");
         EXPECT_TRUE(f.state.journal.empty());
         EXPECT_FALSE(f.on_disk()) << "an empty journal deletes the file";
       }},
      {"a routed process that ends: dropped without a call, its entry restored when the application runs again",
       [](RoutingFixture& f) {
         f.stream(10, "/usr/bin/game", "alt");
         f.state.desired = {{"/usr/bin/game", {10}}};
         f.pass();
         f.end(10);
         f.state.desired.clear();
         // Taken just before the pass, to prove that no move is attempted for a process that is
         // gone.
         const auto moves = f.layer.moves.size();
         f.pass();
         EXPECT_EQ(f.layer.moves.size(), moves);
         EXPECT_TRUE(f.state.applied.empty());
         EXPECT_EQ(f.state.journal.size(), 1u) << "an orphan now";
         // With an entry left and no process to restore, the pass needs the application list to
         // notice a later start.
         EXPECT_EQ(f.discoveries, 1);
         // The new process has another pid, so the entry can be matched to it by path alone. It
         // starts on the device, which gives the restore something to undo.
         f.stream(20, "/usr/bin/game", kSurroundSinkName);
         f.apps.apps.push_back(AudioApp{"/usr/bin/game", "game", {}, {20}, {}, {}, true});
         f.pass();
         EXPECT_EQ(f.sink_of(20), "alt") << "back to the output it had";
         EXPECT_TRUE(f.state.journal.empty());
         f.pass();
         EXPECT_EQ(f.discoveries, 1) << "discovery stops once no orphan is left";
       }},
      {"an application already on the device without an entry is stored as the default",
       [](RoutingFixture& f) {
         // The device itself is no output to go back to. The entry therefore stands for the
         // default, and the restore ends on main, the fake's default sink.
         f.stream(10, "/usr/bin/game", kSurroundSinkName);
         f.state.desired = {{"/usr/bin/game", {10}}};
         f.pass();
         EXPECT_EQ(f.state.journal, (RoutesJournal{{"/usr/bin/game", ""}}));
         f.state.desired.clear();
         f.pass();
         EXPECT_EQ(f.sink_of(10), "main");
       }},
      {"the program itself is never routed; its orphan entry is restored with its own pid",
       [](RoutingFixture& f) {
         f.stream(999, "/usr/bin/tavimo-app", "alt");
         f.state.desired = {{"/usr/bin/tavimo-app", {999}}};
         f.pass();
         EXPECT_EQ(f.sink_of(999), "alt");
         EXPECT_TRUE(f.state.journal.empty());
         f.state.desired.clear();
         // Sets up by hand what an earlier run could leave behind: the program's stream on the
         // device and an entry for it. The application list is empty here, so the pid cannot come
         // from discovery.
         f.layer.input_list.back().sink = f.index_of(kSurroundSinkName);
         f.state.journal = {{"/usr/bin/tavimo-app", "alt"}};
         f.pass();
         EXPECT_EQ(f.sink_of(999), "alt");
         EXPECT_TRUE(f.state.journal.empty());
       }},
      {"no journal location: routes and restores work, nothing is written",
       [](RoutingFixture& f) {
         // The way back to alt is now remembered in state.journal alone.
         f.state.journal_path.reset();
         f.stream(10, "/usr/bin/game", "alt");
         f.state.desired = {{"/usr/bin/game", {10}}};
         f.pass();
         EXPECT_EQ(f.sink_of(10), kSurroundSinkName);
         f.state.desired.clear();
         f.pass();
         EXPECT_EQ(f.sink_of(10), "alt");
         EXPECT_TRUE(f.files.files.empty());
       }},
      {"the device leaves 7.1: no new route, the existing ones stay",
       [](RoutingFixture& f) {
         f.stream(10, "/usr/bin/game", "alt");
         f.stream(30, "/usr/bin/music", "main");
         f.state.desired = {{"/usr/bin/game", {10}}};
         f.pass();
         // Renaming the last channel breaks the 7.1 map while the count stays 8, so the channel
         // names must be looked at too.
         for (auto& s : f.layer.sink_list)
           if (s.name == kSurroundSinkName) s.channel_map.back() = "aux0";
         f.layer.takes_7_1 = false;  // and the format attempt does not bring it back
         f.state.desired = {{"/usr/bin/game", {10}}, {"/usr/bin/music", {30}}};
         auto st = f.pass();
         // The status reports neither the device nor its pids, although the game's stream is still
         // on it.
         EXPECT_FALSE(st.device);
         EXPECT_TRUE(st.device_pids.empty());
         EXPECT_EQ(f.sink_of(10), kSurroundSinkName);
         EXPECT_EQ(f.sink_of(30), "main");
       }},
      {"a sink-input opened later by a routed process follows it",
       [](RoutingFixture& f) {
         f.stream(10, "/usr/bin/game", "alt");
         f.state.desired = {{"/usr/bin/game", {10}}};
         f.pass();
         // The route of process 10 is already applied at this point, so the pass must look at its
         // streams again and not stop at the known pid.
         f.stream(10, "/usr/bin/game", "alt");
         f.pass();
         // Goes over all streams because sink_of would stop at the first one.
         for (const auto& i : f.layer.input_list) EXPECT_EQ(i.sink, f.index_of(kSurroundSinkName));
       }},
      {"the server is gone: the facility's text under the empty key",
       [](RoutingFixture& f) {
         f.state.desired = {{"/usr/bin/game", {10}}};
         f.layer.up = false;
         auto st = f.pass();
         // The fault belongs to no single application, so it is kept apart from the entries keyed
         // by path and must vanish with the first pass that reaches the server.
         EXPECT_EQ(st.route_errors.at(""), "Roteamento por aplicativo indisponível neste sistema: Connection refused");
         f.layer.up = true;
         st = f.pass();
         EXPECT_FALSE(st.route_errors.contains(""));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case keeps streams, journal and files from leaking into the next one.
    RoutingFixture f;
    c.run(f);
  }
}

TEST(SurroundRoutingPass, FailedEndpointReadRoutesNothingUntilItSucceeds) {
  RoutingFixture f;
  f.processes[10] = "/usr/bin/game";  // no sink-input yet: its output cannot be read
  f.state.desired = {{"/usr/bin/game", {10}}};
  auto st = f.pass();
  EXPECT_EQ(st.route_errors.at("/usr/bin/game"), "Desvio recusado: o processo 10 não tem fluxo de áudio");
  // An entry for the default here would later send the game to main, although its output turns out
  // to be alt.
  EXPECT_TRUE(f.state.journal.empty()) << "not journaled as the default";
  EXPECT_TRUE(f.state.applied.empty());
  f.stream(10, "/usr/bin/game", "alt");
  st = f.pass();
  EXPECT_FALSE(st.route_errors.contains("/usr/bin/game"));
  EXPECT_EQ(f.state.journal, (RoutesJournal{{"/usr/bin/game", "alt"}}));
  EXPECT_EQ(f.sink_of(10), kSurroundSinkName);
}

TEST(RoutesJournalText, RoundTripsAndReadsBothForms) {
  // The first key holds a backslash, both kinds of quote and a tab, so each of these escapes is
  // written and read back. It is given first but comes out second, because the text is in key
  // order and '/' sorts before 'c'.
  const RoutesJournal routes{{"c:\\program files\\x\"y'z\tw.exe", "alt"}, {"/usr/bin/game", ""}};
  const std::string text = routes_journal_text(routes);
  EXPECT_EQ(text, "(routes:{\"/usr/bin/game\":\"\",\"c:\\\\program files\\\\x\\\"y\\'z\\tw.exe\":\"alt\"})");
  EXPECT_EQ(parse_routes_journal(text), routes);
  // The same text is accepted with the type name in front.
  EXPECT_EQ(parse_routes_journal("Journal" + text), routes);
  // Line breaks, spaces and a trailing comma are accepted on reading, though the writer produces
  // none of them.
  EXPECT_EQ(parse_routes_journal("Journal(\n  routes: {\"a\": \"b\"},\n)"), (RoutesJournal{{"a", "b"}}));
  // A missing routes field reads as an empty journal. The next three, a wrong name, a wrong type
  // and text cut short, give no journal at all, which lets a caller tell damage from emptiness.
  EXPECT_EQ(parse_routes_journal("()"), RoutesJournal{});
  EXPECT_FALSE(parse_routes_journal("Other(routes:{})"));
  EXPECT_FALSE(parse_routes_journal("(routes:[1])"));
  EXPECT_FALSE(parse_routes_journal("(routes:{\"a\":"));
}

TEST(RoutesJournalText, UnparsableFileIsKeptAsBad) {
  ::testing::internal::CaptureStdout();
  MemoryFileSystem files;
  // The real file system decides whether the file exists: keep it in a real folder.
  const fs::path folder = fs::temp_directory_path() / ("tavimo-journal-" + std::to_string(::getpid()));
  // The process id in the folder name keeps test runs at the same time apart.
  fs::create_directories(folder);
  const fs::path path = folder / kRoutesJournalName;
  // The same broken text goes to both places: the real file answers whether it exists, while
  // reading and renaming go through the memory files.
  std::ofstream(path) << "(routes:{\"a\":";
  files.files[path] = "(routes:{\"a\":";
  EXPECT_TRUE(load_routes_journal(files, path).empty());
  EXPECT_FALSE(files.files.contains(path));
  fs::path bad = path;
  bad += ".bad";
  EXPECT_EQ(files.files.at(bad), "(routes:{\"a\":") << "kept for a look";
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("diário de rotas de áudio ilegível"), std::string::npos) << log;
  fs::remove_all(folder);
  // A file that does not exist gives an empty journal as well; the real folder is already gone by
  // now.
  EXPECT_TRUE(load_routes_journal(files, folder / "missing.ron").empty());
}

TEST(RoutesJournalText, WriteFailureBeforeARouteRoutesNothing) {
  RoutingFixture f;
  f.stream(10, "/usr/bin/game", "alt");
  f.state.desired = {{"/usr/bin/game", {10}}};
  // The write fails before the stream is moved. The entry must also leave state.journal, or memory
  // would claim something the disk does not have.
  f.files.fail_writes = true;
  auto st = f.pass();
  EXPECT_EQ(st.route_errors.at("/usr/bin/game"), "open audio-routes.ron.tmp: No space left on device");
  EXPECT_EQ(f.sink_of(10), "alt") << "no route without its entry on disk";
  EXPECT_TRUE(f.state.journal.empty());
  f.files.fail_writes = false;
  st = f.pass();
  EXPECT_EQ(f.sink_of(10), kSurroundSinkName) << "tried again next pass";
  EXPECT_TRUE(st.route_errors.empty());
}

// The worker's thread on the fake server; passes only after commands (no idle pass in the test's time).
struct WorkerFixture {
  // Guards release, which the test thread sets and the worker's layer factory waits for.
  std::mutex mutex;
  std::condition_variable cv;
  bool release = true;
  test::FakeSurroundLayer* layer = nullptr;
  // Declared last and so destroyed first, while the mutex and condition variable used by its
  // factory still exist.
  std::unique_ptr<SurroundWorker> worker;

  // With held set, the factory blocks until open() is called, which gives the test time to look at
  // the status before the first publication.
  void start(bool held = false) {
    release = !held;
    SurroundWorkerSetup setup;
    setup.layer = [this]() -> std::unique_ptr<SurroundLayer> {
      std::unique_lock l(mutex);
      // The predicate passes at once when release is already true, and it guards against wakeups
      // without a notification.
      cv.wait(l, [&] { return release; });
      auto made = std::make_unique<test::FakeSurroundLayer>();
      EXPECT_TRUE(made->load_module(kSurroundModule, surround_sink_arguments()));
      // The stream of process 10 starts on the first sink, main, which the fake adds before the
      // device is loaded. It shows up in device_pids only after a route.
      platform::PulseSinkInput i;
      i.index = 50;
      i.sink = made->sink_list.front().index;
      i.pid = 10;
      made->input_list.push_back(i);
      layer = made.get();
      return made;
    };
    setup.process_path = [](std::uint32_t pid) -> std::optional<std::string> {
      if (pid == 10) return std::string("/usr/bin/game");
      return std::nullopt;
    };
    setup.own_path = std::optional<std::string>();
    setup.start_discovery = [] { return std::unique_ptr<AppListSource>(); };
    setup.marker = fs::path();
    // The version checks below count publications, and an idle pass in between would upset them.
    setup.idle = std::chrono::hours(1);
    worker = std::make_unique<SurroundWorker>(std::move(setup));
  }
  void open() {
    {
      // Setting the flag under the lock closes the gap between the factory's check and its sleep,
      // where a notification could be missed.
      std::lock_guard l(mutex);
      release = true;
    }
    cv.notify_all();
  }
  // Waits for the publication after `seen`.
  std::uint64_t next(std::uint64_t seen) {
    // Waits until the version is past seen, or fails after 10 s. The returned version can be
    // further ahead if more passes have been published since.
    EXPECT_TRUE(worker->wait_status(seen, std::chrono::steady_clock::now() + 10s));
    return worker->status_version();
  }
};

TEST(SurroundWorkerThread, InitialStatusThenPassesPerCommand) {
  WorkerFixture f;
  f.start(true);
  EXPECT_EQ(f.worker->status(), SurroundStatus{}) << "before the first publication";
  EXPECT_FALSE(f.worker->status().reported);
  f.open();
  std::uint64_t v = f.next(0);
  EXPECT_TRUE(f.worker->status().reported);
  ASSERT_TRUE(f.worker->status().device);

  const SurroundRoutes routes{{"/usr/bin/game", {10}}};
  f.worker->send_routes(routes);
  v = f.next(v);
  f.worker->send_routes(routes);
  const std::uint64_t after = f.next(v);
  // Exactly one publication for one command: the second, equal map is neither skipped nor run
  // twice.
  EXPECT_EQ(after, v + 1) << "an equal map runs a pass too";
  EXPECT_EQ(f.worker->status().device_pids, std::vector<std::uint32_t>{10});

  f.worker->stop(5s);
  // Read without waiting, because stop returns after its pass has been published.
  EXPECT_TRUE(f.worker->status().device_pids.empty()) << "the stop's pass ran before its reply";
  // The stop published as well, so the version is read again before the next command.
  v = f.worker->status_version();
  f.worker->send_routes(routes);
  f.next(v);
  EXPECT_EQ(f.worker->status().device_pids, std::vector<std::uint32_t>{10}) << "routed again after a stop";
  f.worker->refresh();
  // The routes before it published v + 1, so waiting past v + 1 waits for the refresh's own pass.
  f.next(v + 1);
  // Destroying the worker with a route still in place must also come to an end.
  f.worker.reset();
}

TEST(SurroundWorkerThread, StopBeforeAnyUseStartsNothing) {
  const auto t0 = std::chrono::steady_clock::now();
  // Both ways of stopping are called without a worker. The first may take up to 500 ms, so
  // finishing under 100 ms shows that it did not wait.
  stop_surround_worker(std::chrono::milliseconds(500));
  surround_exit_handle()->stop(settings::kSurroundStopTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms) << "no worker was started to wait for";
  EXPECT_TRUE(windows_is_11());
}

}  // namespace
}  // namespace tavimo::audio_mixer
