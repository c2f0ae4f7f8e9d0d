/*
 * Immediate-mode widgets on top of ImGui. interact turns a rectangle and an id into a Response;
 * the two buttons call it first and then paint themselves from the result, while label lets ImGui
 * draw the text. Buttons and labels also add an access node to the context, describing what was
 * shown. Calls belong inside an ImGui frame with a current window, because position, style and
 * draw list are taken from there.
 */
#include "app/ui/toolkit/widgets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "app/ui/toolkit/context.hpp"

namespace tavimo::ui {

namespace {
// Folds both halves of the value into ImGui's 32-bit id, so a difference in the upper half still
// counts: 0x0000000100000002 becomes 3.
ImGuiID imgui_id(Id id) { return static_cast<ImGuiID>(id.value() ^ (id.value() >> 32)); }
}  // namespace

std::string_view current_font_name() {
  ImFont* font = ImGui::GetFont();
  // The view refers to text held by ImGui; copy it to keep it, as record_text_run does.
  return font ? std::string_view(font->GetDebugName()) : std::string_view();
}

Response interact(UiContext& ctx, Id id, const Rect& rect, bool enabled) {
  Response r;
  r.id = id;
  r.rect = rect;
  r.enabled = enabled;
  ImRect bb(ImVec2(rect.min.x, rect.min.y), ImVec2(rect.max.x, rect.max.y));
  ImGuiID iid = imgui_id(id);
  // Pushed before ItemAdd, which records the current flags for the item, and popped before the
  // early return so the flag stack stays balanced.
  if (!enabled) ImGui::PushItemFlag(ImGuiItemFlags_Disabled, true);
  // Advances the layout cursor even when the item turns out to be clipped, so later widgets keep
  // their places.
  ImGui::ItemSize(bb);
  // Our ids do not come from the window's id stack, which is what keeps a held item active in ImGui 1.86:
  // without this a press held past the next frame is dropped (a drag stops after one frame).
  ImGui::KeepAliveID(iid);
  // False when the item is clipped; the caller then gets a response with just id, rectangle and
  // enabled state filled in.
  bool added = ImGui::ItemAdd(bb, iid);
  bool hovered = false, held = false, clicked = false;
  if (added) {
    clicked = ImGui::ButtonBehavior(bb, iid, &hovered, &held,
                                    ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  }
  if (!enabled) ImGui::PopItemFlag();
  if (!added) return r;
  r.hovered = hovered;
  r.pressed = held;
  if (clicked && enabled) {
    // ButtonBehavior reports either button; tell them apart by the one just released.
    if (ctx.pointer_released(1)) r.secondary_clicked = true;
    else r.clicked = true;
  }
  r.double_clicked = enabled && hovered && ctx.double_clicked(0);
  r.has_focus = ImGui::GetFocusID() == iid;
  return r;
}

Response button(UiContext& ctx, std::string_view label_text, bool enabled, std::optional<KeyBinding> shortcut) {
  // GetID mixes in ImGui's id stack, so equal labels under different PushID scopes stay apart,
  // while equal labels in one scope share an id.
  Id id = Id("button").with(label_text).with(std::uint64_t{ImGui::GetID("")});
  const char* begin = label_text.data();
  const char* end = begin + label_text.size();
  ImVec2 text_size = ImGui::CalcTextSize(begin, end, true);
  ImGuiStyle& style = ImGui::GetStyle();
  ImVec2 pos = ImGui::GetCursorScreenPos();
  Rect rect = Rect::from_size({pos.x, pos.y}, {text_size.x + style.FramePadding.x * 2, text_size.y + style.FramePadding.y * 2});
  Response r = interact(ctx, id, rect, enabled);
  // Tested apart from the pointer, so the shortcut works even when the button is scrolled out of
  // view.
  if (enabled && shortcut && ctx.key_pressed(shortcut->mods, shortcut->key)) r.clicked = true;
  // A disabled button keeps the normal face whatever the pointer does; only its text is dimmed.
  ImU32 col = ImGui::GetColorU32(!enabled ? ImGuiCol_Button
                                 : r.pressed ? ImGuiCol_ButtonActive
                                 : r.hovered ? ImGuiCol_ButtonHovered
                                             : ImGuiCol_Button);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(ImVec2(rect.min.x, rect.min.y), ImVec2(rect.max.x, rect.max.y), col, style.FrameRounding);
  ImU32 text_col = ImGui::GetColorU32(enabled ? ImGuiCol_Text : ImGuiCol_TextDisabled);
  list->AddText(ImVec2(rect.min.x + style.FramePadding.x, rect.min.y + style.FramePadding.y), text_col, begin, end);
  AccessNode node;
  node.role = AccessRole::Button;
  node.label = std::string(label_text);
  node.enabled = enabled;
  node.rect = rect;
  node.id = id;
  ctx.add_access_node(std::move(node));
  return r;
}

Response icon_button(UiContext& ctx, std::string_view id_text, Vec2 size, Color32 fill, Color32 text,
                     std::string_view label_text, std::string_view hover, bool enabled,
                     const std::function<void(const Rect& square, Color32 color)>& icon) {
  // Built from id_text and not from the visible label, so the label can change during a press
  // without losing it.
  Id id = Id("icon-button").with(id_text).with(std::uint64_t{ImGui::GetID("")});
  ImVec2 pos = ImGui::GetCursorScreenPos();
  Rect rect = Rect::from_size({pos.x, pos.y}, size);
  Response r = interact(ctx, id, rect, enabled);
  float alpha = !enabled ? 0.45f : r.pressed ? 0.8f : r.hovered ? 0.9f : 1.0f;
  // The product is truncated: a fill alpha of 255 becomes 114 when disabled and 204 when pressed.
  Color32 face = fill.with_alpha(static_cast<std::uint8_t>(fill.a * alpha));
  Color32 ink = enabled ? text : text.with_alpha(static_cast<std::uint8_t>(text.a / 2));
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(ImVec2(rect.min.x, rect.min.y), ImVec2(rect.max.x, rect.max.y), face.packed(), 8);
  ImVec2 ts = ImGui::CalcTextSize(label_text.data(), label_text.data() + label_text.size());
  const float side = std::min(size.y, 20.0f);
  // Icon, gap and text are centred as one block. With size 100 by 30 and text 40 wide, content is
  // 20 + 8 + 40 = 68 and starts 16 from the left.
  float content = (icon ? side : 0) + (icon && !label_text.empty() ? 8 : 0) + ts.x;
  // Content wider than the button starts at its left edge instead of before it.
  float x = rect.min.x + std::max(0.0f, (size.x - content) / 2);
  float cy = rect.min.y + size.y / 2;
  if (icon) {
    icon(Rect::from_size({x, cy - side / 2}, {side, side}), ink);
    x += side + 8;
  }
  if (!label_text.empty())
    list->AddText(ImVec2(x, cy - ts.y / 2), ink.packed(), label_text.data(), label_text.data() + label_text.size());
  // The explicit length is needed because a string_view may lack a terminator, and passing the
  // text as an argument keeps a percent sign in it literal.
  if (r.hovered && !hover.empty()) ImGui::SetTooltip("%.*s", static_cast<int>(hover.size()), hover.data());
  AccessNode node;
  node.role = AccessRole::Button;
  // The hover text is preferred, which gives a button showing only an icon a readable label.
  node.label = std::string(hover.empty() ? label_text : hover);
  node.enabled = enabled;
  node.rect = rect;
  node.id = id;
  ctx.add_access_node(std::move(node));
  return r;
}

Response label(UiContext& ctx, std::string_view text, std::optional<Color32> color) {
  // Taken before the text is submitted, because that moves the cursor.
  ImVec2 pos = ImGui::GetCursorScreenPos();
  if (color) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(color->packed()));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  // Read before the pop so that the override is what gets recorded; GetColorU32 also applies the
  // style's global alpha.
  ImU32 packed = ImGui::GetColorU32(ImGuiCol_Text);
  if (color) ImGui::PopStyleColor();
  ImVec2 max = ImGui::GetItemRectMax();
  Response r;
  r.id = Id("label").with(text);
  r.rect = {{pos.x, pos.y}, {max.x, max.y}};
  r.hovered = ImGui::IsItemHovered();
  record_text_run(ctx, text, r.rect, Color32::from_packed(packed));
  return r;
}

void record_text_run(UiContext& ctx, std::string_view text, const Rect& rect, Color32 color) {
  AccessNode node;
  node.role = AccessRole::Label;
  node.label = std::string(text);
  node.rect = rect;
  // Derived from the text alone, so equal texts share a node id; it also differs from the id in
  // label's Response.
  node.id = Id("text").with(text);
  node.text_color = color;
  node.font = std::string(current_font_name());
  ctx.add_access_node(std::move(node));
}

Rect last_item_rect() {
  // ImGui keeps only the latest item's rectangle, so call this right after the item and before
  // submitting another.
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  return Rect{{min.x, min.y}, {max.x, max.y}};
}

int resize_string_callback(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    // UserData must be the same std::string whose buffer was given to the input field.
    auto* text = static_cast<std::string*>(data->UserData);
    text->resize(static_cast<std::size_t>(data->BufTextLen));
    // Resizing may move the characters, so ImGui must get the new address or it would go on
    // writing to the old buffer.
    data->Buf = text->data();
  }
  return 0;
}

}  // namespace tavimo::ui
