/*
 * Builds ImGui fonts on demand and hands them out by family and point size. A FontCache in the
 * context's memory ties the steps together: font_for looks in it and queues what is missing, and a
 * hook that install_fonts registers bakes the queue before the next frame. Until then callers draw
 * with ImGui's current font. install_fonts has to run first, since without the cache font_for can
 * queue nothing.
 */
#include "app/theme/fonts.hpp"

#include <imgui.h>
#include <imgui_freetype.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "app/ui/toolkit/context.hpp"

namespace tavimo::theme {

namespace {


struct FontCache {
  // These entries are views, so the names and font bytes behind them must live as long as the
  // cache.
  std::vector<FontData> system;
  // Keyed by size in points, while the font itself is rasterised in pixels.
  std::map<std::pair<FontFamily, int>, ImFont*> baked;
  std::set<std::pair<FontFamily, int>> wanted;
  bool installed = false;
};

const ui::Id kFontCacheId("theme-font-cache");

// Built-in faces are searched first, so a system font with the same key is shadowed by the
// built-in one.
const FontData* find_font(const FontCache& cache, std::string_view key) {
  for (const auto& f : builtin_fonts()) {
    if (f.key == key) return &f;
  }
  for (const auto& f : cache.system) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

// Adds the family's faces to the atlas as one merged font. The first face found becomes the base
// and later ones supply only glyphs still lacking, so key order decides which face draws a
// character. Returns null when no key resolves.
ImFont* bake(ImFontAtlas& atlas, const FontCache& cache, FontFamily family, int pixels, float pixels_per_point) {
  ImFont* font = nullptr;
  bool first = true;
  std::vector<std::string> keys = family_keys(family);
  for (const auto& f : cache.system) keys.emplace_back(f.key);
  for (const auto& key : keys) {
    const FontData* data = find_font(cache, key);
    if (!data) continue;
    ImFontConfig cfg;
    // The bytes belong to the program or to the system font list, so the atlas must not free them.
    cfg.FontDataOwnedByAtlas = false;
    cfg.MergeMode = !first;
    cfg.FontNo = data->face_index;
    std::snprintf(cfg.Name, sizeof cfg.Name, "%.*s %dpx", static_cast<int>(key.size()), key.data(), pixels);
    ImFont* added = atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(data->bytes.data()),
                                               static_cast<int>(data->bytes.size()), static_cast<float>(pixels),
                                               &cfg, glyph_ranges());
    if (first) font = added;
    first = false;
  }
  // For example, 14 points at 1.5 pixels per point is baked at 21 pixels and scaled by 1/1.5,
  // which lays out as 14 points again.
  if (font) font->Scale = 1.0f / pixels_per_point;  // baked in pixels, drawn in points
  return font;
}

}  // namespace

// ImGui keeps this pointer until the atlas is built, so the list is static. It holds inclusive
// first and last pairs closed by a zero.
const std::uint16_t* glyph_ranges() {
  static const std::vector<ImWchar> ranges = [] {
    // Until the UI's own text headers exist, the punctuation, arrows and shapes they will use.
    std::vector<ImWchar> r = {0x0020, 0x017F, 0x2000, 0x206F, 0x2190, 0x21FF, 0x25A0, 0x25FF};
    // Points inside the fixed ranges are skipped; another one, say 0x2713, goes in twice as a
    // range of one.
    for (std::uint16_t cp : gathered_code_points()) {
      if (cp <= 0x017F || (cp >= 0x2000 && cp <= 0x206F) || (cp >= 0x2190 && cp <= 0x21FF) ||
          (cp >= 0x25A0 && cp <= 0x25FF)) {
        continue;
      }
      r.push_back(cp);
      r.push_back(cp);
    }
    r.push_back(0);
    return r;
  }();
  return ranges.data();
}

std::vector<std::string> family_keys(FontFamily family) {
  std::string proportional(kDefaultProportionalKey), monospace(kDefaultMonospaceKey);
  switch (family) {
    case FontFamily::Proportional: return {"Inter", proportional};
    case FontFamily::Monospace: return {"JetBrains Mono", monospace};
    case FontFamily::InterSemiBold: return {"Inter Semi Bold", "Inter", "NotoEmoji-Regular", "emoji-icon-font"};
    case FontFamily::JetBrainsMonoMedium:
      return {"JetBrains Mono Medium", "JetBrains Mono", "NotoEmoji-Regular", "emoji-icon-font"};
    case FontFamily::SidebarInterBold: return {"Sidebar Inter Bold", "Inter"};
    case FontFamily::SidebarMonoBold: return {"Sidebar Mono Bold", "Inter"};
  }
  return {};
}

void install_fonts(ui::UiContext& ctx) { install_fonts(ctx, platform::SystemFonts::get()); }

void install_fonts(ui::UiContext& ctx, const std::vector<platform::SystemFont>& system_fonts) {
  // A second call must stop here, or it would clear the baked fonts and register the hook again.
  if (ctx.memory().get_mut<FontCache>(kFontCacheId)) return;
  FontCache fresh;
  for (const auto& f : system_fonts) fresh.system.push_back(FontData{f.name, f.data, f.face_index});
  ctx.memory().set(kFontCacheId, std::move(fresh));
  ImFontAtlas& atlas = ctx.font_atlas();
  atlas.Clear();
  // Inter ships CFF outlines, which stb_truetype cannot read.
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  // With an empty queue the hook returns at once, so the body font is queued here to give the
  // first frame a font.
  ctx.memory().get_mut<FontCache>(kFontCacheId)->wanted.insert({FontFamily::Proportional, 14});
  // Fonts are added before the frame because ImGui locks the atlas while a frame is being built.
  ctx.add_before_frame([](ui::UiContext& c) {
    FontCache* cache = c.memory().get_mut<FontCache>(kFontCacheId);
    if (!cache || cache->wanted.empty()) return;
    float ppp = c.pixels_per_point();
    ImFontAtlas& a = c.font_atlas();
    for (const auto& [family, size] : cache->wanted) {
      int pixels = static_cast<int>(std::lround(size * ppp));
      if (ImFont* f = bake(a, *cache, family, pixels, ppp)) cache->baked[{family, size}] = f;
    }
    cache->wanted.clear();
    c.fonts_changed();
  });
  ctx.fonts_changed();
}

std::span<const TextStyle> text_styles() {
  static constexpr TextStyle styles[] = {
      {"heading", 20, FontFamily::InterSemiBold},     {"body", 14, FontFamily::Proportional},
      {"button", 14, FontFamily::InterSemiBold},      {"small", 12, FontFamily::Proportional},
      {"monospace", 12, FontFamily::Monospace},       {"Display", 20, FontFamily::InterSemiBold},
      {"Title", 16, FontFamily::InterSemiBold},       {"BodyStrong", 14, FontFamily::InterSemiBold},
      {"CaptionStrong", 12, FontFamily::InterSemiBold}, {"MonoLarge", 20, FontFamily::JetBrainsMonoMedium},
  };
  return styles;
}

// Names match exactly, case included: "Title" is found, "title" falls through to the body font.
ImFont* font_for_style(ui::UiContext& ctx, std::string_view style) {
  for (const auto& s : text_styles()) {
    if (s.name == style) return font_for(ctx, s.family, s.size);
  }
  return font_for(ctx, FontFamily::Proportional, 14);
}

ImFont* font_for(ui::UiContext& ctx, FontFamily family, float size) {
  FontCache* cache = ctx.memory().get_mut<FontCache>(kFontCacheId);
  if (!cache) return ImGui::GetFont();
  // Sizes are rounded to whole points, so 13.6 and 14 share one font.
  std::pair<FontFamily, int> key{family, static_cast<int>(std::lround(size))};
  if (auto it = cache->baked.find(key); it != cache->baked.end()) return it->second;
  cache->wanted.insert(key);
  // Without another frame the queued font would not be baked, and an idle window would keep
  // showing the substitute.
  ctx.request_repaint("font baked");
  return ImGui::GetFont();
}

}  // namespace tavimo::theme
