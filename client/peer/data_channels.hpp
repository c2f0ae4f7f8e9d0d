#pragma once
// The two control data channels of a Peer: slot 0 "control", slot 1 "control-lossy".
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavimo::client {

enum class ChannelKind : std::uint8_t { Control = 0, ControlLossy = 1, Other = 2 };

inline constexpr std::string_view kControlLabel = "control";
inline constexpr std::string_view kControlLossyLabel = "control-lossy";

struct ChannelSlot {
  std::optional<std::uint16_t> id;  // absent until offered or opened
  bool open = false;
  bool operator==(const ChannelSlot&) const = default;
};

struct DataChannels {
  std::array<ChannelSlot, 2> slots{};

  // Offered channels: known ids, not open yet.
  void assign(std::uint16_t control, std::uint16_t control_lossy);
  // Only the two control labels take a slot; an id already held by slot 0 (or by slot 1, for the other
  // label) is never moved. Every slot holding the id then counts as open.
  void on_open(std::uint16_t id, std::string_view label);
  void on_close(std::uint16_t id);
  ChannelKind kind(std::uint16_t id) const;
  // The id of a slot when it is open.
  std::optional<std::uint16_t> open_id(std::size_t slot) const;
};

}  // namespace tavimo::client
