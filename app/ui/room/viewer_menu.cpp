/*
 * Lists the context menu rows for one watched stream and stores a mouse-mode choice. Buttons and
 * quality rows carry a ViewerAction already addressed to the stream, while the mouse radios carry
 * just a mode number, the value set_stream_mouse_mode takes. Building the rows changes neither the
 * stream nor the mode map.
 */
#include "app/ui/room/viewer_menu.hpp"

#include <fmt/format.h>

#include "app/session/session_status.hpp"
#include "app/ui/input_capture.hpp"
#include "app/ui/room/texts.hpp"

namespace tavimo::ui::room {

std::vector<ViewerMenuEntry> viewer_menu_entries(const session::WatchedStream& stream, bool large,
                                                 const std::map<std::uint64_t, std::uint8_t>& mouse_modes) {
  namespace kind = app::viewer_kind;
  std::vector<ViewerMenuEntry> out;
  const auto button = [&](std::string_view text, std::uint8_t k) {
    app::ViewerAction a;
    a.kind = k;
    a.stream = stream.stream;
    out.push_back({MenuEntryKind::Button, std::string(text), false, a, std::nullopt});
  };
  if (!large) button(texts::kMenuFeature, kind::Select);
  button(texts::kMenuDiagnostics, kind::OpenStats);
  button(texts::kMenuClip, kind::SaveClip);

  if (stream.control) {
    const auto it = mouse_modes.find(stream.stream);
    // A stream with no stored mode shows as 0, automatic; a stored value above 2 would select no
    // radio.
    const std::uint8_t current = it == mouse_modes.end() ? 0 : it->second;
    out.push_back({MenuEntryKind::Separator, {}, false, {}, std::nullopt});
    out.push_back({MenuEntryKind::Label, std::string(texts::kMenuMouse), false, {}, std::nullopt});
    const std::array<std::string_view, 3> names{texts::kMenuMouseAuto, texts::kMenuMouseRelative,
                                                texts::kMenuMouseAbsolute};
    for (std::uint8_t m = 0; m < names.size(); ++m)
      out.push_back({MenuEntryKind::Radio, std::string(names[m]), current == m, {}, m});
  }

  if (stream.layer_heights.size() >= 2) {
    out.push_back({MenuEntryKind::Label, std::string(texts::kMenuQuality), false, {}, std::nullopt});
    app::ViewerAction a;
    a.kind = kind::SetLayer;
    a.stream = stream.stream;
    // Pushed before the loop writes a.layer, so this row's action keeps the default layer.
    out.push_back({MenuEntryKind::Selectable, std::string(texts::kMenuLayerAuto), !stream.max_height, a,
                   std::nullopt});
    // With a maximum of 720, just the 720 row is selected; a maximum that equals no listed height
    // selects none.
    for (const std::uint32_t h : stream.layer_heights) {
      a.layer = h;
      out.push_back({MenuEntryKind::Selectable, fmt::format(fmt::runtime(texts::kMenuLayer), h),
                     stream.max_height == h, a, std::nullopt});
    }
  }
  return out;
}

void set_stream_mouse_mode(std::map<std::uint64_t, std::uint8_t>& mouse_modes,
                           std::optional<app::InputCapture>& capture, std::uint64_t stream, std::uint8_t mode) {
  mouse_modes[stream] = mode;
  // The capture holds its own copy of the mode, so a running one would not see the map's change.
  if (capture && capture->stream == stream) capture->mouse_mode = mode;
}

}  // namespace tavimo::ui::room
