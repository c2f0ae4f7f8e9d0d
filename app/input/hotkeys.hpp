#pragma once
// The three global hotkeys of this machine (clip, panic, next monitor): each slot bound to a hotkey text
// through the platform's facility; a press becomes a command on the room session's queue.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/session/loop_channel.hpp"
#include "app/session/session_command.hpp"
#include "platform/x11_hotkeys.hpp"

namespace tavimo::input {

enum class HotkeySlot : std::uint8_t { Clip = 0, Panic = 1, Monitor = 2 };
inline constexpr std::size_t kHotkeySlots = 3;

// The slots' ids, 0 while unbound. Written by the manager, read by the press handler.
struct HotkeyIds {
  std::array<std::atomic<std::uint32_t>, kHotkeySlots> ids{};
  std::uint32_t get(HotkeySlot s) const { return ids[static_cast<std::size_t>(s)].load(std::memory_order_relaxed); }
  void set(HotkeySlot s, std::uint32_t id) { ids[static_cast<std::size_t>(s)].store(id, std::memory_order_relaxed); }
};

using CommandSender = session::LoopSender<session::SessionCommand>;
using HotkeyFacilityResult = std::expected<std::unique_ptr<platform::HotkeyFacility>, std::string>;
using HotkeyFacilityMaker = std::function<HotkeyFacilityResult()>;

// The X11 facility on DISPLAY; `wake` asks the UI thread to call HotkeyManager::dispatch.
HotkeyFacilityMaker x11_hotkey_facility(std::function<void()> wake);

class HotkeyManager {
public:
  // Creates the facility and installs the process's press handler; the error text is for the user.
  static std::expected<HotkeyManager, std::string> create(CommandSender commands, const HotkeyFacilityMaker& make_facility);

  // Binds the slot to the trimmed text; on failure the slot keeps its previous binding.
  std::expected<void, std::string> set(HotkeySlot slot, std::string_view text);
  // Delivers waiting presses to the press handler (the UI thread, between frames).
  void dispatch();

  const std::optional<std::string>& text(HotkeySlot slot) const { return texts_[index(slot)]; }
  const std::optional<platform::HotkeyBinding>& binding(HotkeySlot slot) const { return bindings_[index(slot)]; }
  const HotkeyIds& ids() const { return *ids_; }

private:
  HotkeyManager(std::shared_ptr<HotkeyIds> ids, std::unique_ptr<platform::HotkeyFacility> facility,
                std::shared_ptr<CommandSender> commands)
      : ids_(std::move(ids)), facility_(std::move(facility)), commands_(std::move(commands)) {}
  static std::size_t index(HotkeySlot s) { return static_cast<std::size_t>(s); }
  void rebuild_host_shortcuts() const;

  std::array<std::optional<std::string>, kHotkeySlots> texts_;
  std::shared_ptr<HotkeyIds> ids_;
  std::unique_ptr<platform::HotkeyFacility> facility_;
  std::array<std::optional<platform::HotkeyBinding>, kHotkeySlots> bindings_;
  std::shared_ptr<CommandSender> commands_;  // the press handler's, while the manager lives
};

// The press handler: a press of a bound slot's combination offers that slot's command without waiting.
void on_hotkey_event(const HotkeyIds& ids, CommandSender& commands, std::uint32_t id, platform::HotkeyState state);

}  // namespace tavimo::input
