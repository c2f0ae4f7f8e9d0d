#pragma once
// The host's bound global hotkeys in scan-code form: a controlling viewer's key press that would complete
// one of them is refused, so a remote watcher cannot fire the host's own hotkeys.
#include <cstdint>
#include <mutex>
#include <vector>

namespace tavimo::input {

struct HostShortcutEntry {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool win = false;
  std::uint16_t scan_code = 0;  // the low byte of the set-1 scan code
  bool extended = false;        // E0 prefix
  bool operator==(const HostShortcutEntry&) const = default;
};

// One process-wide list (at most three entries, in slot order) behind one mutex.
class HostShortcutList {
public:
  void replace(std::vector<HostShortcutEntry> entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
  }
  std::vector<HostShortcutEntry> copy() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<HostShortcutEntry> entries_;
};

extern HostShortcutList HOST_SHORTCUTS;

// Only HotkeyManager::set calls this.
void publish_host_shortcuts(std::vector<HostShortcutEntry> entries);

}  // namespace tavimo::input
