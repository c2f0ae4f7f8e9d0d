/*
 * Turns a session snapshot into the display texts of its feeds. The snapshot yields a list of feed
 * keys, each key gets a summary whose texts start at defaults, and one of two fill functions
 * overwrites those it has figures for. Both set the identity texts first and return early when the
 * feed is not live, so an untouched text still shows its default and filling has to start from a
 * fresh summary. The context supplies what the snapshot lacks: the preset, the display mode and
 * the current time.
 */
#include "app/ui/room/feed_summary.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <iterator>

#include "app/session/session_status.hpp"
#include "app/session/session_updates.hpp"
#include "app/session/session_utils.hpp"
#include "app/ui/room/latency_figures.hpp"
#include "app/ui/room/quality_class.hpp"
#include "app/ui/room/texts.hpp"
#include "core/version.hpp"
#include "platform/identity.hpp"

namespace tavimo::ui::room {
namespace {

// The patterns arrive as run-time values, so fmt cannot check them while compiling. A pattern that
// refers to an argument not passed here throws fmt::format_error when the text is built.
template <class... Args>
std::string feed_format(std::string_view format, Args&&... args) {
  return fmt::format(fmt::runtime(format), std::forward<Args>(args)...);
}

// The transfer function alone decides; primaries and the other color fields play no part.
bool is_hdr_transfer(protocol::ColorTransfer t) {
  return t == protocol::ColorTransfer::Pq || t == protocol::ColorTransfer::Hlg;
}

std::string unknown_text() { return std::string(texts::kUnknown); }

// At most 4 whole seconds old.
bool stats_recent(const std::optional<core::Instant>& at, core::Instant now) {
  if (!at) return false;
  // The cast drops the fraction, so an age of 4.9 s counts as 4 and is recent, while 5.0 s is not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *at).count() <= 4;
}

// A stream id is compared with a session id because a member's stream carries the id of its
// session. The pointer refers into the snapshot and is valid only as long as its member list is
// unchanged.
const session::MemberStatus* find_member(const session::SessionStatus& status, std::uint64_t id) {
  for (const auto& m : status.members) {
    if (m.session.value == id) return &m;
  }
  return nullptr;
}

const session::WatchedStream* find_watched(const session::SessionStatus& status, std::uint64_t id) {
  for (const auto& w : status.watching) {
    if (w.stream == id) return &w;
  }
  return nullptr;
}

// Goes from the least to the most specific text: SDR by transfer, plain HDR when no publication
// exists or its target is not a monitor, and otherwise HDR with the monitor number and, if known,
// its peak luminance.
std::string own_origin(const session::SessionStatus& status, const session::TransmissionStatus& tx) {
  if (!is_hdr_transfer(tx.color_intended.transfer)) return std::string(texts::kOriginSdr);
  if (!status.publication) return std::string(texts::kOriginHdr);
  const auto* monitor = std::get_if<session::MonitorTarget>(&status.publication->request.target);
  if (!monitor) return std::string(texts::kOriginHdr);
  std::string nits;
  if (tx.color_intended.mastering && tx.color_intended.mastering->max_luminance > 0) {
    // Mastering luminance is stored in steps of 1/10000, so 10000000 becomes 1000. Without a
    // positive value nits stays empty and the pattern below inserts nothing in its place.
    nits = feed_format(texts::kOriginNits, static_cast<double>(tx.color_intended.mastering->max_luminance) / 10000.0);
  }
  // The index counts from zero and the text from one, so index 0 is shown as 1.
  return feed_format(texts::kOriginHdrMonitor, monitor->index + 1, nits);
}

// Title, badge, client and target are set before the live test and so also appear on an idle feed.
// The measured figures follow after it.
void fill_own(FeedSummary& f, const session::SessionStatus& status, const FeedContext& ctx) {
  const settings::Preset preset = ctx.preset ? *ctx.preset : settings::Preset{};
  f.title = texts::kOwnFeedTitle;
  f.client_badge = texts::kOwnBadge;
  f.client_text = feed_format("{} {}", platform::platform_display_name(), core::kVersion);
  // Converts kilobits to megabits: a preset of 6000 gives 6.0.
  f.target_mbps = static_cast<float>(preset.kbps) / 1000.0f;
  // Packets alone are not enough: the counter can be above zero while the media connection is
  // down, and the feed then does not count as live.
  f.live = status.packets != 0 && status.media_connected;
  if (!f.live) return;
  f.bitrate_bps = status.bitrate_bps;
  const auto& tx = status.transmission;
  // True only when tx is set, which is what allows the later code to dereference tx after testing
  // recent alone.
  const bool recent = tx && stats_recent(tx->stats_at, ctx.now);
  f.quality = recent ? quality_class(tx->rtt_ms, tx->loss_pct) : 0;
  f.fps_text = feed_format(texts::kFpsOfTarget, static_cast<double>(status.fps), tx ? tx->target_fps : preset.fps);
  // A placeholder that the size replaces further down once both width and height are nonzero.
  f.resolution_text = texts::kAwaitingMeasurement;
  const std::string_view preset_codec = session::codec_display_name(preset.codec);
  f.codec_text = feed_format(texts::kPair, preset_codec, status.encoder.value_or(unknown_text()));
  if (tx) {
    const std::string origin = own_origin(status, *tx);
    const bool hdr = is_hdr_transfer(tx->color_intended.transfer);
    std::string codec = tx->codec;
    // Only these two exact codec names get an HDR label; any other, such as H.264, passes through
    // unchanged even with an HDR transfer.
    if (hdr && codec == "AV1") codec = texts::kAv1Hdr;
    if (hdr && codec == "H.265") codec = texts::kHevcHdr;
    // A detected color that is missing or unknown reads as still waiting for the encoder.
    const std::string encoder = !tx->color_detected || tx->color_detected->is_unknown()
                                    ? std::string(texts::kAwaitingEncoder)
                                    : feed_format(texts::kAtEncoder, tx->color_detected->describe());
    f.signal_text = feed_format(texts::kSignalChain, origin, codec, encoder);
  }
  f.subtitle = feed_format(texts::kOwnSubtitle, preset_codec, static_cast<double>(status.bitrate_bps) / 1e6);
  if (tx && tx->width != 0 && tx->height != 0) f.resolution_text = feed_format(texts::kSize, tx->width, tx->height);
  // With old statistics these three texts keep their defaults, while packets and drops below come
  // from the snapshot and are shown regardless.
  if (recent) {
    f.rtt_text = tx->rtt_ms ? feed_format(texts::kMs1, static_cast<double>(*tx->rtt_ms)) : unknown_text();
    f.loss_text = tx->loss_pct ? feed_format(texts::kPercent2, static_cast<double>(*tx->loss_pct)) : unknown_text();
    f.nacks_plis_text = feed_format(texts::kPair, tx->nacks, tx->plis);
  }
  f.packets_text = std::to_string(status.packets);
  f.drops_text = std::to_string(status.local_drops);
}

// The decoded color outranks the announced one. HDR content decoded at 16 bits is shown as HDR or
// tone mapped depending on the display; decoded at less, it is reported as unadapted SDR.
std::string playback_mode(const session::WatchedStream& w, bool hdr_on_display) {
  const protocol::ColorSpec detected = w.color_decoded.value_or(protocol::ColorSpec{});
  const protocol::ColorSpec announced = w.color_announced.value_or(protocol::ColorSpec{});
  auto hdr_choice = [&] {
    return std::string(hdr_on_display ? texts::kPlaybackHdr : texts::kPlaybackToneMapped);
  };
  if (is_hdr_transfer(detected.transfer)) {
    return w.decodes_16bit ? hdr_choice() : std::string(texts::kPlaybackSdrUnadapted);
  }
  // The announcement counts only while the decoded color is unknown. A stream announced as PQ but
  // decoded with a known SDR transfer falls through to plain SDR.
  if (detected.is_unknown() && is_hdr_transfer(announced.transfer) && w.decodes_16bit) return hdr_choice();
  return std::string(texts::kPlaybackSdr);
}

// Name, badge and platform come from the member list and the figures from the watched entry. The
// two lookups are independent, so a stream whose member is not listed still gets its figures,
// under a fallback title.
void fill_stream(FeedSummary& f, const session::SessionStatus& status, std::uint64_t id, const FeedContext& ctx) {
  const auto* member = find_member(status, id);
  f.title = member ? member->name : feed_format(texts::kMemberFallback, id);
  if (member) {
    if (auto label = session::member_platform_label(*member)) f.client_text = *label;
    if (member->client) {
      switch (*member->client) {
        case protocol::ClientKind::App: f.client_badge = texts::kBadgeApp; break;
        case protocol::ClientKind::Web: f.client_badge = texts::kBadgeWeb; break;
        case protocol::ClientKind::Whip: f.client_badge = texts::kBadgeWhip; break;
      }
    }
  }
  const auto* w = find_watched(status, id);
  // Until the first packet arrives the feed is not live and all figure texts below keep their
  // defaults.
  if (!w || w->packets == 0) return;
  f.live = true;
  f.bitrate_bps = w->video_bitrate_bps;
  const bool playing = std::holds_alternative<session::ViewerState::Playing>(w->state.value);
  // Outside the playing state the class is 0. A missing loss figure is rated as 0 percent, whereas
  // a missing round trip time is passed on as missing.
  f.quality = playing ? quality_class(w->rtt_ms, w->video_loss_pct.value_or(0.0f)) : 0;
  f.fps_text = feed_format("{:.1f}", static_cast<double>(w->decoded_fps));
  if (w->width != 0) f.resolution_text = feed_format(texts::kSize, w->width, w->height);
  if (w->video_jitter_ms) f.jitter_text = feed_format(texts::kMs1, static_cast<double>(*w->video_jitter_ms));
  if (w->rtt_ms) f.rtt_text = feed_format(texts::kMs1, static_cast<double>(*w->rtt_ms));
  if (w->codec) {
    f.codec_text = *w->codec;
    // A name shorter than the mark never ends with it.
    if (w->decoder && w->decoder->ends_with(texts::kSoftwareMark)) f.codec_text += texts::kSoftwareSuffix;
  }
  // A color not yet known is described through a default ColorSpec, so the line always has its
  // three parts.
  f.signal_text = feed_format(texts::kStreamSignal, w->color_announced.value_or(protocol::ColorSpec{}).describe(),
                              w->color_decoded.value_or(protocol::ColorSpec{}).describe(),
                              playback_mode(*w, ctx.hdr_on_display));
  f.packets_text = std::to_string(w->packets);
  if (w->video_loss_pct) f.loss_text = feed_format(texts::kPercent2, static_cast<double>(*w->video_loss_pct));
  f.nacks_plis_text = feed_format(texts::kPair, w->nacks, w->plis);
  f.drops_text = feed_format("{:.0f}", static_cast<double>(latency_figures(*w, ctx.now).local_drops));
  if (w->audio_loss_pct) {
    // The audio buffer gives no lost or late counts, and no NACK count reaches the status.
    f.audio_text = feed_format(texts::kAudioFigures, static_cast<double>(*w->audio_loss_pct),
                               static_cast<double>(w->audio_jitter_ms.value_or(0.0f)), 0, 0, texts::kUnknown);
  }
  if (w->video_buffer) {
    f.video_buffer_text =
        feed_format(texts::kVideoBuffer, w->video_buffer->lost, w->video_buffer->late, w->seconds_awaiting_keyframe);
  }
  // The finite test must come first, since llround has no defined result for NaN or infinity. Text
  // and color share the rounded value and so agree: 45.6 becomes 46 and is already amber.
  if (w->av_offset_ms && std::isfinite(*w->av_offset_ms)) {
    const auto offset = static_cast<std::int64_t>(std::llround(*w->av_offset_ms));
    f.av_sync_text = feed_format(texts::kAvOffset, offset);
    f.av_sync_color = av_sync_color(offset);
  }
  f.subtitle = stream_figures_line(*w);
}

void fill_summary(FeedSummary& f, const session::SessionStatus& status, const FeedKey& key, const FeedContext& context) {
  f.key = key;
  if (key.kind == FeedKind::Own)
    fill_own(f, status, context);
  else
    fill_stream(f, status, key.stream, context);
}

}  // namespace

// The title has no default here because both fill functions set it before they can return.
FeedSummary::FeedSummary()
    : subtitle(texts::kNoLocalTelemetry),
      client_badge(texts::kUnknown),
      fps_text(texts::kUnknown),
      resolution_text(texts::kUnknown),
      jitter_text(texts::kUnknown),
      rtt_text(texts::kUnknown),
      codec_text(texts::kUnknown),
      client_text(texts::kUnknown),
      signal_text(texts::kUnknown),
      packets_text(texts::kUnknown),
      loss_text(texts::kUnknown),
      nacks_plis_text(texts::kUnknown),
      drops_text(texts::kUnknown),
      audio_text(texts::kUnknown),
      video_buffer_text(texts::kUnknown),
      av_sync_text(texts::kUnknown) {}

// Passes on the watched ids in snapshot order; the room view state then decides which feeds exist,
// so other users of that function get the same list.
std::vector<FeedKey> feed_keys(const session::SessionStatus& status) {
  std::vector<std::uint64_t> watched;
  watched.reserve(status.watching.size());
  for (const auto& w : status.watching) watched.push_back(w.stream);
  return app::RoomViewState::feeds(status, watched);
}

std::vector<FeedSummary> diagnostics_stream_filter(const session::SessionStatus& status, const FeedContext& context) {
  std::vector<FeedSummary> out;
  const auto keys = feed_keys(status);
  out.reserve(keys.size());
  // Filled in place: a summary holds some twenty texts.
  for (const auto& key : keys) fill_summary(out.emplace_back(), status, key, context);
  return out;
}

// Does not check that the key is among the available feeds. For a stream no longer watched the
// result has a title but is not live.
FeedSummary build_feed_summary(const session::SessionStatus& status, const FeedKey& key, const FeedContext& context) {
  FeedSummary f;
  fill_summary(f, status, key, context);
  return f;
}

std::string stream_figures_line(const session::WatchedStream& w) {
  // The parts go straight into the line, each after the joiner but the first.
  std::string out;
  // Adds the joiner only when something is already in the line, so a missing part leaves no stray
  // separator. Call it only when a part is certain to follow.
  auto part = [&out]() -> std::back_insert_iterator<std::string> {
    if (!out.empty()) out += texts::kLineJoin;
    return std::back_inserter(out);
  };
  // Rounds to whole frames, so 59.94 shows as 60, and keeps a negative rate from being shown.
  const long rate = std::max(0L, std::lround(w.decoded_fps));
  if (w.layer_heights.size() <= 1) {
    if (w.height != 0) fmt::format_to(part(), fmt::runtime(texts::kLinePixels), w.height, rate);
  } else {
    // With several layers the chosen limit is shown if there is one. For a limit of 720 the line
    // says 720 in the plain pattern; without a limit it gives the current height in the automatic
    // pattern.
    const std::uint32_t height = w.max_height.value_or(w.height);
    if (height != 0)
      fmt::format_to(part(), fmt::runtime(w.max_height ? texts::kLinePixels : texts::kLineAutoPixels), height, rate);
  }
  if (w.packets > 0)
    fmt::format_to(part(), fmt::runtime(texts::kLineMbps), static_cast<double>(w.video_bitrate_bps) / 1e6);
  if (w.codec) {
    // Called for the joiner alone; the codec name is appended directly because it needs no
    // formatting.
    part();
    out += *w.codec;
  }
  if (w.control_status.ping_rtt_ms)
    fmt::format_to(part(), fmt::runtime(texts::kLineChannel), static_cast<double>(*w.control_status.ping_rtt_ms));
  if (w.control_status.input_latency)
    fmt::format_to(part(), fmt::runtime(texts::kLineInput), static_cast<double>(w.control_status.input_latency->p50));
  return out;
}

std::uint32_t av_sync_color(std::int64_t offset_ms) {
  // The direction of the offset does not matter: -60 and 60 are both amber.
  const std::int64_t magnitude = offset_ms < 0 ? -offset_ms : offset_ms;
  if (magnitude < 46) return 0x4EDEA3;
  if (magnitude < 91) return 0xFBBF24;
  return 0xFFB3AD;
}

}  // namespace tavimo::ui::room
