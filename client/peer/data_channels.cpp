/*
 * Tracks which ids the two control channels use and whether they are open, with ids assigned
 * beforehand or learned when a channel opens.
 */
#include "client/peer/data_channels.hpp"

namespace tavimo::client {

void DataChannels::assign(std::uint16_t control, std::uint16_t control_lossy) {
  slots[0] = {control, false};
  slots[1] = {control_lossy, false};
}

void DataChannels::on_open(std::uint16_t id, std::string_view label) {
  std::optional<std::size_t> slot;
  if (label == kControlLabel) slot = 0;
  else if (label == kControlLossyLabel) slot = 1;
  else return;
  if (slots[0].id != id) {
    auto& target = slots[*slot];
    // Fills only an empty slot, and only with an id the other slot lacks, so one id never spreads
    // over both.
    if (!target.id && slots[1].id != id) target = {id, false};
  }
  for (auto& s : slots)
    if (s.id == id) s.open = true;
}

void DataChannels::on_close(std::uint16_t id) {
  // Only the flag is cleared; the id stays, so kind still recognises the channel after closing.
  for (auto& s : slots)
    if (s.id == id) s.open = false;
}

ChannelKind DataChannels::kind(std::uint16_t id) const {
  if (slots[0].id == id) return ChannelKind::Control;
  if (slots[1].id == id) return ChannelKind::ControlLossy;
  return ChannelKind::Other;
}

std::optional<std::uint16_t> DataChannels::open_id(std::size_t slot) const {
  if (slot >= slots.size() || !slots[slot].open) return std::nullopt;
  return slots[slot].id;
}

}  // namespace tavimo::client
