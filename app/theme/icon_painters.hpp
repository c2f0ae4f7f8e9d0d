#pragma once
// The panels' icon painters over the generated bitmaps: each uploads an icon once per window as a texture
// kept in UI memory under (prefix, name, white flag) and paints it into a rectangle with full UV. A white
// flag turns the picture into a white silhouette that the tint colours; an unknown name paints nothing.
#include <optional>
#include <string_view>

#include "app/theme/icon_bitmaps.hpp"
#include "app/ui/toolkit/geometry.hpp"
#include "app/ui/toolkit/id.hpp"

namespace tavimo::ui {
class UiContext;
}

namespace tavimo::theme {

// The statistics sheet's icons; only "download" is a silhouette, and only it takes `tint`.
void stats_icon(ui::UiContext& ctx, std::string_view name, const ui::Rect& rect, ui::Color32 tint);
// The watch view's icons, as stored.
void preview_icon(ui::UiContext& ctx, std::string_view name, const ui::Rect& rect);
// The transmit UI's icons: a silhouette in the tint (white without one) when a tint is given or the name
// is "share" or "start", else as stored.
void transmit_icon(ui::UiContext& ctx, std::string_view name, const ui::Rect& rect,
                   std::optional<ui::Color32> tint = std::nullopt);
// The mixer's icons, as stored.
void mixer_glyph(ui::UiContext& ctx, std::string_view name, const ui::Rect& rect);
// The participants sidebar's icons, untinted.
void paint_sidebar_icon(ui::UiContext& ctx, std::string_view name, const ui::Rect& rect);

// The scheme under the four: the icon's memory Id, and painting one bitmap with a tint.
ui::Id icon_id(std::string_view prefix, std::string_view name, bool white);
void paint_icon(ui::UiContext& ctx, std::string_view prefix, const IconBitmap& icon, bool white,
                const ui::Rect& rect, ui::Color32 tint);

}  // namespace tavimo::theme
