/*
 * Checks the theme's colours and how they are applied. The palette tests look up design codes in
 * the dark and light palettes and compare stored bytes; the last test applies a theme to a
 * headless runner and reads the colours inside a frame, where ImGui's active style can be seen.
 * Its steps build on each other, since one context goes from dark to light and then to following
 * the system.
 */
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>

#include "app/theme/palette.hpp"
#include "app/theme/theme.hpp"
#include "app/ui/toolkit/frame_runner.hpp"

namespace tavimo::theme {
namespace {

// Several codes may share one result: 0x2563EB and 0x4D8EFF both become 0x4263D7 in the dark theme
// and 0x3157C6 in the light one.
struct CodeCase {
  std::uint32_t code;
  std::uint32_t dark;
  std::uint32_t light;
};

// Every design code against the table's two columns.
constexpr CodeCase kPaletteCases[] = {
    {0x141822, 0x191B1F, 0xFFFFFF}, {0x181C23, 0x191B1F, 0xFFFFFF}, {0x181D28, 0x22252A, 0xF9FAFB},
    {0x1C2027, 0x22252A, 0xF9FAFB}, {0x1E293B, 0x2B2F35, 0xE8EBF0}, {0x222C3F, 0x2B2F35, 0xE8EBF0},
    {0x262A32, 0x2B2F35, 0xE8EBF0}, {0x0A0E15, 0x15171B, 0xFFFFFF}, {0x252B3B, 0x30343B, 0xDDE1E7},
    {0x2A303C, 0x30343B, 0xDDE1E7}, {0x31353D, 0x30343B, 0xDDE1E7}, {0x334155, 0x30343B, 0xDDE1E7},
    {0xCBD5E1, 0xECEEF2, 0x1B2028}, {0xDFE2ED, 0xECEEF2, 0x1B2028}, {0xE2E8F0, 0xECEEF2, 0x1B2028},
    {0x8C909F, 0xA6ADB8, 0x5C6572}, {0x94A3B8, 0xA6ADB8, 0x5C6572}, {0xC2C6D6, 0xA6ADB8, 0x5C6572},
    {0x475569, 0x737C89, 0x7F8793}, {0x5C606F, 0x737C89, 0x7F8793}, {0x64748B, 0x737C89, 0x7F8793},
    {0x00285D, 0xFFFFFF, 0xFFFFFF}, {0x002E6A, 0xFFFFFF, 0xFFFFFF}, {0x93C5FD, 0x9BAFF4, 0x3157C6},
    {0x2563EB, 0x4263D7, 0x3157C6}, {0x4D8EFF, 0x4263D7, 0x3157C6}, {0xADC6FF, 0x4263D7, 0x3157C6},
    {0x193360, 0x25314A, 0xE9EEF9}, {0x1C2B40, 0x25314A, 0xE9EEF9}, {0x1C3354, 0x25314A, 0xE9EEF9},
    {0x294775, 0x25314A, 0xE9EEF9}, {0x9B353D, 0xC84F5A, 0xB53F4B}, {0xDC2626, 0xC84F5A, 0xB53F4B},
    {0x2A1C26, 0x3B252B, 0xF9E8EA}, {0x49222C, 0x49222C, 0xE3B4B9}, {0xF87171, 0xF87171, 0xB53F4B},
    {0x164C3B, 0x20352F, 0xE4F2EB}, {0x172E2E, 0x20352F, 0xE4F2EB}, {0x19413B, 0x20352F, 0xE4F2EB},
    {0x203C35, 0x20352F, 0xE4F2EB}, {0x34D399, 0x73C5A6, 0x216E53}, {0x4EDEA3, 0x73C5A6, 0x216E53},
    {0xB45309, 0xD7B779, 0x825C20}, {0xD97706, 0xD7B779, 0x825C20}, {0xFBBF24, 0xD7B779, 0x825C20},
    {0xFFB3AD, 0xD65B66, 0xB53F4B},
};

TEST(Palette, EveryDesignCodeMapsOntoBothThemes) {
  // Makes a design code added without a row here fail, instead of going untested.
  ASSERT_EQ(std::size(kPaletteCases), design_codes().size());
  for (const auto& c : kPaletteCases) {
    EXPECT_EQ(palette_color(Palette::dark(), c.code), Color32::rgb(c.dark)) << std::hex << c.code;
    EXPECT_EQ(palette_color(Palette::light(), c.code), Color32::rgb(c.light)) << std::hex << c.code;
  }
  // Codes outside the table come back unchanged in both themes, black and white included.
  for (std::uint32_t other : {0x123456u, 0x000000u, 0xFFFFFFu}) {
    EXPECT_EQ(palette_color(Palette::dark(), other), Color32::rgb(other));
    EXPECT_EQ(palette_color(Palette::light(), other), Color32::rgb(other));
  }
}

TEST(Palette, StoredColoursAreByteExact) {
  // Dark then light, 30 colours each as r, g, b, a.
  const std::uint8_t dark_head[] = {0x10, 0x12, 0x14, 0xFF, 0x19, 0x1B, 0x1F, 0xFF};
  const std::uint8_t light_tail[] = {0x98, 0x34, 0x3E, 0xFF, 0x0D, 0x0F, 0x12, 0xFF};
  EXPECT_EQ(std::memcmp(&Palette::dark(), dark_head, sizeof dark_head), 0);
  // Skips 28 colours of 4 bytes, 112 in all, to reach the last two of the 30. The comparison
  // depends on the order of the palette's members, so moving or inserting one breaks it; black has
  // to stay last.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const std::uint8_t*>(&Palette::light()) + 28 * 4, light_tail, sizeof light_tail), 0);
  EXPECT_EQ(Palette::dark().stroke_accent, Color32::rgb(0x4263D7));
  EXPECT_EQ(Palette::light().violet, Color32::rgb(0x70508E));
  EXPECT_EQ(Palette::dark().green_text, Color32::rgb(0x73C5A6));
  EXPECT_EQ(Palette::light().black, Color32::rgb(0x0D0F12));
}

TEST(Palette, ApplyThemeTwiceGivesTheSameStylesAndSwitchesWithThePreference) {
  core::ManualClock clock;
  ui::HeadlessRunner runner(clock);
  auto& ctx = runner.ui();
  apply_theme(ctx, settings::ThemeMode::Dark);
  // Taken by value, so the second apply_theme cannot change them. A theme that scaled or added to
  // the current style instead of setting it would differ after the second call.
  ImGuiStyle dark = ctx.theme_style(ui::Theme::Dark), light = ctx.theme_style(ui::Theme::Light);
  apply_theme(ctx, settings::ThemeMode::Dark);
  EXPECT_EQ(std::memcmp(&dark, &ctx.theme_style(ui::Theme::Dark), sizeof dark), 0);
  EXPECT_EQ(std::memcmp(&light, &ctx.theme_style(ui::Theme::Light), sizeof light), 0);
  EXPECT_EQ(dark.ItemSpacing.x, 8);
  EXPECT_EQ(dark.FramePadding.x, 12);
  EXPECT_EQ(dark.WindowRounding, 12);

  runner.frame([](ui::UiContext& c) {
    EXPECT_EQ(palette_color_for(c, 0x2563EB), Color32::rgb(0x4263D7));
    // The colour is read through ImGui to prove that the style reached the frame, not just the
    // palette lookup.
    EXPECT_EQ(ImGui::GetColorU32(ImGuiCol_WindowBg), Color32::rgb(0x22252A).packed());
  });
  apply_theme(ctx, settings::ThemeMode::Light);
  runner.frame([](ui::UiContext& c) {
    EXPECT_EQ(palette_color_for(c, 0x2563EB), Color32::rgb(0x3157C6));
    EXPECT_EQ(ImGui::GetColorU32(ImGuiCol_WindowBg), Color32::rgb(0xF9FAFB).packed());
    EXPECT_EQ(theme_extras(c).hyperlink, Color32::rgb(0x3157C6));
  });

  // System follows the desktop from the next frame, without another apply_theme.
  apply_theme(ctx, settings::ThemeMode::System);
  // Dark is the result as long as no system theme has been set in this test.
  runner.frame([](ui::UiContext& c) { EXPECT_EQ(c.theme(), ui::Theme::Dark); });
  ctx.set_system_theme(ui::Theme::Light);
  // The change must schedule a frame by itself, or an idle window would keep the old colours until
  // something else woke it.
  EXPECT_TRUE(ctx.repaint_signal()->deadline().has_value());
  runner.frame([](ui::UiContext& c) {
    EXPECT_EQ(c.theme(), ui::Theme::Light);
    EXPECT_EQ(ImGui::GetColorU32(ImGuiCol_Text), Color32::rgb(0x1B2028).packed());
  });
}

}  // namespace
}  // namespace tavimo::theme
