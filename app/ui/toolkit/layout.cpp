/*
 * Splits the screen into rectangles by plain arithmetic and opens ImGui windows on them. Callers
 * cut panels from a shrinking rectangle or place areas by anchor, then hold a scope object while
 * drawing the contents. The panel, area, child and menu scopes push the frame's style before
 * beginning their window, and their destructors end it and pop the counted pushes. ImGui keeps
 * these as stacks, so nested scopes must be destroyed in reverse order of creation, within the
 * same frame.
 */
#include "app/ui/toolkit/layout.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/ui/toolkit/context.hpp"

namespace tavimo::ui {

namespace {

ImVec4 to_vec4(Color32 c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

constexpr ImGuiWindowFlags kPlainWindow = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                          ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav;

// Pushes the frame's style; counts what must be popped.
void push_frame_style(const Frame& frame, ImGuiCol bg_col, int& styles, int& colors) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(frame.inner_margin, frame.inner_margin));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, frame.rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, frame.rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, frame.rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, frame.stroke ? frame.stroke_width : 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, frame.stroke ? frame.stroke_width : 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, frame.stroke ? frame.stroke_width : 0.0f);
  // Areas are as small as their content (ImGui's default minimum is 32 × 32).
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
  // Must equal the number of PushStyleVar calls above, since the destructors pop by this count and
  // a mismatch unbalances ImGui's style stack.
  styles += 8;
  ImGui::PushStyleColor(bg_col, frame.fill ? to_vec4(*frame.fill) : ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Border, frame.stroke ? to_vec4(*frame.stroke) : ImVec4(0, 0, 0, 0));
  colors += 2;
}

// Acts on ImGui's current window, so it must run after Begin. Middle leaves the window where
// ImGui's own order has it.
void place_on_layer(Layer layer) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (layer == Layer::Background) ImGui::BringWindowToDisplayBack(window);
  else if (layer != Layer::Middle) {
    ImGui::BringWindowToDisplayFront(window);
    // Open popups (combo lists, menus) stay above the raised window, in their stack order; otherwise a
    // popup opened inside it would fall behind it from its second frame on.
    for (const ImGuiPopupData& popup : GImGui->OpenPopupStack)
      if (popup.Window != nullptr && popup.Window != window) ImGui::BringWindowToDisplayFront(popup.Window);
  }
}

}  // namespace

// With remaining spanning x 0 to 800, a Left cut of 200 returns 0 to 200 and leaves 200 to 800. A
// cut of 1000 is clamped to 800 and leaves zero width; a negative size gives an empty panel. The
// order of cuts matters, as each later panel spans only what is left.
Rect cut_panel(Rect& remaining, Side side, float size) {
  Rect panel = remaining;
  switch (side) {
    case Side::Left:
      size = std::clamp(size, 0.0f, remaining.width());
      panel.max.x = remaining.min.x + size;
      remaining.min.x = panel.max.x;
      break;
    case Side::Right:
      size = std::clamp(size, 0.0f, remaining.width());
      panel.min.x = remaining.max.x - size;
      remaining.max.x = panel.min.x;
      break;
    case Side::Top:
      size = std::clamp(size, 0.0f, remaining.height());
      panel.max.y = remaining.min.y + size;
      remaining.min.y = panel.max.y;
      break;
    case Side::Bottom:
      size = std::clamp(size, 0.0f, remaining.height());
      panel.min.y = remaining.max.y - size;
      remaining.max.y = panel.min.y;
      break;
  }
  return panel;
}

// The line lies inside the panel, along the edge facing the remaining space: a Left panel ending
// at x 200 gets 199 to 200 at thickness 1.
Rect separator_rect(const Rect& panel, Side side, float thickness) {
  switch (side) {
    case Side::Left: return {{panel.max.x - thickness, panel.min.y}, {panel.max.x, panel.max.y}};
    case Side::Right: return {{panel.min.x, panel.min.y}, {panel.min.x + thickness, panel.max.y}};
    case Side::Top: return {{panel.min.x, panel.max.y - thickness}, {panel.max.x, panel.max.y}};
    case Side::Bottom: return {{panel.min.x, panel.min.y}, {panel.max.x, panel.min.y + thickness}};
  }
  return panel;
}

namespace {
// The anchor's fractions along x and y.
Vec2 anchor_fraction(Anchor a) {
  // Relies on Anchor listing its values row by row, three to a row. Right is 5, so x is 5 % 3 = 2,
  // halved to 1, and y is 5 / 3 = 1, halved to 0.5: right edge, middle height.
  int i = static_cast<int>(a);
  return {static_cast<float>(i % 3) / 2.0f, static_cast<float>(i / 3) / 2.0f};
}
}  // namespace

Vec2 anchor_point(const Rect& screen, Anchor anchor) {
  Vec2 f = anchor_fraction(anchor);
  return {screen.min.x + screen.width() * f.x, screen.min.y + screen.height() * f.y};
}

// The same fraction picks the point on the screen and on the rectangle. On an 800 by 600 screen at
// the origin, BottomRight with offset (-10, -10) and size 100 by 50 has its corner at (790, 590)
// and its min at (690, 540).
Rect anchored_rect(const Rect& screen, Anchor anchor, Vec2 offset, Vec2 size) {
  Vec2 f = anchor_fraction(anchor);
  Vec2 at = anchor_point(screen, anchor) + offset;
  Vec2 min{at.x - size.x * f.x, at.y - size.y * f.y};
  return Rect::from_size(min, size);
}

