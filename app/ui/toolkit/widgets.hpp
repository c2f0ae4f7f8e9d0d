#pragma once
// The toolkit's own basic widgets. Each draws through ImGui, records its access node and takes outside
// texts as plain text (never as a format string).
#include <functional>
#include <optional>
#include <string_view>

#include "app/ui/toolkit/access.hpp"
#include "app/ui/toolkit/geometry.hpp"
#include "app/ui/toolkit/id.hpp"
#include "app/ui/toolkit/raw_input.hpp"

struct ImGuiInputTextCallbackData;

namespace tavimo::ui {

class UiContext;

// What a widget reports for this frame.
struct Response {
  Id id;
  Rect rect;
  bool hovered = false;
  bool pressed = false;  // held down now
  bool clicked = false;
  bool secondary_clicked = false;
  bool double_clicked = false;
  bool changed = false;
  bool enabled = true;
  bool has_focus = false;
};

// An invisible interactive rectangle (ImGui's button behaviour) at `rect`, in screen points.
Response interact(UiContext& ctx, Id id, const Rect& rect, bool enabled = true);

struct KeyBinding {
  Modifiers mods;
  int key = 0;
};

// A plain text button; `shortcut` clicks it when its key is pressed (and not consumed) this frame.
Response button(UiContext& ctx, std::string_view label, bool enabled = true,
                std::optional<KeyBinding> shortcut = std::nullopt);

// A button of `size` at the cursor filled with `fill`: an optional icon drawn by `icon` into the square at
// its left (or its middle without a label), the label, and `hover` as its access name and tooltip.
Response icon_button(UiContext& ctx, std::string_view id_text, Vec2 size, Color32 fill, Color32 text,
                     std::string_view label, std::string_view hover, bool enabled = true,
                     const std::function<void(const Rect& square, Color32 color)>& icon = {});

// A text run at the cursor.
Response label(UiContext& ctx, std::string_view text, std::optional<Color32> color = std::nullopt);

// The access node of a text run drawn by hand (draw-list text).
void record_text_run(UiContext& ctx, std::string_view text, const Rect& rect, Color32 color);

// The current font's name, for access nodes.
std::string_view current_font_name();

// The screen rectangle of the last ImGui item, for its access node.
Rect last_item_rect();

// ImGui's resize callback for an InputText over a std::string (`UserData`): the string takes the new length
// and its buffer is handed back, so a field edits text of any length.
int resize_string_callback(ImGuiInputTextCallbackData* data);

}  // namespace tavimo::ui
