/*
 * Describes the theme's widgets to assistive technology by turning each widget's response into an
 * accessibility node. The public functions choose role, label and state and leave the common part
 * to one helper; some then add a selected flag or a value. Nothing is kept between calls, so a
 * node reflects just the arguments it was built from.
 */
#include "app/theme/access_info.hpp"

#include <charconv>
#include <string>

#include "app/theme/theme_texts.hpp"

namespace tavimo::theme {

namespace {
// Copies the label, so the node does not depend on the caller's text living on. The id and rect
// come from the response and tie the node to the widget it describes.
ui::AccessNode access_node_of(const ui::Response& r, ui::AccessRole role, std::string_view label, bool enabled) {
  ui::AccessNode node;
  node.role = role;
  node.label = std::string(label);
  node.enabled = enabled;
  node.rect = r.rect;
  node.id = r.id;
  return node;
}
}  // namespace

ui::AccessNode card_button_info(const ui::Response& response, int variant, bool selected, bool enabled,
                                std::string_view hover_text) {
  auto node = access_node_of(response, ui::AccessRole::Button, hover_text, enabled);
  // For variant 2 the flag keeps its default, even when selected is true.
  if (variant != 2) node.selected = selected;
  return node;
}

ui::AccessNode sidebar_row_info(const ui::Response& response, std::string_view label) {
  return access_node_of(response, ui::AccessRole::Button, label, true);
}

// The label names what a click will do, not the current state: a collapsed list offers to expand.
ui::AccessNode sidebar_toggle_info(const ui::Response& response, bool collapsed) {
  return access_node_of(response, ui::AccessRole::Button,
                        collapsed ? texts::kExpandParticipants : texts::kCollapseParticipants, true);
}

// Active wins over pending, so Play with both set gives kStopPlaying; Watch ignores pending.
std::string_view watch_request_label(RequestMode mode, bool active, bool pending) {
  switch (mode) {
    case RequestMode::Watch: return active ? texts::kStopWatching : texts::kWatch;
    case RequestMode::Play: return active ? texts::kStopPlaying : pending ? texts::kPlayPending : texts::kRequestPlay;
    case RequestMode::Control:
      return active ? texts::kReleaseControl : pending ? texts::kControlPending : texts::kRequestControl;
  }
  // Reached only for a value outside the three modes; the label is then empty.
  return {};
}

ui::AccessNode watch_request_button_info(const ui::Response& response, RequestMode mode, bool active, bool pending) {
  return access_node_of(response, ui::AccessRole::Button, watch_request_label(mode, active, pending), true);
}

ui::AccessNode toggle_switch_info(const ui::Response& response, bool ui_enabled, bool value) {
  auto node = access_node_of(response, ui::AccessRole::CheckBox, "", ui_enabled);
  node.selected = value;
  return node;
}

ui::AccessNode source_kind_button_info(const ui::Response& response, std::string_view label, bool enabled,
                                       bool selected) {
  auto node = access_node_of(response, ui::AccessRole::Button, label, enabled);
  node.selected = selected;
  return node;
}

ui::AccessNode checkbox_widget_info(const ui::Response& response, std::string_view label, bool enabled, bool value) {
  auto node = access_node_of(response, ui::AccessRole::CheckBox, label, enabled);
  node.selected = value;
  return node;
}

ui::AccessNode bitrate_field_info(const ui::Response& response, bool enabled, double mbps) {
  auto node = access_node_of(response, ui::AccessRole::Slider, texts::kBitrateField, enabled);
  char buf[32];
  // Writes the shortest exact form with a point in any locale: 12.5 gives "12.5", 20.0 gives "20".
  // No terminator is added, hence the string is built up to end.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, mbps);
  node.value = ec == std::errc() ? std::string(buf, end) : std::string();
  return node;
}

ui::AccessNode label_widget_info(const ui::Response& response, std::string_view text, bool enabled) {
  return access_node_of(response, ui::AccessRole::Label, text, enabled);
}

}  // namespace tavimo::theme
