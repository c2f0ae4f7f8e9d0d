/*
 * Checks the app's log files from name to last line: the UTC stamp used in the name, the pruning
 * done when a new file is opened, the empty result when the folder can't be made, and the record
 * left by a thread that dies of an exception. Each case works in its own temporary folder, and
 * times are passed in, so names are predictable.
 */
#include "app/log_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "core/log.hpp"
#include "core/worker.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tavimo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Times before 1970 are clamped to the epoch, as the -5 row shows. The last row is the final
// second of 2099.
TEST(FileTimestamp, UtcCalendarTable) {
  struct Row {
    long long secs;
    const char* stamp;
  } rows[] = {
      {1'700'000'000, "20231114-221320"},
      {0, "19700101-000000"},
      {-5, "19700101-000000"},
      {951'782'400, "20000229-000000"},  // leap day of a century leap year
      {4'102'444'799, "20991231-235959"},
  };
  for (const auto& r : rows) EXPECT_EQ(app::file_timestamp(core::WallTime{std::chrono::seconds{r.secs}}), r.stamp);
}

TEST(LogFiles, RetentionKeepsTheNineteenNewest) {
  struct Row {
    int existing;
    int deleted;
  } rows[] = {{25, 6}, {20, 1}, {19, 0}};
  for (const auto& r : rows) {
    test::TempDir dir;
    std::vector<fs::path> made;
    // Zero-padded digits make name order equal age order, although the files are written almost
    // together. The bare name sorts first because '.' comes before '2', so it is the first to go.
    for (int i = 0; i < r.existing; ++i) {
      // The bare prefix + ".log" counts too.
      std::string name = i == 0 ? "tavimo-app-.log" : "tavimo-app-2024010" + std::to_string(i % 10) + "-0000" +
                                                          std::to_string(i / 10) + "-1.log";
      made.push_back(dir.path() / name);
      std::ofstream(made.back()) << "x";
    }
    std::ofstream(dir.path() / "notes.txt") << "x";
    std::ofstream(dir.path() / "tavimo-app-old.txt") << "x";
    auto created = app::open_log_file(dir.path(), core::WallTime{std::chrono::seconds{1'700'000'000}}, 4242);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->filename(), "tavimo-app-20231114-221320-4242.log");
    std::sort(made.begin(), made.end());
    int gone = 0;
    for (std::size_t i = 0; i < made.size(); ++i) {
      bool exists = fs::exists(made[i]);
      // With 25 files, sorted indexes 0 to 5 must be gone and 6 to 24 kept; the new file brings
      // the folder to 20.
      EXPECT_EQ(exists, static_cast<int>(i) >= r.deleted) << made[i];
      gone += !exists;
    }
    EXPECT_EQ(gone, r.deleted) << r.existing;
    EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir.path() / "tavimo-app-old.txt"));
  }
}

TEST(LogFiles, UncreatableFolderGivesNothing) {
  test::TempDir dir;
  // A regular file stands where a parent folder is needed, so creating "logs" below it must fail.
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_FALSE(app::open_log_file(dir.path() / "file" / "logs", core::WallTime{}, 1));
}

TEST(PanicHookDeathTest, LogsThreadNameAndReasonThenEnds) {
  struct Row {
    const char* thread;
    const char* expected;
  } rows[] = {{"telemetry-log", "thread=telemetry-log"}, {nullptr, "thread=?"}};
  for (const auto& r : rows) {
    test::TempDir dir;
    fs::path log = dir.path() / "panic.log";
    // The statement runs in a child process, so its log setup and hook don't leak into this one.
    // The file on disk is what the parent can inspect afterwards.
    EXPECT_DEATH(
        {
          core::log::init(core::log::Options{.colours = false, .file = log});
          app::install_panic_hook();
          auto boom = [](std::stop_token) { throw std::runtime_error("boom"); };
          if (r.thread) {
            core::WorkerThread t(r.thread, boom);
          } else {
            std::thread(boom, std::stop_token{}).join();
          }
        },
        "boom");
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("pânico: o app vai encerrar"), std::string::npos) << text;
    EXPECT_NE(text.find(r.expected), std::string::npos) << text;
    EXPECT_NE(text.find("panic=boom"), std::string::npos) << text;
  }
}
