/*
 * Exercises loading and saving of the settings file in real temporary folders, plus the choice of
 * device id and of the storage folder. An early read with preload_settings comes first, then
 * FrameworkStorage::open takes in the map of entries and load_settings decodes the settings entry,
 * adding a device id where needed. Settings go back through save_settings and flush, through
 * AutoSave, or through save_on_exit; the failure tests show that the text goes to app.ron.tmp and
 * is then moved over app.ron. Log records are captured to check which warnings each step gives,
 * and captures are cleared between steps so that counts belong to one step.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/settings/exit_hook.hpp"
#include "app/settings/storage.hpp"
#include "app/settings/texts.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "tests/app/settings/settings_support.hpp"

using namespace tavimo::settings;
namespace fs = std::filesystem;
namespace tlog = tavimo::core::log;

namespace {

using tavimo::test::kDefaults;

// A real folder of its own under the system's temporary folder, removed afterwards.
class StorageFolder : public ::testing::Test {
protected:
  // mkdtemp replaces the X characters in place, so it needs a writable buffer and leaves the real
  // name in `pattern`. root_ is set only after it succeeds, so TearDown is never given the
  // unfilled pattern.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavimo-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Two levels that do not exist yet, so a save has to create the missing parents itself.
    folder_ = root_ / "config" / "tavimo-app";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path file(std::string_view name = kFileName) const { return folder_ / std::string(name); }
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the next call reads it. Binary mode keeps the bytes as given.
  void write(std::string_view text, std::string_view name = kFileName) const {
    fs::create_directories(folder_);
    std::ofstream(file(name), std::ios::binary) << text;
  }
  // A file that cannot be opened gives an empty string, so a comparison with expected text fails
  // instead of throwing.
  std::string read(std::string_view name = kFileName) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The file's map, which must parse.
  SettingsMap map_on_disk() const {
    auto map = parse_settings_map(read());
    EXPECT_TRUE(map) << read();
    return map ? *map : SettingsMap{};
  }

  fs::path root_;
  fs::path folder_;
};

// Expected contents come from the same writer the code uses, so these tests stay independent of
// the exact text format. The result is dereferenced unchecked: the settings passed in must be
// writable.
std::string record_of(const Settings& s) { return *write_settings_text(s); }

std::string file_of(const SettingsMap& map) { return *write_settings_map(map); }

// Fails one chosen step of the real file system.
class FailingFileSystem : public FileSystem {
public:
  bool fail_replace = false;
  bool fail_write = false;
  // Both overrides return before reaching the real operation, so an injected failure changes
  // nothing on disk by itself. With only the move failing, the temporary file has already been
  // written and stays behind.
  std::expected<void, std::string> write_synced(const fs::path& file, std::string_view text) override {
    if (fail_write) return std::unexpected("write " + file.filename().string() + ": No space left on device");
    return FileSystem::write_synced(file, text);
  }
  std::expected<void, std::string> replace(const fs::path& from, const fs::path& to) override {
    if (fail_replace) return std::unexpected("rename " + from.filename().string() + ": Permission denied");
    return FileSystem::replace(from, to);
  }
};

// The count runs on across the tests of one process and is never reset, so the ids made from it
// depend on test order; callers check only their length.
std::uint64_t counting_random() {
  static std::uint64_t n = 0;
  return ++n;
}

}  // namespace

using Storage = StorageFolder;

TEST_F(Storage, FirstRunStartsFromDefaultsAndTheExitWriteCreatesTheFile) {
  ASSERT_FALSE(fs::exists(folder_));
  tlog::Capture capture;
  EXPECT_FALSE(preload_settings(folder_, real_file_system()));
  auto storage = FrameworkStorage::open(folder_);
  EXPECT_TRUE(storage.entries().empty());
  Settings loaded = load_settings(&storage, counting_random);
  // The id is made of two 64-bit numbers at 16 hexadecimal digits each. It is cleared next because
  // the defaults have none, which would spoil the comparison.
  EXPECT_EQ(loaded.device_id.size(), 32u);
  loaded.device_id.clear();
  EXPECT_EQ(loaded, kDefaults);
  EXPECT_TRUE(capture.records().empty()) << "a first run logs nothing";

  Settings s;
  s.room = "primeira";
  ASSERT_TRUE(save_on_exit(folder_, s, real_file_system()));
  EXPECT_EQ(read(), file_of({{"settings", record_of(s)}}));
  EXPECT_FALSE(fs::exists(file("app.ron.tmp")));
  // Reads the file just written with the early reader, showing that the exit write and the next
  // start agree.
  auto again = preload_settings(folder_, real_file_system());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->room, "primeira");
}

// Without a folder or a storage object, loading still gives usable settings with a fresh device
// id; it just lives in memory only.
TEST_F(Storage, NoStorageFolderReadsAndWritesNothing) {
  EXPECT_FALSE(preload_settings(std::nullopt, real_file_system()));
  EXPECT_FALSE(save_on_exit(std::nullopt, kDefaults, real_file_system()));
  Settings loaded = load_settings(nullptr, counting_random);
  EXPECT_EQ(loaded.device_id.size(), 32u);
}

// The map itself is sound and only one value in it is bad: -5 does not fit an unsigned field. The
// damage must therefore stay confined to that entry.
TEST_F(Storage, ADamagedSettingsValueKeepsTheOtherEntriesAndACopyOfTheText) {
  const std::string damaged = R"((room:"sala",ui_scale:-5))";
  write(file_of({{"settings", damaged}, {"window", "(w:800,h:600)"}}));
  tlog::Capture capture;

  EXPECT_FALSE(preload_settings(folder_, real_file_system()));
  auto preload_warnings = capture.find(texts::kSavedUndecoded);
  ASSERT_FALSE(preload_warnings.empty());
  EXPECT_EQ(preload_warnings[0].level, tlog::Level::Warn);
  ASSERT_TRUE(preload_warnings[0].field("err"));
  capture.clear();

  auto storage = FrameworkStorage::open(folder_);
  Settings loaded = load_settings(&storage, counting_random);
  // The damaged text has a readable room, "sala", ahead of the bad field; decoding is all or
  // nothing, so it is not used.
  EXPECT_EQ(loaded.room, "demo") << "defaults, nothing of the damaged text";
  auto warnings = capture.find(texts::kSavedUndecodedUsingDefaults);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, tlog::Level::Warn);
  ASSERT_TRUE(warnings[0].field("err"));
  EXPECT_NE(warnings[0].field("err")->find("ui_scale"), std::string::npos) << *warnings[0].field("err");
  EXPECT_EQ(*warnings[0].field("path"), file("app.ron.bad").string());
  // The copy holds the text of the settings entry alone, not the file around it.
  EXPECT_EQ(read("app.ron.bad"), damaged);

  // A newer damaged text replaces the older copy.
  storage.set(kSettingsKey, "(room:1)");
  load_settings(&storage, counting_random);
  EXPECT_EQ(read("app.ron.bad"), "(room:1)");

  ASSERT_TRUE(save_on_exit(folder_, loaded, real_file_system()));
  auto map = map_on_disk();
  // save_on_exit is given only the folder and the settings, so this entry can come only from the
  // file, which it reads again and merges into.
  EXPECT_EQ(map.at("window"), "(w:800,h:600)");
  EXPECT_EQ(map.at("settings"), record_of(loaded));
}

// The file holds a record in parentheses where a map is expected, so no entry can be saved from
// it. Opening the storage copies the whole text aside, and the exit write then warns but still
// succeeds with a new map.
TEST_F(Storage, AFileThatIsNotAMapIsReplacedByOneHoldingOnlyTheSettings) {
  write("(settings: \"x\")");
  tlog::Capture capture;
  EXPECT_FALSE(preload_settings(folder_, real_file_system()));
  EXPECT_EQ(capture.find(texts::kSavedUnreadable).size(), 1u);
  capture.clear();

  EXPECT_TRUE(FrameworkStorage::open(folder_).entries().empty());
  auto kept = capture.find(texts::kStorageUnreadable);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].level, tlog::Level::Warn);
  EXPECT_EQ(*kept[0].field("path"), file("app.ron.bad").string());
  EXPECT_EQ(read("app.ron.bad"), "(settings: \"x\")") << "the file's text is kept before it is replaced";
  capture.clear();
  Settings s;
  s.nickname = "Ana";
  ASSERT_TRUE(save_on_exit(folder_, s, real_file_system()));
  auto warnings = capture.find(texts::kUnreadableWritingCurrent);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, tlog::Level::Warn);
  EXPECT_TRUE(warnings[0].field("err"));
  EXPECT_EQ(read(), file_of({{"settings", record_of(s)}}));
}

TEST_F(Storage, FilesThatCannotBeReadCountAsAbsentWithoutALogLine) {
  tlog::Capture capture;
  // The byte 0xFF cannot occur in valid UTF-8. The case after it is a valid map that lacks the
  // entry; both give an empty result, just like a missing file.
  write("{\"settings\": \"(room:\\\"\xff\\\")\"}");  // not UTF-8
  EXPECT_FALSE(preload_settings(folder_, real_file_system()));
  write("{\"other\": \"1\"}");  // a map without "settings"
  EXPECT_FALSE(preload_settings(folder_, real_file_system()));
  EXPECT_TRUE(capture.find("preferências").empty());
}

TEST_F(Storage, SettingsReadWithDefaultsForMissingKeysAndAreWrittenBackWhole) {
  write(file_of({{"settings", R"((room:"x",future:[1]))"}}));
  auto s = preload_settings(folder_, real_file_system());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->room, "x");
  // The save writes all stored keys, including those filled in from defaults, and drops `future`,
  // which the reader skipped.
  ASSERT_TRUE(save_on_exit(folder_, *s, real_file_system()));
  EXPECT_EQ(map_on_disk().at("settings"), record_of(*s));
  // Later duplicate of "settings" wins.
  write("{\"settings\": \"(room:\\\"a\\\")\", \"settings\": \"(room:\\\"b\\\")\"}");
  // The file's outer level is a map, so a repeat is allowed here; the same key repeated inside the
  // settings record would fail the read.
  EXPECT_EQ(preload_settings(folder_, real_file_system())->room, "b");
}

// The move is the last step, so a failure there cannot damage the old file, and the complete new
// text remains in app.ron.tmp. The warning names app.ron, the file that was not updated, and
// carries the system's reason.
TEST_F(Storage, AFailedMoveLeavesTheFileUnchangedAndTheNewTextBeside) {
  const std::string old_text = file_of({{"settings", record_of(kDefaults)}});
  write(old_text);
  FailingFileSystem failing;
  failing.fail_replace = true;
  tlog::Capture capture;
  Settings s;
  s.room = "nova";
  EXPECT_FALSE(save_on_exit(folder_, s, failing));
  EXPECT_EQ(read(), old_text);
  EXPECT_EQ(read("app.ron.tmp"), file_of({{"settings", record_of(s)}}));
  auto warnings = capture.find(texts::kExitNotWritten);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, texts::kExitNotWritten);
  EXPECT_EQ(warnings[0].level, tlog::Level::Warn);
  ASSERT_TRUE(warnings[0].field("err"));
  EXPECT_NE(warnings[0].field("err")->find("Permission denied"), std::string::npos);
  ASSERT_TRUE(warnings[0].field("path"));
  EXPECT_EQ(*warnings[0].field("path"), file().string());
}

TEST_F(Storage, ARealRenameFailureIsReportedToo) {
  // The system refuses to rename a file over a directory, which makes the real move fail without
  // the injected failure.
  fs::create_directories(file() / "occupied");  // app.ron is a folder that is not empty
  tlog::Capture capture;
  EXPECT_FALSE(save_on_exit(folder_, kDefaults, real_file_system()));
  EXPECT_TRUE(fs::is_directory(file()));
  ASSERT_EQ(capture.find(texts::kExitNotWritten).size(), 1u);
  EXPECT_EQ(*capture.find(texts::kExitNotWritten)[0].field("path"), file().string());
}

// The temporary file is always a new private file: a link planted at its name is replaced, not followed,
// and a stale one left by a crash (readable by others) is not reused.
TEST_F(Storage, TheTemporaryFileIsCreatedPrivateAndNeverThroughALink) {
  // The folder must exist before the loop, since the link is planted in it before any save could
  // create it.
  fs::create_directories(folder_);
  const fs::path victim = root_ / "victim";
  std::ofstream(victim, std::ios::binary) << "keep";
  struct Case {
    const char* name;
    bool link;
  };
  for (Case c : {Case{"planted link", true}, Case{"stale file", false}}) {
    SCOPED_TRACE(c.name);
    if (c.link) {
      fs::create_symlink(victim, file("app.ron.tmp"));
    } else {
      write("old", "app.ron.tmp");
      // Opening an existing file keeps its permissions, so if the stale file were reused these
      // wide ones would still be there at the check below.
      fs::permissions(file("app.ron.tmp"), fs::perms::all);
    }
    const fs::path tmp = file("app.ron.tmp");
    // Stop before the move so the temporary file can be looked at.
    FailingFileSystem failing;
    failing.fail_replace = true;
    EXPECT_FALSE(save_on_exit(folder_, kDefaults, failing));
    EXPECT_FALSE(fs::is_symlink(tmp));
    EXPECT_EQ(read("app.ron.tmp"), file_of({{"settings", record_of(kDefaults)}}));
    // The mask leaves only the read, write and execute bits; exactly owner read and write must
    // remain, the usual 0600.
    EXPECT_EQ(fs::status(tmp).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream in(victim, std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Writing through the planted link would have replaced this text with the settings.
    EXPECT_EQ(kept, "keep");
    // Clears the name so that the next case starts from its own planted file and not from this
    // result.
    fs::remove(tmp);
  }
}

// Both storages are opened while the file holds only "window", and save_settings changes just
// their entries in memory. That is why the file is still unchanged after the failed flush,
// although the first storage already has the new settings waiting. Its own flush then writes both
// entries.
TEST_F(Storage, TheFrameworkSaveGoesThroughTheTemporaryFileToo) {
  write(file_of({{"window", "w"}}));
  auto storage = FrameworkStorage::open(folder_);
  save_settings(storage, kDefaults);
  FailingFileSystem failing;
  failing.fail_replace = true;
  auto failing_storage = FrameworkStorage::open(folder_, failing);
  save_settings(failing_storage, kDefaults);
  tlog::Capture capture;
  EXPECT_FALSE(failing_storage.flush());
  EXPECT_EQ(read(), file_of({{"window", "w"}})) << "never written in place";
  EXPECT_EQ(capture.find(texts::kStorageNotWritten).size(), 1u);

  ASSERT_TRUE(storage.flush());
  EXPECT_EQ(read(), file_of({{"settings", record_of(kDefaults)}, {"window", "w"}}));
  EXPECT_FALSE(fs::exists(file("app.ron.tmp")));
}

// The clock moves by hand, so the limit is tested exactly: nothing at 29 seconds, a save at 30.
// The next interval counts from that save, so 59 seconds is too early and 60 saves again. Each
// save reaches the disk at once, as the map is read back from the file.
TEST_F(Storage, ThePeriodicSaveRunsEveryThirtySeconds) {
  tavimo::core::ManualClock clock;
  auto storage = FrameworkStorage::open(folder_);
  AutoSave autosave(clock);
  Settings s;
  s.room = "a";
  clock.advance(std::chrono::seconds{29});
  EXPECT_FALSE(autosave.tick(storage, s));
  EXPECT_FALSE(fs::exists(file()));
  clock.advance(std::chrono::seconds{1});
  EXPECT_TRUE(autosave.tick(storage, s));
  const std::string first = record_of(s);
  EXPECT_EQ(map_on_disk().at("settings"), first);
  s.room = "b";
  clock.advance(std::chrono::seconds{29});
  EXPECT_FALSE(autosave.tick(storage, s));
  EXPECT_EQ(map_on_disk().at("settings"), first);
  clock.advance(std::chrono::seconds{1});
  EXPECT_TRUE(autosave.tick(storage, s));
  EXPECT_EQ(map_on_disk().at("settings"), record_of(s));
  EXPECT_EQ(auto_save_interval(), std::chrono::seconds{30});
}

// An id is kept when it has 8 to 64 characters, all ASCII letters, digits or hyphens. Seven
// characters, an underscore, a trailing space or an accented letter cause a new one.
TEST(DeviceId, InvalidIdsAreReplacedByThirtyTwoHexDigits) {
  struct Case {
    const char* id;
    bool kept;
  } cases[] = {
      {"", false},           {"1234567", false},  {"12345678", true}, {"abc-DEF-123", true},
      {"abc_def_123", false}, {"abcdefgh ", false}, {"ação-1234", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Settings s;
    s.device_id = c.id;
    std::uint64_t calls = 0;
    // The first number supplies the left half, padded with zeros: 0xABC becomes 0000000000000abc.
    // The second gives 0123456789abcdef, in lower case although the constant is not.
    bool replaced = ensure_device_id(s, [&] { return ++calls == 1 ? 0xABCull : 0x0123456789ABCDEFull; });
    EXPECT_EQ(replaced, !c.kept);
    EXPECT_EQ(s.device_id, c.kept ? c.id : "0000000000000abc0123456789abcdef");
  }
  // The upper limit from both sides: 64 characters stay and 65 are replaced.
  for (std::size_t n : {64u, 65u}) {
    Settings s;
    s.device_id = std::string(n, 'a');
    EXPECT_EQ(ensure_device_id(s, random_u64), n == 65u);
  }
  // Without a second argument the built-in random source is used; two empty ids must not end up
  // equal.
  Settings a, b;
  ensure_device_id(a);
  ensure_device_id(b);
  EXPECT_NE(a.device_id, b.device_id);
}

// An empty or relative XDG_CONFIG_HOME counts as unset, which leads to .config under HOME. With
// neither variable there is no folder at all. The environment belongs to the whole process, so
// both values are saved first and put back at the end for the tests that follow.
TEST(StorageFolderPath, FollowsXdgConfigHomeThenHome) {
  auto saved_config = tavimo::core::env_value("XDG_CONFIG_HOME");
  auto saved_home = tavimo::core::env_value("HOME");
  struct Case {
    const char* config;  // nullptr: unset
    const char* home;
    std::optional<fs::path> folder;
  } cases[] = {
      {"/srv/cfg", "/home/ana", fs::path("/srv/cfg/tavimo-app")},
      {nullptr, "/home/ana", fs::path("/home/ana/.config/tavimo-app")},
      {"", "/home/ana", fs::path("/home/ana/.config/tavimo-app")},
      {"relative/cfg", "/home/ana", fs::path("/home/ana/.config/tavimo-app")},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "(unset)");
    // A null value has to go to unsetenv, since setenv needs a string; the final 1 lets it
    // overwrite what the previous case set.
    c.config ? ::setenv("XDG_CONFIG_HOME", c.config, 1) : ::unsetenv("XDG_CONFIG_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    tavimo::core::env_forget_for_tests();
    EXPECT_EQ(storage_folder(), c.folder);
  }
  // A variable that was unset before is unset again, not left as an empty string.
  saved_config ? ::setenv("XDG_CONFIG_HOME", saved_config->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
  saved_home ? ::setenv("HOME", saved_home->c_str(), 1) : ::unsetenv("HOME");
  tavimo::core::env_forget_for_tests();
}
