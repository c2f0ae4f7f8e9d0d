// The real program's window run on a private Xvfb: the test screenshot switch writes the surface and the
// run ends as a close does (exit 0, settings saved).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/settings/storage.hpp"
#include "media/png_reader.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/component.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace tavimo {
namespace {

struct WindowRunResult {
  int status = -1;
  std::string out;
  std::optional<media::RgbaIcon> shot;
};

// Runs the program with a private HOME and XDG folders and the screenshot switch.
WindowRunResult run_with_screenshot(const testing::Xvfb& server, const test::TempDir& home) {
  std::string h = home.path().string();
  std::string shot = h + "/shot.png";
  auto [status, out] = testing::run_program_output(
      TAVIMO_APP_BINARY, {},
      {"DISPLAY=" + server.display(), "HOME=" + h, "XDG_RUNTIME_DIR=" + h, "XDG_DATA_HOME=" + h + "/data",
       "XDG_CONFIG_HOME=" + h + "/config", "NO_COLOR=1", "PATH=/usr/bin:/bin", "TAVIMO_TEST_SCREENSHOT=" + shot});
  WindowRunResult r{status, out, std::nullopt};
  std::ifstream in(shot, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  if (auto icon = media::decode_icon_png(bytes)) r.shot = std::move(*icon);
  return r;
}

std::array<int, 3> pixel(const media::RgbaIcon& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = img.rgba.data() + (std::size_t{y} * img.width + x) * 4;
  return {p[0], p[1], p[2]};
}

void expect_colour(std::array<int, 3> got, std::array<int, 3> want) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 2) << "channel " << i;
}

TEST(WindowRun, ScreenshotOfTheCentralPanelInBothThemesThenSavedAndExit0) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_program("Xvfb"), "Xvfb");
  auto server = testing::Xvfb::start("1920x1080x24");
  ASSERT_NE(server, nullptr);
  struct Case {
    std::optional<settings::ThemeMode> theme;
    std::array<int, 3> central;
  } cases[] = {{std::nullopt, {0x10, 0x12, 0x14}}, {settings::ThemeMode::Light, {0xF3, 0xF4, 0xF6}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme ? "light" : "default");
    test::TempDir home;
    auto folder = home.path() / "config" / "tavimo-app";
    if (c.theme) {
      std::filesystem::create_directories(folder);
      settings::Settings s;
      s.theme = *c.theme;
      auto storage = settings::FrameworkStorage::open(folder);
      storage.set(settings::kSettingsKey, *settings::write_settings_text(s));
      ASSERT_TRUE(storage.flush());
    }
    auto r = run_with_screenshot(*server, home);
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(r.shot.has_value()) << r.out;
    EXPECT_EQ(r.shot->width, 1280u);
    EXPECT_EQ(r.shot->height, 720u);
    for (auto [x, y] : {std::pair{20u, 20u}, std::pair{640u, 360u}, std::pair{1260u, 700u}}) expect_colour(pixel(*r.shot, x, y), c.central);
    ASSERT_TRUE(std::filesystem::exists(folder / "app.ron"));
    auto stored = settings::preload_settings(folder, settings::real_file_system());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->theme, c.theme.value_or(settings::ThemeMode::Dark));
    EXPECT_EQ(stored->device_id.size(), 32u) << "the settings the App made were saved";
  }
}

}  // namespace
}  // namespace tavimo
