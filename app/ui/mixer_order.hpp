#pragma once
// The order of the mixer window's applications: heard ones first, cleared ones out until heard again,
// and no row moving while the user works in the window.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace tavimo::app {

// One application the discovery saw this frame.
struct DiscoveredApp {
  std::string key;
  std::optional<float> level_db;
  bool active = false;
};

struct MixerAppOrder {
  std::vector<std::string> order;
  std::map<std::string, core::Instant> last_heard;
  std::set<std::string> dismissed;

  // `known`: key → display name.
  void update(const std::map<std::string, std::string>& known, const std::vector<DiscoveredApp>& discovered,
              const std::map<std::string, float>& meters, core::Instant now, bool hold);
  // "Limpar lista": every listed key not heard lately leaves the list.
  void clear_list();
};

}  // namespace tavimo::app
