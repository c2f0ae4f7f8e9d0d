#pragma once
// The shell's layers over the screens: the preferences modal over its scrim, the in-window toasts and
// the frame of the OBS/WHIP panel.
#include <functional>
#include <string_view>
#include <vector>

#include "app/ui/app.hpp"
#include "app/ui/toolkit/geometry.hpp"

namespace tavimo::theme {
struct Palette;
}

namespace tavimo::app {

// The content size minus (32, 48), within 320 × 240 .. 920 × 680.
ui::Vec2 prefs_window_size(ui::Vec2 content);

// Dims `area` and takes every click on it, so nothing below reacts.
void draw_scrim(const ui::Rect& area, ui::UiContext& ctx, const theme::Palette& palette);

// A modal window at `rect` (panel fill, stroke, rounded) with its title and a close button, then
// `content`; false when the close button was clicked.
bool draw_modal_window(ui::UiContext& ctx, std::string_view id, std::string_view title, const ui::Rect& rect,
                       const std::function<void()>& content);

// The preferences window ("Preferências") over the scrim while the preferences are open; closing it
// resets their section and focused item.
void draw_modal_layer(App& app, ui::UiContext& ctx);
// Closes the preferences (also Escape and hiding to the tray).
void close_preferences(App& app);

// The accent colour of a notice kind: Info blue, Success green, Warning amber, Error rose.
ui::Color32 notice_accent(const theme::Palette& palette, NoticeKind kind);

// The notices, each in its own frame, inside the current area; the accent bars' rectangles, in order.
std::vector<ui::Rect> draw_toasts(ui::UiContext& ctx, const std::vector<Notice>& notices);

// The frame around the OBS/WHIP panel's content.
void obs_whip_panel_frame(ui::UiContext& ctx, const std::function<void()>& content);

}  // namespace tavimo::app