PanelScope::PanelScope(UiContext&, std::string name, const Rect& rect, const Frame& frame, Layer layer, bool scroll) {
  push_frame_style(frame, ImGuiCol_WindowBg, style_pushes_, color_pushes_);
  ImGui::SetNextWindowPos(ImVec2(rect.min.x, rect.min.y));
  ImGui::SetNextWindowSize(ImVec2(rect.width(), rect.height()));
  ImGuiWindowFlags flags = kPlainWindow | ImGuiWindowFlags_NoBringToFrontOnFocus;
  // NoDecoration already hides the scrollbar, so what scroll really decides for a panel is whether
  // the mouse wheel moves its contents.
  if (!scroll) flags |= ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
  visible_ = ImGui::Begin(name.c_str(), nullptr, flags);
  place_on_layer(layer);
}

// ImGui requires End even when Begin returned false, so this does not depend on visible_.
PanelScope::~PanelScope() {
  ImGui::End();
  ImGui::PopStyleColor(color_pushes_);
  ImGui::PopStyleVar(style_pushes_);
}

AreaScope::AreaScope(UiContext& ctx, std::string name, Anchor anchor, Vec2 offset, Layer layer, float opacity,
                     const Frame& frame) {
  push_frame_style(frame, ImGuiCol_WindowBg, style_pushes_, color_pushes_);
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, std::clamp(opacity, 0.0f, 1.0f));
  // Opacity is one push beyond those push_frame_style counted.
  ++style_pushes_;
  Vec2 at = anchor_point(ctx.screen_rect(), anchor) + offset;
  Vec2 f = anchor_fraction(anchor);
  // The size is known only after layout, so the fraction goes in as the pivot and ImGui does the
  // subtraction that anchored_rect does by hand. Setting it every frame keeps the anchor fixed
  // while the content changes size.
  ImGui::SetNextWindowPos(ImVec2(at.x, at.y), ImGuiCond_Always, ImVec2(f.x, f.y));
  ImGuiWindowFlags flags = kPlainWindow | ImGuiWindowFlags_AlwaysAutoResize;
  if (layer == Layer::Background) flags |= ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin(name.c_str(), nullptr, flags);
  place_on_layer(layer);
}

AreaScope::~AreaScope() {
  ImGui::End();
  ImGui::PopStyleColor(color_pushes_);
  ImGui::PopStyleVar(style_pushes_);
}

ChildScope::ChildScope(UiContext&, Id id, Vec2 size, bool scroll, const Frame& frame) {
  push_frame_style(frame, ImGuiCol_ChildBg, style_pushes_, color_pushes_);
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav;
  if (!scroll) flags |= ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
  // ImGui ignores the window padding of a borderless child unless this flag is set, which would
  // lose the inner margin.
  if (frame.inner_margin > 0) flags |= ImGuiWindowFlags_AlwaysUseWindowPadding;
  // ImGui ids have 32 bits, so the upper half of the Id is folded into the lower instead of being
  // dropped.
  ImGui::BeginChild(static_cast<ImGuiID>(id.value() ^ (id.value() >> 32)), ImVec2(size.x, size.y),
                    frame.stroke.has_value(), flags);
}

ChildScope::~ChildScope() {
  ImGui::EndChild();
  ImGui::PopStyleColor(color_pushes_);
  ImGui::PopStyleVar(style_pushes_);
}

TooltipScope::TooltipScope(UiContext&) { ImGui::BeginTooltip(); }
TooltipScope::~TooltipScope() { ImGui::EndTooltip(); }

namespace {
// Shared by open_menu and MenuScope, which must produce the same name to meet. ImGui also hashes
// in the current ID stack, so both have to be called at the same stack level.
std::string menu_name(Id id) { return "##menu" + std::to_string(id.value()); }
}  // namespace

MenuScope::MenuScope(UiContext&, Id id, Vec2 position, const Frame& frame) {
  push_frame_style(frame, ImGuiCol_PopupBg, style_pushes_, color_pushes_);
  ImGui::SetNextWindowPos(ImVec2(position.x, position.y));
  open_ = ImGui::BeginPopup(menu_name(id).c_str(), ImGuiWindowFlags_NoSavedSettings);
}

MenuScope::~MenuScope() {
  // Unlike End and EndChild, EndPopup may be called only if its begin returned true; the style
  // pushes are popped either way.
  if (open_) ImGui::EndPopup();
  ImGui::PopStyleColor(color_pushes_);
  ImGui::PopStyleVar(style_pushes_);
}

void MenuScope::open_menu(Id id) { ImGui::OpenPopup(menu_name(id).c_str()); }
void MenuScope::close_current() { ImGui::CloseCurrentPopup(); }

// Starts at the layout cursor, so the result shrinks as widgets are added before the call.
Rect available_rect() {
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImVec2 a = ImGui::GetContentRegionAvail();
  return Rect::from_size({p.x, p.y}, {a.x, a.y});
}

}  // namespace tavimo::ui
