#include "app/input/hotkeys.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "app/input/host_shortcuts.hpp"
#include "app/input/texts.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/key_table.hpp"

namespace tavimo::input {

namespace txt = texts;

HotkeyFacilityMaker x11_hotkey_facility(std::function<void()> wake) {
  return [wake = std::move(wake)]() -> HotkeyFacilityResult { return platform::make_x11_hotkeys(wake); };
}

std::expected<HotkeyManager, std::string> HotkeyManager::create(CommandSender commands,
                                                                const HotkeyFacilityMaker& make_facility) {
  auto facility = make_facility();
  if (!facility) {
    core::log::warn(txt::kHotkeyManagerFailed, {{"err", facility.error()}});
    return std::unexpected(std::string(txt::kHotkeysUnavailable));
  }
  auto ids = std::make_shared<HotkeyIds>();
  // The process-wide handler outlives the manager; the sender goes with the manager, so the session's
  // command queue can close (and its thread end) once the manager is gone.
  auto sender = std::make_shared<CommandSender>(std::move(commands));
  platform::install_hotkey_handler(
      [ids, weak = std::weak_ptr<CommandSender>(sender)](std::uint32_t id, platform::HotkeyState state) {
        if (auto s = weak.lock()) on_hotkey_event(*ids, *s, id, state);
      });
  return HotkeyManager(std::move(ids), std::move(*facility), std::move(sender));
}

std::expected<void, std::string> HotkeyManager::set(HotkeySlot slot, std::string_view raw_text) {
  const std::string text(core::trim_white_space(raw_text));
  auto binding = facility_->parse(text);
  if (!binding) {
    core::log::info(txt::kHotkeyInvalidLog, {{"err", binding.error()}, {"text", text}});
    return std::unexpected(fmt::format(fmt::runtime(txt::kHotkeyInvalid), text));
  }
  auto& current = bindings_[index(slot)];
  if (current) {
    if (auto r = facility_->unregister_hotkey(*current); !r)
      core::log::warn(txt::kPreviousNotReleased, {{"err", r.error()}});
  }
  if (auto r = facility_->register_hotkey(*binding); !r) {
    core::log::warn(txt::kHotkeyNotRegisteredLog, {{"err", r.error()}, {"text", text}});
    if (current) {
      if (auto back = facility_->register_hotkey(*current); !back)
        core::log::warn(txt::kPreviousNotBack, {{"err", back.error()}});
    }
    return std::unexpected(fmt::format(fmt::runtime(txt::kHotkeyNotRegistered), text));
  }
  current = *binding;
  ids_->set(slot, binding->id);
  texts_[index(slot)] = text;
  rebuild_host_shortcuts();
  return {};
}

// From the registered bindings themselves (their modifiers, their key's scan code), not by parsing the
// texts again: the hook's grammar refuses keys such as KeyA or Home that the facility binds.
void HotkeyManager::rebuild_host_shortcuts() const {
  std::vector<HostShortcutEntry> entries;
  for (std::size_t i = 0; i < kHotkeySlots; ++i) {
    if (!texts_[i] || !bindings_[i]) continue;
    const platform::HotkeyBinding& b = *bindings_[i];
    const platform::KeyRow* row = platform::key_by_x_keycode(b.key);
    if (!row || (row->scan & 0xFF) == 0) {
      core::log::warn(txt::kOutsideReservedFormat, {{"text", *texts_[i]}});
      continue;
    }
    entries.push_back({(b.modifiers & platform::kHotkeyCtrl) != 0, (b.modifiers & platform::kHotkeyAlt) != 0,
                       (b.modifiers & platform::kHotkeyShift) != 0, (b.modifiers & platform::kHotkeySuper) != 0,
                       static_cast<std::uint16_t>(row->scan & 0xFF), row->e0});
  }
  publish_host_shortcuts(std::move(entries));
}

void HotkeyManager::dispatch() { facility_->dispatch(); }

void on_hotkey_event(const HotkeyIds& ids, CommandSender& commands, std::uint32_t id, platform::HotkeyState state) {
  if (state != platform::HotkeyState::Pressed || id == 0) return;
  std::optional<session::SessionCommand> command;
  if (id == ids.get(HotkeySlot::Clip))
    command = session::command::SaveClip{session::command::OwnTransmission{}};
  else if (id == ids.get(HotkeySlot::Panic))
    command = session::command::PanicRevoke{};
  else if (id == ids.get(HotkeySlot::Monitor))
    command = session::command::SwitchMonitor{1};
  if (!command) return;
  if (!commands.try_send(std::move(*command))) core::log::warn(txt::kHotkeyDropped);
}

}  // namespace tavimo::input
