#pragma once
// The UI's view of the room across frames: the feed the statistics views inspect and a 30-second history
// of each feed's bit rate, one sample a second.
#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "app/ui/room_view.hpp"
#include "core/clock.hpp"

namespace tavimo::session {
struct SessionStatus;
}

namespace tavimo::app {

// A video source of the room: the own transmission or a member's stream.
struct FeedKey {
  enum class Kind : std::uint8_t { Own, Stream };
  Kind kind = Kind::Own;
  std::uint64_t stream = 0;  // Stream only

  static FeedKey own() { return {Kind::Own, 0}; }
  static FeedKey of_stream(std::uint64_t id) { return {Kind::Stream, id}; }
  friend auto operator<=>(const FeedKey&, const FeedKey&) = default;
};

struct BitrateSample {
  bool measured = false;
  float mbps = 0;
  friend bool operator==(const BitrateSample&, const BitrateSample&) = default;
};

inline constexpr std::size_t kBitrateHistory = 30;

struct RoomViewState {
  std::optional<std::uint64_t> own_stream;
  std::optional<FeedKey> stats_target;
  std::optional<core::Instant> last_sample;
  std::map<FeedKey, std::deque<BitrateSample>> bitrate_history;
  // The compact layout's floating elements.
  EdgeRevealState floating_list, floating_dock;
  bool list_pinned = false;
  bool local_preview_shown = false;  // drawn last frame: its texture goes when it stops

  // The feeds of `status` in order: the own transmission first while transmitting (or reconnecting to
  // resume one), then the room's streams.
  static std::vector<FeedKey> feeds(const session::SessionStatus& status);
  // The same own feed, then `streams` in their order (the diagnostics list passes the watched ones).
  static std::vector<FeedKey> feeds(const session::SessionStatus& status, std::span<const std::uint64_t> streams);
  void sync(const session::SessionStatus& status, core::Instant now);
};

}  // namespace tavimo::app
