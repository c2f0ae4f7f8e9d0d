/*
 * Lists the room's feeds and keeps a bit-rate history for each, sampled about once a second. The
 * sync call first drops state left from an earlier own transmission, then prunes feeds that are
 * gone and repairs the inspected feed, and only then decides whether a sample is due. The feed
 * list drives each of these steps, and its first entry becomes the default target.
 */
#include "app/ui/room_view_state.hpp"

#include <algorithm>

#include "app/session/session_status.hpp"

namespace tavimo::app {

namespace {

std::optional<std::uint64_t> own_stream_of(const session::SessionStatus& s) {
  if (!s.transmission || !s.own_session) return std::nullopt;
  return s.own_session->value;
}

BitrateSample sample_of(const FeedKey& feed, const session::SessionStatus& s) {
  if (feed.kind == FeedKey::Kind::Own) {
    // Until stats_at is set the result is an unmeasured sample, which stays distinct from a
    // measured rate of 0.
    bool measured = s.phase == session::SessionPhase::Transmitting && s.transmission && s.transmission->stats_at;
    if (measured) return {true, static_cast<float>(static_cast<double>(s.bitrate_bps) / 1e6)};
    return {};
  }
  for (const auto& w : s.watching)
    if (w.stream == feed.stream && w.video_bitrate_bps > 0)
      return {true, static_cast<float>(static_cast<double>(w.video_bitrate_bps) / 1e6)};
  return {};
}

}  // namespace

std::vector<FeedKey> RoomViewState::feeds(const session::SessionStatus& s) { return feeds(s, s.streams); }

std::vector<FeedKey> RoomViewState::feeds(const session::SessionStatus& s, std::span<const std::uint64_t> streams) {
  std::vector<FeedKey> out;
  out.reserve(std::max<std::size_t>(streams.size() + 1, 4));
  if (s.phase == session::SessionPhase::Transmitting || (s.reconnect && s.reconnect->resume_transmission))
    out.push_back(FeedKey::own());
  for (auto id : streams) out.push_back(FeedKey::of_stream(id));
  return out;
}

void RoomViewState::sync(const session::SessionStatus& s, core::Instant now) {
  auto own = own_stream_of(s);
  // While idle this clears on each call, even when both ids are empty and compare equal.
  if (own != own_stream || s.phase == session::SessionPhase::Idle) {
    own_stream = own;
    stats_target.reset();
    last_sample.reset();
    bitrate_history.clear();
  }
  auto list = feeds(s);
  std::erase_if(bitrate_history,
                [&](const auto& entry) { return std::find(list.begin(), list.end(), entry.first) == list.end(); });
  if (!stats_target || std::find(list.begin(), list.end(), *stats_target) == list.end())
    stats_target = list.empty() ? std::nullopt : std::optional<FeedKey>(list.front());

  std::int64_t missed = 0;
  if (last_sample) {
    auto since = now - *last_sample;
    // Returning here leaves last_sample alone, so short frames add up to a full second.
    if (since < std::chrono::seconds(1)) return;
    // A gap of 3.4 s truncates to 3, giving 2 blank samples before the real one.
    missed = std::clamp<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count() - 1, 0, 30);
  }
  last_sample = now;
  for (const auto& feed : list) {
    auto& ring = bitrate_history[feed];
    for (std::int64_t i = 0; i < missed; ++i) ring.push_back({});
    ring.push_back(sample_of(feed, s));
    while (ring.size() > kBitrateHistory) ring.pop_front();
  }
}

}  // namespace tavimo::app
