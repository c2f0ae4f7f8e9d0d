/*
 * Works out the players a control state stands for, returned by value.
 */
#include "protocol/records.hpp"

namespace tavimo::protocol {

std::vector<Player> ControlState::effective_players() const {
  if (!players.empty()) return players;
  if (controller) return {Player{*controller, permissions}};
  return {};
}

}  // namespace tavimo::protocol
