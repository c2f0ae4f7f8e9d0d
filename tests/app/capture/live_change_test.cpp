/*
 * Checks whether a new list of profiles and levels still fits the negotiated one, and which size a
 * capture target's source has. The first is a table of list pairs, the second asks a fake display,
 * so no real screen, window or camera is needed.
 */
#include "app/capture/live_change.hpp"

#include <gtest/gtest.h>

#include "tests/app/capture/fake_display.hpp"

namespace tavimo::capture {
namespace {

TEST(ProfilesCompatible, SameProfileAndALevelNotAboveTheNegotiatedOne) {
  using P = std::vector<PayloaderProfile>;
  const P high41{{"high", "4.1"}};
  struct Case {
    const char* name;
    P initial;
    P next;
    bool compatible;
  };
  // Levels compare as numbers, so "4.0" fits "4", and a level that is no number is refused. An
  // empty initial list accepts the next one; otherwise the lengths must match and one layer that
  // is too high refuses the whole list.
  const Case cases[] = {
      {"lower level", high41, {{"high", "4"}}, true},
      {"higher level", {{"high", "4"}}, high41, false},
      {"same texts", high41, high41, true},
      {"changed profile", high41, {{"main", "4.1"}}, false},
      {"empty initial", {}, {{"main", "5"}, {"main", "5"}}, true},
      {"non-numeric level", high41, {{"high", "x"}}, false},
      {"numeric forms", {{"high", "4.0"}}, {{"high", "4"}}, true},
      {"missing levels on both", {{"high", ""}}, {{"high", ""}}, true},
      {"a level lost", high41, {{"high", ""}}, false},
      {"other length", high41, {{"high", "4.1"}, {"high", "4.1"}}, false},
      {"second layer higher", {{"high", "4.1"}, {"high", "3"}}, {{"high", "4.1"}, {"high", "3.1"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(profiles_compatible(c.initial, c.next), c.compatible) << c.name;
}

TEST(TargetSourceSize, MonitorWindowAndCamera) {
  testing::FakeDisplay d;
  d.window_list = {testing::window(1, "Jogo", "jogo", 0)};
  session::MonitorTarget monitor{"DP-1", 0, 2560, 1440, 0, 0};
  session::WindowTarget open{"Jogo", "jogo", 1, 0};
  // Id 9 is not in the display's window list, so no size can be given.
  session::WindowTarget gone{"Fechada", "x", 9, 0};
  session::CameraTarget camera;
  camera.device.mode = {1280, 720, 30, false};
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(target_source_size(monitor, d), (Size{{2560, 1440}}));
  // The target itself holds no size, so 800 x 600 has to come from the display.
  EXPECT_EQ(target_source_size(open, d), (Size{{800, 600}}));
  EXPECT_EQ(target_source_size(gone, d), std::nullopt);
  EXPECT_EQ(target_source_size(camera, d), (Size{{1280, 720}}));
}

}  // namespace
}  // namespace tavimo::capture
