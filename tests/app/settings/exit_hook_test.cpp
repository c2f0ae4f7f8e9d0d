/*
 * Checks what happens when the application ends, and in which order: the settings file is saved,
 * the surround worker stopped, presence cleared, the leave command queued, and a short pause
 * follows. The fake neighbours and a file system that really writes append to one shared journal,
 * which the tests compare with the exact expected list. The session queue is real, so full and
 * closed queues give their true answers. Each test works in its own temporary folder.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings/exit_hook.hpp"
#include "app/settings/storage.hpp"
#include "core/queue.hpp"

using namespace tavimo::settings;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every neighbour writes what it was asked into one journal, so the order shows.
struct Journal {
  std::vector<std::string> steps;
};

// Puts the timeout into the step text, so the comparison of the order also checks the 500 ms the
// hook grants.
class FakeSurround final : public SurroundWorker {
public:
  explicit FakeSurround(Journal& j) : journal_(j) {}
  void stop(std::chrono::milliseconds timeout) override {
    journal_.steps.push_back("surround stop " + std::to_string(timeout.count()) + "ms");
  }

private:
  Journal& journal_;
};

// Notes the step whatever it returns; the flag only sets the answer the hook receives.
class FakePresence final : public PresenceChannel {
public:
  FakePresence(Journal& j, bool alive) : journal_(j), alive_(alive) {}
  bool send_clear() override {
    journal_.steps.push_back("presence clear");
    return alive_;
  }

private:
  Journal& journal_;
  bool alive_;
};

// The session end over a real channel of 16 commands, as the session's is.
class JournalSession final : public SessionChannel {
public:
  // The channel sends 7 as its leave command, which a test reads back from the receiving end.
  JournalSession(Journal& j, tavimo::core::Sender<int> sender) : journal_(j), channel_(std::move(sender), 7) {}
  // Returns the queue's own answer, because the hook pauses only when the command was queued.
  bool try_send_leave() override {
    bool queued = channel_.try_send_leave();
    journal_.steps.push_back(queued ? "session leave queued" : "session leave dropped");
    return queued;
  }

private:
  Journal& journal_;
  SessionCommandChannel<int> channel_;
};

// Notes the requested pause and returns at once, so the tests don't wait for it.
class FakeSleeper final : public Sleeper {
public:
  explicit FakeSleeper(Journal& j) : journal_(j) {}
  void sleep(tavimo::core::Duration d) override {
    journal_.steps.push_back("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) +
                             "ms");
  }

private:
  Journal& journal_;
};

// Notes each file written, to see which save came when.
class JournalFileSystem final : public FileSystem {
public:
  explicit JournalFileSystem(Journal& j) : journal_(j) {}
  std::expected<void, std::string> replace(const fs::path& from, const fs::path& to) override {
    auto r = FileSystem::replace(from, to);
    // Noted after the real replace and regardless of its result, so a failed save still appears in
    // the journal.
    journal_.steps.push_back("replace " + to.filename().string());
    return r;
  }

private:
  Journal& journal_;
};

// Declaration order matters: the fakes keep references to journal_, and session_ is built from
// channel_, so both must come before their users and are destroyed after them.
class ExitHookTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavimo-exit-XXXXXX").string();
    // mkdtemp replaces the X characters inside the buffer it is given, so folder_ can be taken
    // from pattern only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string read_file() const {
    std::ifstream in(folder_ / "app.ron", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Hands out pointers to fixture members, so a hook built from them must not outlive the test.
  // With false, the presence channel is the one that reports failure.
  ExitNeighbours neighbours(bool presence_alive = true) {
    return ExitNeighbours{&surround_, presence_alive ? &presence_ : &dead_presence_, &session_, &sleeper_};
  }

  Journal journal_;
  fs::path folder_;
  FakeSurround surround_{journal_};
  FakePresence presence_{journal_, true};
  FakePresence dead_presence_{journal_, false};
  std::pair<tavimo::core::Sender<int>, tavimo::core::Receiver<int>> channel_ = tavimo::core::make_channel<int>(16);
  tavimo::core::Sender<int>& to_session_ = channel_.first;
  tavimo::core::Receiver<int>& commands_ = channel_.second;
  // Takes a copy of the sender, so to_session_ still feeds the same queue and a test can fill it.
  JournalSession session_{journal_, channel_.first};
  FakeSleeper sleeper_{journal_};
  JournalFileSystem files_{journal_};
};

}  // namespace

TEST_F(ExitHookTest, SavesFirstThenStopsTheWorkersInOrder) {
  ExitHook hook(folder_, neighbours(), files_);
  Settings s;
  s.room = "fim";
  hook.run(s);
  // A single replace stands for the save. The pause comes last, after the leave command has been
  // queued.
  EXPECT_EQ(journal_.steps, (std::vector<std::string>{"replace app.ron", "surround stop 500ms", "presence clear",
                                                      "session leave queued", "sleep 300ms"}));
  EXPECT_EQ(commands_.size(), 1u);
  EXPECT_EQ(commands_.try_recv().value(), 7) << "the leave command itself";
  EXPECT_NE(read_file().find("fim"), std::string::npos);
}

TEST_F(ExitHookTest, AFullOrClosedSessionChannelMeansNoPause) {
  // Sixteen entries fill the queue, so the leave command would be the seventeenth and is dropped.
  // No sleep step follows, and the failed presence answer does not hold back the session step.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(to_session_.try_send(0));
  ExitHook full(folder_, neighbours(false), files_);
  full.run(Settings{});
  EXPECT_EQ(journal_.steps, (std::vector<std::string>{"replace app.ron", "surround stop 500ms", "presence clear",
                                                      "session leave dropped"}));
  EXPECT_EQ(commands_.size(), 16u);

  journal_.steps.clear();
  commands_.close();
  // A fresh hook is needed, because one that has run does nothing on a second call.
  ExitHook closed(folder_, neighbours(), files_);
  closed.run(Settings{});
  EXPECT_EQ(journal_.steps.back(), "session leave dropped");
}

TEST_F(ExitHookTest, WorkersAreStoppedEvenWithoutAStorageFolderOrWhenTheSaveFails) {
  // Without a folder there is no replace step at all, yet the neighbours are still told to stop.
  ExitHook no_folder(std::nullopt, neighbours(), files_);
  no_folder.run(Settings{});
  EXPECT_EQ(journal_.steps, (std::vector<std::string>{"surround stop 500ms", "presence clear",
                                                      "session leave queued", "sleep 300ms"}));

  journal_.steps.clear();
  // A non-empty directory under the name of the settings file makes the replace fail. The journal
  // keeps the attempt, and the remaining steps must follow unchanged.
  fs::create_directories(folder_ / "app.ron" / "occupied");
  ExitHook failing(folder_, neighbours(), files_);
  failing.run(Settings{});
  EXPECT_EQ(journal_.steps, (std::vector<std::string>{"replace app.ron", "surround stop 500ms", "presence clear",
                                                      "session leave queued", "sleep 300ms"}));
}

TEST_F(ExitHookTest, RunningTwiceDoesTheWorkOnce) {
  ExitHook hook(folder_, neighbours(), files_);
  hook.run(Settings{});
  auto once = journal_.steps;
  EXPECT_TRUE(hook.has_run());
  hook.run(Settings{});
  // The journal and the queue both stay as the first run left them, so a caller may invoke the
  // hook from more than one exit path.
  EXPECT_EQ(journal_.steps, once);
  EXPECT_EQ(commands_.size(), 1u) << "one leave command, one pause";
}

TEST_F(ExitHookTest, WithoutNeighboursOnlyTheFileIsWritten) {
  // With no neighbours set, the hook skips their steps rather than calling through empty pointers.
  ExitHook hook(folder_, ExitNeighbours{}, files_);
  hook.run(Settings{});
  EXPECT_EQ(journal_.steps, (std::vector<std::string>{"replace app.ron"}));
}

TEST_F(ExitHookTest, TheFrameworkFinalSaveComesBeforeTheExitWrite) {
  // The framework holds an older record from its last periodic save and entries of its own.
  auto storage = FrameworkStorage::open(folder_, files_);
  Settings old_settings;
  old_settings.room = "antiga";
  save_settings(storage, old_settings);
  storage.set("window", "w");
  ASSERT_TRUE(storage.flush());
  // Drops the replace noted by the flush above, so that only the steps of close_window are
  // compared.
  journal_.steps.clear();

  Settings current;
  current.room = "atual";
  ExitHook hook(folder_, neighbours(), files_);
  close_window(&storage, current, hook);
  // Two replaces: first the framework's final save, then the hook's own write, and only then the
  // neighbours.
  EXPECT_EQ(journal_.steps, (std::vector<std::string>{"replace app.ron", "replace app.ron", "surround stop 500ms",
                                                      "presence clear", "session leave queued", "sleep 300ms"}));
  auto map = parse_settings_map(read_file());
  ASSERT_TRUE(map);
  // The exit write has to keep entries that belong to others; writing a map with just the settings
  // would lose this one.
  EXPECT_EQ(map->at("window"), "w");
  EXPECT_EQ(read_settings_text(map->at("settings"))->room, "atual");

  // The application already ran the hook before ending the process: the window's end does not repeat it.
  journal_.steps.clear();
  // A null storage means no framework save, and the hook has already run, so nothing may be noted.
  close_window(nullptr, current, hook);
  EXPECT_TRUE(journal_.steps.empty());
}
