/*
 * Builds a complete ImGui style for each theme from a table of colour codes and hands both to the
 * UI context together with the theme preference. Each style starts from ImGui's own defaults, is
 * recoloured from its table and then gets the shared radii and spacing. The same tables also feed
 * the two sets of extras, created once and picked by the context's current theme at each call.
 */
#include "app/theme/theme.hpp"

#include <imgui.h>

#include "app/theme/palette.hpp"
#include "app/ui/toolkit/context.hpp"

namespace tavimo::theme {

namespace {

// Scales byte channels to ImGui's 0 to 1 floats: 0x4263D7 becomes about (0.259, 0.388, 0.843) with
// alpha 1.
ImVec4 v4(std::uint32_t code) {
  Color32 c = Color32::rgb(code);
  return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f);
}

struct WidgetState {
  std::uint32_t bg_stroke;
  std::uint32_t fg_stroke;
  std::uint32_t fill;
};

// The two tables below are filled by position, so this order and that of WidgetState (outline,
// foreground, fill) decide what each number means.
struct VisualCodes {
  std::uint32_t text, text_weak;
  WidgetState noninteractive, inactive, hovered, active, open;
  std::uint32_t window_stroke, window_fill, selection_stroke, selection_fill, hyperlink, faint_bg, extreme_bg,
      panel_fill;
};

// The 0 in the fifth state is the foreground of `open`; visuals takes only the fill from that
// state, so no black is drawn.
constexpr VisualCodes kDarkCodes{0xECEEF2, 0xA6ADB8,
                                 {0x30343B, 0xA6ADB8, 0x191B1F}, {0x535C69, 0xECEEF2, 0x22252A},
                                 {0x535C69, 0xECEEF2, 0x2B2F35}, {0x4263D7, 0xECEEF2, 0x25314A},
                                 {0x535C69, 0, 0x2B2F35},
                                 0x30343B, 0x22252A, 0x4263D7, 0x25314A, 0x9BAFF4, 0x2B2F35, 0x15171B, 0x191B1F};
constexpr VisualCodes kLightCodes{0x1B2028, 0x5C6572,
                                  {0xDDE1E7, 0x5C6572, 0xFFFFFF}, {0xA6AFBC, 0x1B2028, 0xF9FAFB},
                                  {0xA6AFBC, 0x1B2028, 0xE8EBF0}, {0x3157C6, 0x1B2028, 0xE9EEF9},
                                  {0xA6AFBC, 0, 0xE8EBF0},
                                  0xDDE1E7, 0xF9FAFB, 0x3157C6, 0xE9EEF9, 0x3157C6, 0xE8EBF0, 0xFFFFFF, 0xFFFFFF};

// The interaction size and menu margin are not set here and keep the header's defaults in both
// themes.
ThemeExtras extras_of(const VisualCodes& v) {
  ThemeExtras e;
  e.hyperlink = Color32::rgb(v.hyperlink);
  e.faint_bg = Color32::rgb(v.faint_bg);
  e.extreme_bg = Color32::rgb(v.extreme_bg);
  e.panel_fill = Color32::rgb(v.panel_fill);
  e.selection_stroke = Color32::rgb(v.selection_stroke);
  return e;
}

const ThemeExtras kDarkExtras = extras_of(kDarkCodes);
const ThemeExtras kLightExtras = extras_of(kLightCodes);

// ImGui's colours for one theme's visuals, over its default style of that theme.
ImGuiStyle visuals(const VisualCodes& v, bool dark) {
  // Colours not assigned below, such as those of tabs and title bars, stay at ImGui's defaults, so
  // `dark` must match the table passed in `v`.
  ImGuiStyle style;
  if (dark) ImGui::StyleColorsDark(&style);
  else ImGui::StyleColorsLight(&style);
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = v4(v.text);
  c[ImGuiCol_TextDisabled] = v4(v.text_weak);
  // Frames and buttons: inactive, hovered and active fills; the non-interactive fill for children.
  c[ImGuiCol_Button] = c[ImGuiCol_FrameBg] = v4(v.inactive.fill);
  c[ImGuiCol_ButtonHovered] = c[ImGuiCol_FrameBgHovered] = c[ImGuiCol_HeaderHovered] = v4(v.hovered.fill);
  c[ImGuiCol_ButtonActive] = c[ImGuiCol_FrameBgActive] = c[ImGuiCol_HeaderActive] = v4(v.active.fill);
  // In both tables the open fill equals the hovered one, so a selected header keeps its shade
  // under the pointer.
  c[ImGuiCol_Header] = v4(v.open.fill);
  c[ImGuiCol_ChildBg] = v4(v.noninteractive.fill);
  c[ImGuiCol_Separator] = v4(v.noninteractive.bg_stroke);
  c[ImGuiCol_SeparatorHovered] = v4(v.hovered.bg_stroke);
  c[ImGuiCol_SeparatorActive] = v4(v.active.bg_stroke);
  c[ImGuiCol_Border] = v4(v.window_stroke);
  c[ImGuiCol_WindowBg] = c[ImGuiCol_PopupBg] = v4(v.window_fill);
  c[ImGuiCol_TextSelectedBg] = v4(v.selection_fill);
  c[ImGuiCol_NavHighlight] = v4(v.selection_stroke);
  // Marks and grabs are drawn on top of a frame's fill, so they take the foreground colour; a grab
  // being dragged changes to the selection stroke.
  c[ImGuiCol_CheckMark] = c[ImGuiCol_SliderGrab] = v4(v.active.fg_stroke);
  c[ImGuiCol_SliderGrabActive] = v4(v.selection_stroke);
  c[ImGuiCol_TableRowBgAlt] = v4(v.faint_bg);
  c[ImGuiCol_ScrollbarBg] = v4(v.extreme_bg);
  c[ImGuiCol_ScrollbarGrab] = v4(v.inactive.bg_stroke);
  c[ImGuiCol_ScrollbarGrabHovered] = v4(v.hovered.bg_stroke);
  c[ImGuiCol_ScrollbarGrabActive] = v4(v.active.bg_stroke);
  style.FrameBorderSize = 1;
  style.WindowBorderSize = 1;
  style.PopupBorderSize = 1;
  style.FrameRounding = style.GrabRounding = style.TabRounding = style.PopupRounding = style.ScrollbarRounding = 8;
  style.WindowRounding = 12;
  style.ChildRounding = 8;
  apply_spacing(style);
  return style;
}

}  // namespace

// Writes these four fields only, leaving colours and radii alone. A vertical frame padding of 6
// makes a one-line button 12 pixels taller than its font size.
void apply_spacing(ImGuiStyle& style) {
  style.ItemSpacing = ImVec2(8, 8);
  style.FramePadding = ImVec2(12, 6);
  style.WindowPadding = ImVec2(24, 24);
  style.IndentSpacing = 16;
}

void apply_theme(ui::UiContext& ctx, settings::ThemeMode mode) {
  switch (mode) {
    case settings::ThemeMode::Dark: ctx.set_theme_preference(ui::ThemePreference::Dark); break;
    case settings::ThemeMode::Light: ctx.set_theme_preference(ui::ThemePreference::Light); break;
    case settings::ThemeMode::System: ctx.set_theme_preference(ui::ThemePreference::System); break;
  }
  // Both styles are installed whatever the mode, because under System the theme can change later
  // without another call here.
  ctx.set_theme_styles(visuals(kDarkCodes, true), visuals(kLightCodes, false));
}

const ThemeExtras& theme_extras(const ui::UiContext& ctx) {
  return ctx.theme() == ui::Theme::Dark ? kDarkExtras : kLightExtras;
}

}  // namespace tavimo::theme
