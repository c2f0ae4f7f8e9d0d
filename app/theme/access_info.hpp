#pragma once
// The accessibility descriptions of the theme's widgets and of the panels' shared buttons: each builds the
// access node a widget records for its response.
#include <cstdint>
#include <string_view>

#include "app/ui/toolkit/access.hpp"
#include "app/ui/toolkit/widgets.hpp"

namespace tavimo::theme {

// `card` / icon button variants: 0 plain, 1 toggle, 2 accent (which reports no selected state).
ui::AccessNode card_button_info(const ui::Response& response, int variant, bool selected, bool enabled,
                                std::string_view hover_text);
ui::AccessNode sidebar_row_info(const ui::Response& response, std::string_view label);
ui::AccessNode sidebar_toggle_info(const ui::Response& response, bool collapsed);

enum class RequestMode : std::uint8_t { Watch, Play, Control };
// The participant row's request button: its label by mode, active and pending.
std::string_view watch_request_label(RequestMode mode, bool active, bool pending);
ui::AccessNode watch_request_button_info(const ui::Response& response, RequestMode mode, bool active, bool pending);

// A checkbox with no label whose selected state is the switch's value.
ui::AccessNode toggle_switch_info(const ui::Response& response, bool ui_enabled, bool value);
ui::AccessNode source_kind_button_info(const ui::Response& response, std::string_view label, bool enabled,
                                       bool selected);
ui::AccessNode checkbox_widget_info(const ui::Response& response, std::string_view label, bool enabled, bool value);
// A drag value in Mb/s.
ui::AccessNode bitrate_field_info(const ui::Response& response, bool enabled, double mbps);
ui::AccessNode label_widget_info(const ui::Response& response, std::string_view text, bool enabled);

}  // namespace tavimo::theme
