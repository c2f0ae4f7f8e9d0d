#pragma once
// The watch view's context menu as plain data: its entries for a stream, and the mouse-mode choice.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/viewer_action.hpp"

namespace tavimo::app {
struct InputCapture;
}

namespace tavimo::ui::room {

enum class MenuEntryKind : std::uint8_t { Button, Separator, Label, Radio, Selectable };

struct ViewerMenuEntry {
  MenuEntryKind kind = MenuEntryKind::Button;
  std::string text;
  bool selected = false;
  app::ViewerAction action;                // none for radios, labels and separators
  std::optional<std::uint8_t> mouse_mode;  // radios: 0 automatic, 1 relative, 2 absolute
};

// `large`: the stream is shown at full size (fullscreen or featured).
std::vector<ViewerMenuEntry> viewer_menu_entries(const session::WatchedStream& stream, bool large,
                                                 const std::map<std::uint64_t, std::uint8_t>& mouse_modes);

// Writes the stream's mouse mode, and into the capture at once when it captures this stream.
void set_stream_mouse_mode(std::map<std::uint64_t, std::uint8_t>& mouse_modes,
                           std::optional<app::InputCapture>& capture, std::uint64_t stream, std::uint8_t mode);

}  // namespace tavimo::ui::room
