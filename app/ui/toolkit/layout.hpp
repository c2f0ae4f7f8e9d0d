#pragma once
// Layout as rectangle arithmetic: panels of exact size cut from the remaining screen, areas placed by an
// anchor and an offset, and the ImGui windows (panels, areas, children, scroll areas, tooltips, menus)
// placed on those rectangles.
#include <cstdint>
#include <optional>
#include <string>

#include "app/ui/toolkit/geometry.hpp"
#include "app/ui/toolkit/id.hpp"

namespace tavimo::ui {

class UiContext;

enum class Side : std::uint8_t { Left, Right, Top, Bottom };

// Cuts a panel of `size` points off `side` of `remaining` (never more than there is) and shrinks it.
Rect cut_panel(Rect& remaining, Side side, float size);
// A separator line between a cut panel and the rest.
Rect separator_rect(const Rect& panel, Side side, float thickness = 1.0f);

enum class Anchor : std::uint8_t { TopLeft, Top, TopRight, Left, Center, Right, BottomLeft, Bottom, BottomRight };

// A rectangle of `size` whose anchor point sits at the screen's anchor point plus `offset`.
Rect anchored_rect(const Rect& screen, Anchor anchor, Vec2 offset, Vec2 size);
// The anchor point itself (for areas whose size is known only after drawing).
Vec2 anchor_point(const Rect& screen, Anchor anchor);

// Stacking of areas, bottom to top.
enum class Layer : std::uint8_t { Background, Middle, Foreground, Tooltip };

struct Frame {
  std::optional<Color32> fill;  // none: transparent
  float inner_margin = 0;
  float rounding = 0;
  std::optional<Color32> stroke;
  float stroke_width = 0;

  static Frame filled(Color32 fill, float inner_margin = 0, float rounding = 0) {
    Frame f;
    f.fill = fill;
    f.inner_margin = inner_margin;
    f.rounding = rounding;
    return f;
  }
};

// An ImGui window without decoration on `rect`; widgets inside lay out from its inner rectangle.
class PanelScope {
public:
  PanelScope(UiContext& ctx, std::string name, const Rect& rect, const Frame& frame = {},
             Layer layer = Layer::Middle, bool scroll = false);
  ~PanelScope();
  PanelScope(const PanelScope&) = delete;
  PanelScope& operator=(const PanelScope&) = delete;
  bool visible() const { return visible_; }

private:
  int style_pushes_ = 0;
  int color_pushes_ = 0;
  bool visible_ = true;
};

// An area: a window sized by its content, its `anchor` corner placed at the screen's anchor + offset.
class AreaScope {
public:
  AreaScope(UiContext& ctx, std::string name, Anchor anchor, Vec2 offset, Layer layer = Layer::Foreground,
            float opacity = 1.0f, const Frame& frame = {});
  ~AreaScope();
  AreaScope(const AreaScope&) = delete;
  AreaScope& operator=(const AreaScope&) = delete;

private:
  int style_pushes_ = 0;
  int color_pushes_ = 0;
};

// A child region of the current window (its own clip rectangle), optionally scrolling.
class ChildScope {
public:
  ChildScope(UiContext& ctx, Id id, Vec2 size, bool scroll = false, const Frame& frame = {});
  ~ChildScope();
  ChildScope(const ChildScope&) = delete;
  ChildScope& operator=(const ChildScope&) = delete;

private:
  int style_pushes_ = 0;
  int color_pushes_ = 0;
};

// A tooltip at the pointer.
class TooltipScope {
public:
  explicit TooltipScope(UiContext& ctx);
  ~TooltipScope();
  TooltipScope(const TooltipScope&) = delete;
  TooltipScope& operator=(const TooltipScope&) = delete;
};

// A popup menu placed with its top-left at `position`; `open()` says whether to draw its items.
class MenuScope {
public:
  MenuScope(UiContext& ctx, Id id, Vec2 position, const Frame& frame = {});
  ~MenuScope();
  MenuScope(const MenuScope&) = delete;
  MenuScope& operator=(const MenuScope&) = delete;
  bool open() const { return open_; }
  static void open_menu(Id id);
  static void close_current();

private:
  bool open_ = false;
  int style_pushes_ = 0;
  int color_pushes_ = 0;
};

// The current window's free rectangle for content, in screen points.
Rect available_rect();

}  // namespace tavimo::ui
