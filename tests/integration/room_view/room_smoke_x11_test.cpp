// The real program joins a room of the test room server through an invitation link on a private Xvfb and
// saves a screenshot of its room view; solid areas of the screenshot are probed.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/settings/storage.hpp"
#include "media/png_reader.hpp"
#include "testing/room_server/room_server.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/component.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace tavimo {
namespace {

std::array<int, 3> room_smoke_pixel(const media::RgbaIcon& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = img.rgba.data() + (std::size_t{y} * img.width + x) * 4;
  return {p[0], p[1], p[2]};
}

void room_smoke_expect(const media::RgbaIcon& img, std::uint32_t x, std::uint32_t y, std::array<int, 3> want,
                       const char* area) {
  const auto got = room_smoke_pixel(img, x, y);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 2) << area << " at " << x << "," << y << " channel " << i;
}

TEST(RoomSmoke, JoinsThroughALinkAndShowsTheRoomView) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_program("Xvfb"), "Xvfb");
  auto server = testing::Xvfb::start("1920x1080x24");
  ASSERT_NE(server, nullptr);
  auto rooms = room_server::RoomServer::start({});
  ASSERT_TRUE(rooms.has_value()) << rooms.error();
  const std::string url = (*rooms)->url();

  test::TempDir home;
  const std::string h = home.path().string();
  // The link's server is the stored one, so the program joins without asking.
  const auto folder = home.path() / "config" / "tavimo-app";
  std::filesystem::create_directories(folder);
  settings::Settings s;
  s.url = url;
  s.nickname = "Fumaça";
  auto storage = settings::FrameworkStorage::open(folder);
  storage.set(settings::kSettingsKey, *settings::write_settings_text(s));
  ASSERT_TRUE(storage.flush());

  const std::string shot = h + "/shot.png";
  std::vector<std::string> env{"DISPLAY=" + server->display(), "HOME=" + h, "XDG_RUNTIME_DIR=" + h,
                               "XDG_DATA_HOME=" + h + "/data", "XDG_CONFIG_HOME=" + h + "/config", "NO_COLOR=1",
                               "PATH=/usr/bin:/bin", "TAVIMO_TEST_SCREENSHOT=" + shot,
                               "TAVIMO_TEST_SCREENSHOT_IN_ROOM=1"};
  for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  auto [status, out] = testing::run_program_output(TAVIMO_APP_BINARY, {"tavimo://join?server=" + url + "&room=fumaca"}, env);
  EXPECT_EQ(status, 0) << out;
  std::ifstream in(shot, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto img = media::decode_icon_png(bytes);
  ASSERT_TRUE(img.has_value()) << out;
  ASSERT_EQ(img->width, 1280u);
  ASSERT_EQ(img->height, 720u);
  // A copy to look at.
  if (const char* keep = std::getenv("TAVIMO_ROOM_SMOKE_KEEP"))
    std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
  // The stage's background, right of the side panel and above the bottom dock.
  room_smoke_expect(*img, 1250, 30, {0x10, 0x12, 0x14}, "stage");
  room_smoke_expect(*img, 400, 560, {0x10, 0x12, 0x14}, "stage");
  // The participants side panel's header band.
  room_smoke_expect(*img, 220, 30, {0x22, 0x25, 0x2A}, "sidebar header");
  room_smoke_expect(*img, 110, 52, {0x22, 0x25, 0x2A}, "sidebar header");
}

}  // namespace
}  // namespace tavimo
