#pragma once
// The feeds the statistics sheet inspects (the own transmission, the watched streams) and the display
// texts of each.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/preset.hpp"
#include "app/ui/room_view_state.hpp"
#include "core/clock.hpp"

namespace tavimo::session {
struct SessionStatus;
struct WatchedStream;
}  // namespace tavimo::session

namespace tavimo::ui::room {

// The room's feed key (the room view's statistics target is one).
using FeedKey = app::FeedKey;
using FeedKind = app::FeedKey::Kind;

struct FeedSummary {
  FeedKey key;
  std::optional<std::uint64_t> bitrate_bps;
  std::string title;
  std::string subtitle;
  std::string client_badge;
  std::string fps_text;
  std::string resolution_text;
  std::string jitter_text;
  std::string rtt_text;
  std::string codec_text;
  std::string client_text;
  std::string signal_text;
  std::string packets_text;
  std::string loss_text;
  std::string nacks_plis_text;
  std::string drops_text;
  std::string audio_text;
  std::string video_buffer_text;
  std::string av_sync_text;
  std::optional<float> target_mbps;
  std::uint32_t av_sync_color = 0xDFE2ED;
  bool live = false;
  std::uint8_t quality = 0;

  FeedSummary();  // every text at its default
};

// What the summaries read besides the session snapshot.
struct FeedContext {
  const settings::Preset* preset = nullptr;  // the stored preset; defaults when null
  bool hdr_on_display = false;
  core::Instant now{};
};

// The available feeds, in order: the own feed while transmitting or reconnecting with a transmission to
// resume, then every watched stream.
std::vector<FeedKey> feed_keys(const session::SessionStatus& status);

// One summary per available feed.
std::vector<FeedSummary> diagnostics_stream_filter(const session::SessionStatus& status, const FeedContext& context);
FeedSummary build_feed_summary(const session::SessionStatus& status, const FeedKey& key, const FeedContext& context);

// "1080p60 · 6.2 Mb/s · H.264 · canal 12.0 ms · entrada 9 ms": the parts that are known.
std::string stream_figures_line(const session::WatchedStream& stream);

// |offset| < 46 green, < 91 amber, else red.
std::uint32_t av_sync_color(std::int64_t offset_ms);

}  // namespace tavimo::ui::room
