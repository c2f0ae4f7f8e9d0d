/*
 * Checks the rules behind the preference controls by calling them directly, with no frames drawn.
 * The idle limit, the 120 FPS rule and the monitor choice are plain functions tested on values
 * alone. The clip folder needs a TestApp, because it is worked out from the app's settings
 * together with its default-folder worker.
 */
#include "app/ui/transmit/pref_controls.hpp"

#include <gtest/gtest.h>

#include "tests/app/ui/support/test_app.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::ui::transmit;

TEST(PrefControls, IdleLimitChoices) {
  EXPECT_EQ(idle_minutes_change(10, 10), std::nullopt);  // "10 min" over a stored 10 sends nothing
  ASSERT_TRUE(idle_minutes_change(10, 0).has_value());
  EXPECT_EQ(idle_minutes_change(10, 0)->seconds, 0u);  // "Nunca": no limit
  // Minutes become seconds in the command: 30 × 60 = 1800. The first argument is the stored value
  // and the second the chosen one.
  EXPECT_EQ(idle_minutes_change(15, 30)->seconds, 1800u);
  EXPECT_EQ(idle_minutes_label(0), "Nunca");
  EXPECT_EQ(idle_minutes_label(15), "15 min");  // a stored value outside the list, nothing selected
  for (std::uint32_t choice : kIdleMinuteChoices) EXPECT_FALSE(idle_choice_selected(choice, 15));
  EXPECT_TRUE(idle_choice_selected(10, kDefaultIdleMinutes));
}

TEST(PrefControls, TurningOff120FpsLowersOnlyASharePreset) {
  struct Case {
    settings::TransmitMode mode;
    std::uint32_t fps;
    std::uint32_t after;
  };
  // A share above 60 comes down to 60, so 90 and 120 both end there. 60 and 30 are not raised or
  // lowered, and remote control keeps 90.
  for (const Case& c : {Case{settings::TransmitMode::Share, 90, 60}, Case{settings::TransmitMode::Share, 120, 60},
                        Case{settings::TransmitMode::Share, 60, 60}, Case{settings::TransmitMode::Share, 30, 30},
                        Case{settings::TransmitMode::RemoteControl, 90, 90}}) {
    settings::Preset p;
    p.mode = c.mode;
    p.fps = c.fps;
    lower_fps_after_120_off(p);
    EXPECT_EQ(p.fps, c.after) << c.fps;
  }
}

TEST(PrefControls, MonitorLabelsAndSelection) {
  // The "%s" in the name must reach the label unchanged, which shows that names are not used as
  // format strings.
  const capture::MonitorRow main{"DP-1", "Dell %s", 0, 0, 2560, 1440, true};
  const capture::MonitorRow side{"HDMI-1", "LG", 2560, 0, 1920, 1080, false};
  EXPECT_EQ(monitor_choice_label(0, main), "1: Dell %s (2560×1440) · principal");
  EXPECT_EQ(monitor_choice_label(1, side), "2: LG (1920×1080)");
  EXPECT_EQ(fullscreen_monitor_label({settings::FullscreenMonitor::Primary{}}), "Monitor principal");
  EXPECT_EQ(fullscreen_monitor_label({settings::FullscreenMonitor::Window{}}), "Onde a janela está");
  const settings::FullscreenMonitor chosen = monitor_choice(side);
  EXPECT_EQ(fullscreen_monitor_label(chosen), "LG (1920×1080)");
  EXPECT_TRUE(monitor_choice_selected(chosen, side));
  EXPECT_FALSE(monitor_choice_selected(chosen, main));
  // A stored choice matches a row only while both device and size agree. Here 1080 becomes 1200 on
  // the same device, and below the size stays but the device changes; neither matches.
  capture::MonitorRow resized = side;
  resized.height = 1200;
  EXPECT_FALSE(monitor_choice_selected(chosen, resized));
  capture::MonitorRow moved = side;
  moved.device = "HDMI-2";
  EXPECT_FALSE(monitor_choice_selected(chosen, moved));
}

TEST(PrefControls, BlankClipFolderIsTheDefault) {
  test::TestApp t;
  const std::filesystem::path fallback = "/home/u/Vídeos/tavimo";
  t->workers.default_clip_dir = [fallback] { return fallback; };
  // Each call stores a new text and asks the same app again, so the folder has to follow the
  // current setting and not an earlier answer.
  const auto folder_of = [&](const char* text) {
    t->user_settings.clip_dir = text;
    return t->clip_folder();
  };
  EXPECT_EQ(folder_of(""), fallback);
  EXPECT_EQ(folder_of(" \t "), fallback);
  EXPECT_EQ(folder_of("  /tmp/clipes  "), std::filesystem::path("/tmp/clipes"));
}

}  // namespace
