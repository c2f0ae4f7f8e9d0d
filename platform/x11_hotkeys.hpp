#pragma once
// System-wide hotkeys: a hotkey text ("Ctrl+Alt+F10") becomes a binding, a binding is grabbed on the
// desktop, and every press and release of a grabbed combination goes to the one press handler of the
// process. On this build: passive key grabs on the X11 root window, on a connection of the facility's own.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavimo::platform {

// Modifier bits of a binding (the X11 core modifier masks).
inline constexpr std::uint32_t kHotkeyShift = 1u << 0;
inline constexpr std::uint32_t kHotkeyCtrl = 1u << 2;
inline constexpr std::uint32_t kHotkeyAlt = 1u << 3;
inline constexpr std::uint32_t kHotkeySuper = 1u << 6;

struct HotkeyBinding {
  std::uint32_t modifiers = 0;
  std::uint8_t key = 0;  // X keycode
  std::uint32_t id = 0;  // identifies the combination; never 0
  bool operator==(const HotkeyBinding&) const = default;
};

enum class HotkeyState : std::uint8_t { Pressed, Released };
using HotkeyHandler = std::function<void(std::uint32_t id, HotkeyState state)>;

// Modifier tokens first, then exactly one key token (a W3C `code` name or a short form), separated by "+";
// blanks around tokens and letter case do not matter. The error is a short description.
std::expected<HotkeyBinding, std::string> parse_hotkey_text(std::string_view text);

class HotkeyFacility {
public:
  virtual ~HotkeyFacility() = default;
  virtual std::expected<HotkeyBinding, std::string> parse(std::string_view text) const { return parse_hotkey_text(text); }
  // Fails when another program, or an earlier registration of this one, holds the combination.
  virtual std::expected<void, std::string> register_hotkey(const HotkeyBinding& binding) = 0;
  virtual std::expected<void, std::string> unregister_hotkey(const HotkeyBinding& binding) = 0;
  // Hands the presses and releases that arrived to the process's press handler, on the calling thread
  // (the one that created the facility). A held combination is one press until it is released.
  virtual void dispatch() = 0;
};

// The process-wide press handler: the first installation takes effect, a later one is dropped (false).
bool install_hotkey_handler(HotkeyHandler handler);
// Calls the installed handler, if any (for facilities).
void deliver_hotkey_event(std::uint32_t id, HotkeyState state);

// The X11 facility on `display_name` (empty: DISPLAY). `wake` is called from a watcher thread when events
// wait, and must only ask the owning thread to call `dispatch`.
std::expected<std::unique_ptr<HotkeyFacility>, std::string> make_x11_hotkeys(std::function<void()> wake,
                                                                             std::string display_name = {});

}  // namespace tavimo::platform
