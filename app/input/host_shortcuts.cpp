#include "app/input/host_shortcuts.hpp"

namespace tavimo::input {

HostShortcutList HOST_SHORTCUTS;

void publish_host_shortcuts(std::vector<HostShortcutEntry> entries) { HOST_SHORTCUTS.replace(std::move(entries)); }

}  // namespace tavimo::input
