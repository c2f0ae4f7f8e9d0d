/*
 * Draws named icons from the generated bitmap tables into the current ImGui window. Each painter
 * looks its name up in its own set, picks original colours or a white silhouette, and passes the
 * bitmap to paint_icon. That function uploads the texture on first use, keeps the handle in the
 * context's memory and reuses it afterwards.
 */
#include "app/theme/icon_painters.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/textures.hpp"

namespace tavimo::theme {

namespace {
// The tint multiplies the texture, so opaque white leaves the stored colours unchanged.
constexpr ui::Color32 kIconUntinted{255, 255, 255, 255};
}  // namespace

const IconBitmap* find_icon(IconSet set, std::string_view name) {
  for (const auto& icon : icon_bitmaps(set))
    if (icon.name == name) return &icon;
  return nullptr;
}

// The white flag is part of the Id because the silhouette and the coloured picture are different
// textures of one icon.
ui::Id icon_id(std::string_view prefix, std::string_view name, bool white) {
  return ui::Id(prefix).with(name).with(white);
}

void paint_icon(ui::UiContext& ctx, std::string_view prefix, const IconBitmap& icon, bool white,
                const ui::Rect& rect, ui::Color32 tint) {
  ui::Id id = icon_id(prefix, icon.name, white);
  auto* handle = ctx.memory().get_mut<ui::TextureHandle>(id);
  if (!handle) {
    ui::ImageRgba image{icon.size, icon.size, std::vector<std::uint8_t>(icon.bytes().begin(), icon.bytes().end())};
    if (white) {
      // Only the three colour bytes of each pixel are overwritten. The alpha byte stays and
      // carries the shape, so the tint alone sets the colour.
      for (std::size_t i = 0; i < image.pixels.size(); i += 4) std::fill_n(&image.pixels[i], 3, std::uint8_t{255});
    }
    ui::TextureOptions options;  // linear both ways, clamp to edge, no mipmaps
    ctx.memory().set(id, ctx.textures().load(std::string(icon.name), std::move(image), options));
    // The lookup above gave null, so the pointer is taken again from the handle now stored.
    handle = ctx.memory().get_mut<ui::TextureHandle>(id);
  }
  // A handle that tests false draws nothing. It stays in memory, so the load is not repeated on
  // later calls.
  if (!*handle) return;
  ImGui::GetWindowDrawList()->AddImage(handle->id().to_imgui(), ImVec2(rect.min.x, rect.min.y),
                                       ImVec2(rect.max.x, rect.max.y), ImVec2(0, 0), ImVec2(1, 1), tint.packed());
}

void stats_icon(ui::UiContext& ctx, std::string_view name, const ui::Rect& rect, ui::Color32 tint) {
  const IconBitmap* icon = find_icon(IconSet::Stats, name);
  if (!icon) return;
  bool mask = icon->name == "download";
  paint_icon(ctx, "stats-icon", *icon, mask, rect, mask ? tint : kIconUntinted);
}

void preview_icon(ui::UiContext& ctx, std::string_view name, const ui::Rect& rect) {
  if (const IconBitmap* icon = find_icon(IconSet::Preview, name)) paint_icon(ctx, "preview-icon", *icon, false, rect, kIconUntinted);
}

void transmit_icon(ui::UiContext& ctx, std::string_view name, const ui::Rect& rect, std::optional<ui::Color32> tint) {
  const IconBitmap* icon = find_icon(IconSet::Transmit, name);
  if (!icon) return;
  // An icon such as "stats", drawn both with and without a tint, takes two textures.
  bool white = tint.has_value() || icon->name == "share" || icon->name == "start";
  paint_icon(ctx, "transmit-icon", *icon, white, rect, tint.value_or(kIconUntinted));
}

void mixer_glyph(ui::UiContext& ctx, std::string_view name, const ui::Rect& rect) {
  if (const IconBitmap* icon = find_icon(IconSet::Mixer, name)) paint_icon(ctx, "mixer-glyph", *icon, false, rect, kIconUntinted);
}

void paint_sidebar_icon(ui::UiContext& ctx, std::string_view name, const ui::Rect& rect) {
  if (const IconBitmap* icon = find_icon(IconSet::Sidebar, name)) paint_icon(ctx, "sidebar-icon", *icon, false, rect, kIconUntinted);
}

}  // namespace tavimo::theme
