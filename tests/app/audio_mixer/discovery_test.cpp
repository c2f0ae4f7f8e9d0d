/*
 * Checks how audio sessions become a list of applications, using a process table held in memory
 * instead of the system's. A scan climbs from each session's process to the top one of the same
 * program and lists each program once, with one meter per session. Further tests turn meter peaks
 * into decibels and load icons from a temporary folder through a cache that also remembers
 * failures.
 */
#include "app/audio_mixer/discovery.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "media/png_writer.hpp"
#include "platform/pulse_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavimo::audio_mixer {
namespace {

class TableOfProcesses final : public ProcessTable {
public:
  void add(std::uint32_t pid, std::uint32_t parent, std::string path, std::uint64_t created) {
    rows_[pid] = {pid, parent, std::move(path), created};
  }
  std::optional<std::uint32_t> parent_of(std::uint32_t pid) const override {
    auto it = rows_.find(pid);
    if (it == rows_.end()) return std::nullopt;
    return it->second.parent_pid;
  }
  // The parent comes from the caller, not from the row, so a test must pass the one parent_of()
  // gave if the climb is to follow the table.
  std::optional<ProcessIdentity> identity(std::uint32_t pid, std::uint32_t parent_pid) const override {
    auto it = rows_.find(pid);
    if (it == rows_.end()) return std::nullopt;
    ProcessIdentity id = it->second;
    id.parent_pid = parent_pid;
    return id;
  }

private:
  std::map<std::uint32_t, ProcessIdentity> rows_;
};

// Playing unless corked is set; an empty pid stands for a stream that names no process.
platform::PulseSinkInput session(std::uint32_t index, std::optional<std::uint32_t> pid, bool corked = false) {
  platform::PulseSinkInput s;
  s.index = index;
  s.pid = pid;
  s.corked = corked;
  s.icon_name = "player";
  return s;
}

// Each load fails, so scans need no icon files.
IconCache no_icons() {
  return IconCache([](const std::string&) { return std::nullopt; });
}

TEST(AudioDiscoveryScan, BrowserChildrenAreOneApplicationWithItsTopProcess) {
  TableOfProcesses t;
  t.add(1, 0, "/sbin/init", 1);
  t.add(100, 1, "/usr/bin/browser", 10);
  t.add(101, 100, "/usr/bin/browser", 20);
  t.add(102, 100, "/usr/bin/browser", 30);
  t.add(200, 1, "/usr/bin/pacat", 40);
  auto icons = no_icons();
  // 101 and 102 both climb to 100 and stop there, because its parent runs another image. 999 is
  // the scanning program's own process id, which is not in this table.
  auto r = scan_audio_apps(std::vector{session(7, 101), session(8, 102, true), session(9, 200, true)}, t, 999, icons);
  ASSERT_EQ(r.apps.size(), 2u);
  const AudioApp& browser = r.apps[0];
  EXPECT_EQ(browser.path, "/usr/bin/browser");
  EXPECT_EQ(browser.name, "browser");
  EXPECT_EQ(browser.session_pids, (std::vector<std::uint32_t>{101, 102}));
  ASSERT_EQ(browser.processes.size(), 1u);
  EXPECT_EQ(browser.processes[0].pid, 100u);
  EXPECT_TRUE(browser.active) << "one session playing is enough";
  EXPECT_EQ(r.apps[1].name, "pacat");
  EXPECT_FALSE(r.apps[1].active) << "a corked stream lists its application, not active";
  // Meters follow sessions, not applications: two for the browser and one for pacat, in the order
  // given.
  ASSERT_EQ(r.meters.size(), 3u);
  EXPECT_EQ(r.meters[0].path, "/usr/bin/browser");
  EXPECT_EQ(r.meters[2].sink_input, 9u);
}

TEST(AudioDiscoveryScan, SkippedSessionsAndTheOrderOfPaths) {
  TableOfProcesses t;
  t.add(300, 1, "/usr/bin/zeta", 10);
  t.add(301, 1, "/opt/a/player", 10);
  t.add(302, 1, "/opt/b/player", 10);
  t.add(999, 1, "/usr/bin/tavimo-app", 10);
  auto icons = no_icons();
  // Four of the seven sessions fall away: no pid, pid 0, the program's own 999, and 555, which the
  // table lacks. The other three come in the order zeta, b, a, so the expected order can only come
  // from sorting by path.
  auto r = scan_audio_apps(std::vector{session(1, 300), session(2, std::nullopt), session(3, 0u), session(4, 999),
                                       session(5, 555) /* cannot be read */, session(6, 302), session(7, 301)},
                           t, 999, icons);
  ASSERT_EQ(r.apps.size(), 3u);
  EXPECT_EQ(r.apps[0].path, "/opt/a/player");
  EXPECT_EQ(r.apps[1].path, "/opt/b/player");
  EXPECT_EQ(r.apps[0].name, r.apps[1].name) << "one executable in two folders: two entries, one name";
  EXPECT_EQ(r.apps[2].path, "/usr/bin/zeta");
}

TEST(AudioDiscoveryScan, RootClimb) {
  struct Case {
    const char* what;
    std::vector<ProcessIdentity> rows;  // pid, parent, path, created
    std::uint32_t start;
    std::uint32_t expected_root;
  };
  std::vector<ProcessIdentity> chain;
  // Forty processes, 1000 to 1039, each the child of the one before, with the same image and start
  // time, so only the step limit can end the climb.
  for (std::uint32_t i = 0; i < 40; ++i) chain.push_back({1000 + i, i == 0 ? 1u : 1000 + i - 1, "/usr/bin/deep", 5});
  // A parent is taken only when it has the same image and started no later than the child. A
  // parent from 9 over a child from 5 must be a reused id, so the climb stays at 11.
  const Case cases[] = {
      {"same image, older parent", {{10, 1, "/a", 1}, {11, 10, "/a", 2}}, 11, 10},
      {"recycled parent id: the parent started later", {{10, 1, "/a", 9}, {11, 10, "/a", 5}}, 11, 11},
      {"same start time climbs", {{10, 1, "/a", 5}, {11, 10, "/a", 5}}, 11, 10},
      {"another image stops", {{10, 1, "/shell", 1}, {11, 10, "/a", 2}}, 11, 11},
      {"missing parent stops", {{11, 10, "/a", 2}}, 11, 11},
      {"a process that is its own parent", {{11, 11, "/a", 2}}, 11, 11},
      {"at most 32 steps", chain, 1039, 1039 - 32},
  };
  for (const auto& c : cases) {
    TableOfProcesses t;
    for (const auto& r : c.rows) t.add(r.pid, r.parent_pid, r.image_path, r.creation_time);
    auto start = t.identity(c.start, t.parent_of(c.start).value_or(0));
    ASSERT_TRUE(start) << c.what;
    EXPECT_EQ(climb_to_root(*start, t).pid, c.expected_root) << c.what;
  }
}

TEST(AudioDiscoveryScan, DeepChainStillListsOneRoot) {
  TableOfProcesses t;
  for (std::uint32_t i = 0; i < 40; ++i) t.add(1000 + i, i == 0 ? 1u : 1000 + i - 1, "/usr/bin/deep", 5);
  auto icons = no_icons();
  // Each climb stops after 32 steps: 1039 reaches 1007, 1038 reaches 1006, the parent of 1007.
  auto r = scan_audio_apps(std::vector{session(1, 1039), session(2, 1038)}, t, 1, icons);
  ASSERT_EQ(r.apps.size(), 1u);
  // 1007 was found first but is left out, because its parent 1006 is also a root of the same
  // application.
  ASSERT_EQ(r.apps[0].processes.size(), 1u);
  EXPECT_EQ(r.apps[0].processes[0].pid, 1006u);
  // The pids keep the order of the sessions and are not sorted.
  EXPECT_EQ(r.apps[0].session_pids, (std::vector<std::uint32_t>{1039, 1038}));
}

TEST(AudioDiscoveryLevels, PeaksToDecibels) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<MeterPeak> peaks;
    std::optional<float> expected;
  };
  // A level is 20 * log10(peak), so 0.5 gives about -6.02 dB. Zero would give minus infinity and
  // is held at -120.
  const Case cases[] = {
      {"silence is -120 dB, not minus infinity", {{"/a", 0.0f}}, -120.0f},
      {"full scale", {{"/a", 1.0f}}, 0.0f},
      {"the louder meter", {{"/a", 0.1f}, {"/a", 0.5f}, {"/a", 0.2f}}, 20.0f * std::log10(0.5f)},
      {"NaN never wins over a later value", {{"/a", nan}, {"/a", 0.5f}}, 20.0f * std::log10(0.5f)},
      {"NaN never wins over an earlier value", {{"/a", 0.5f}, {"/a", nan}}, 20.0f * std::log10(0.5f)},
      {"a failed read leaves no level", {{"/a", std::nullopt}}, std::nullopt},
      {"another application's meter", {{"/b", 1.0f}}, std::nullopt},
  };
  for (const auto& c : cases) {
    AudioApp app;
    app.path = "/a";
    // An old level that fits none of the cases, so a failed read or another application's meter
    // must clear it rather than leave it standing.
    app.level_db = 3.0f;
    std::vector<AudioApp> apps{app};
    update_app_levels(apps, c.peaks);
    // Checked first, so that both values exist when they are read below.
    ASSERT_EQ(apps[0].level_db.has_value(), c.expected.has_value()) << c.what;
    if (c.expected) {
      EXPECT_NEAR(*apps[0].level_db, *c.expected, 1e-4) << c.what;
    }
  }
}

TEST(AudioDiscoveryIcons, AFailedIconIsCachedAsAbsent) {
  int loads = 0;
  IconCache cache([&](const std::string& name) -> std::optional<std::vector<std::uint8_t>> {
    ++loads;
    if (name == "none") return std::nullopt;
    return std::vector<std::uint8_t>(4096, 1);
  });
  // The cache goes by path, not by icon name: the failure for a also answers the request for
  // "good", and the icon found for b also answers "none". That makes one load per path, 2 in all.
  EXPECT_FALSE(cache.get("/usr/bin/a", "none"));
  EXPECT_FALSE(cache.get("/usr/bin/a", "good")) << "not retried";
  EXPECT_TRUE(cache.get("/usr/bin/b", "good"));
  EXPECT_TRUE(cache.get("/usr/bin/b", "none"));
  EXPECT_EQ(loads, 2);
}

TEST(AudioDiscoveryIcons, ThemeIconScaledAndPremultiplied) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "icons/hicolor/32x32/apps");
  std::filesystem::create_directories(dir.path() / "pixmaps");
  // 64 x 64, left half opaque red, right half half-transparent white.
  std::vector<std::uint8_t> rgba(64 * 64 * 4);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      std::uint8_t* p = &rgba[(y * 64 + x) * 4];
      if (x < 32) p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 255;
      else p[0] = p[1] = p[2] = 255, p[3] = 128;
    }
  ASSERT_TRUE(media::write_png(dir.path() / "pixmaps/player.png", 64, 64, rgba));
  const std::string roots[] = {dir.path().string()};
  auto icon = load_app_icon("player", roots);
  ASSERT_TRUE(icon);
  // 32 x 32 pixels of 4 bytes, whatever the size of the source picture.
  ASSERT_EQ(icon->size(), 4096u);
  EXPECT_EQ((std::vector<std::uint8_t>(icon->begin(), icon->begin() + 4)), (std::vector<std::uint8_t>{255, 0, 0, 255}));
  // Pixel x 20, y 5 of the scaled icon, at byte (5 * 32 + 20) * 4 = 720. The right half starts at
  // x 16, so this is well inside it. White at alpha 128 becomes 255 * 128 / 255 = 128 in each
  // colour.
  const std::uint8_t* right = icon->data() + (5 * 32 + 20) * 4;
  EXPECT_EQ((std::vector<std::uint8_t>(right, right + 4)), (std::vector<std::uint8_t>{128, 128, 128, 128}));

  // A name must be a plain file name. "../pixmaps/player" would lead to the existing picture if it
  // were joined to the folder, so its refusal shows that the name itself is checked.
  for (const char* name : {"", "../pixmaps/player", "sub/player", ".hidden", "absent"})
    EXPECT_FALSE(load_app_icon(name, roots)) << name;
  // "other" exists only in the theme's folder, so pixmaps cannot supply it.
  ASSERT_TRUE(std::filesystem::copy_file(dir.path() / "pixmaps/player.png", dir.path() / "icons/hicolor/32x32/apps/other.png"));
  EXPECT_TRUE(load_app_icon("other", roots)) << "the theme's folder is read too";
}

// A default-constructed handle has nothing running, yet reading and stopping it must still work.
TEST(AudioDiscoveryHandle, AnAbsentHandleStopsAndReadsEmpty) {
  AudioDiscovery d;
  EXPECT_FALSE(d.running());
  EXPECT_EQ(d.snapshot(), AudioAppList{});
  d.stop();
}

}  // namespace
}  // namespace tavimo::audio_mixer
