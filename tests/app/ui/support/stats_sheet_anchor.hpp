/*
 * Builds one fixed session status and derives the statistics sheet's display texts from it in two
 * ways, as flat lists that can be compared. sheet_scene fills the status, sheet_inputs passes it
 * to the model and sheet_model_texts flattens the finished model, while sheet_anchor_texts goes
 * straight from the scene to the list through the anchor helpers. Both lists must keep the same
 * order and the same empty placeholders, because one extra or missing string shifts those after
 * it.
 */
#pragma once
// The statistics sheet's benchmark scene and its anchor: the own transmission and three watched, controlled
// streams with every optional figure, 30-sample bitrate histories, eight latency stages per stream and fresh
// host statistics; the display texts of one sheet frame as its model gives them, and the same texts built
// straight from the status with plain fmt::format calls.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/decode/common/latency_trace.hpp"
#include "app/session/session_status.hpp"
#include "app/session/session_updates.hpp"
#include "app/session/session_utils.hpp"
#include "app/ui/room/feed_summary.hpp"
#include "app/ui/room/latency_figures.hpp"
#include "app/ui/room/latency_overlay.hpp"
#include "app/ui/room/quality_class.hpp"
#include "app/ui/room/stats_sheet.hpp"
#include "app/ui/room/texts.hpp"
#include "app/ui/room_view_state.hpp"
#include "core/version.hpp"
#include "platform/identity.hpp"

namespace tavimo::test {

// Owns what the feed context and the model inputs point into, so it has to outlive both.
struct SheetScene {
  session::SessionStatus status;
  app::RoomViewState room_view;
  settings::Preset preset;
  core::Instant now{};
  // The elision widths come from this: 316 - 126 = 190 for the header title and subtitle, 316 - 24
  // - 8 - 132 = 152 for a chooser title.
  float card_width = 316;
};

// Transmitting an HDR monitor in AV1 while watching and controlling three hosts; `target` is the inspected feed.
inline SheetScene sheet_scene(app::FeedKey target) {
  using namespace std::chrono_literals;
  SheetScene s;
  // Well past the clock's zero, so the figures stamped one second earlier still have a positive
  // time.
  s.now = core::Instant{} + 600s;
  s.preset.codec = settings::VideoCodec::Av1;
  s.preset.fps = 60;
  s.preset.kbps = 12000;
  session::SessionStatus& st = s.status;
  st.phase = session::SessionPhase::Transmitting;
  st.own_session = protocol::SessionId{1};
  st.own_name = "eu";
  const char* names[] = {"eu", "Ana Beatriz", "Carlos Eduardo Nogueira de Albuquerque", "Dênis"};
  const char* platforms[] = {"linux", "windows", "linux", "macos"};
  // Member ids run from 1 to 4 and index the arrays with id - 1; id 1 is the own session set
  // above.
  for (std::uint64_t id = 1; id <= 4; ++id) {
    session::MemberStatus m;
    m.session = protocol::SessionId{id};
    m.name = names[id - 1];
    m.platform = platforms[id - 1];
    m.version = "0.8." + std::to_string(id);
    m.client = protocol::ClientKind::App;
    st.members.push_back(std::move(m));
  }

  // The own transmission.
  session::TransmissionStatus tx;
  tx.codec = "AV1";
  tx.color_intended.depth = protocol::ColorDepth::Ten;
  tx.color_intended.primaries = protocol::ColorPrimaries::Bt2020;
  tx.color_intended.transfer = protocol::ColorTransfer::Pq;
  // own_sections divides this by 10000, so it is shown as 1000 nits.
  tx.color_intended.mastering = protocol::MasteringDisplay{.max_luminance = 10'000'000};
  tx.color_detected = tx.color_intended;
  tx.rtt_ms = 21.4f;
  tx.loss_pct = 0.35f;
  tx.send_wait_ms = 1.2f;
  // One second old, within the four seconds own_sections accepts; older figures would turn
  // round-trip time, loss and NACKs into unknown.
  tx.stats_at = s.now - 1s;
  tx.nacks = 42;
  tx.plis = 3;
  tx.target_fps = 60;
  tx.width = 2560;
  tx.height = 1440;
  decode::LatencySummary host;
  // The figures grow by one per stage, so two stages swapped by mistake would give different
  // texts.
  for (std::size_t i = 0; i < decode::kHostStages.size(); ++i)
    host.stages.push_back({decode::kHostStages[i], {1.5f + static_cast<float>(i), 3.25f + static_cast<float>(i), 60}});
  host.frames = 60;
  tx.latency = host;
  st.transmission = tx;
  session::PublicationStatus publication;
  // The index counts from zero and the text from one, so this is shown as monitor 1.
  publication.request.target = session::MonitorTarget{.name = "DP-1", .index = 0, .width = 2560, .height = 1440};
  st.publication = publication;
  st.encoder = "svtav1enc";
  st.packets = 913'244;
  st.local_drops = 12;
  st.bitrate_bps = 11'480'000;
  st.fps = 59.7f;
  // Needed together with a packet count above zero; without both, the own feed's chooser row shows
  // no bitrate.
  st.media_connected = true;

  // Three watched streams, each controlled, with host statistics a second old.
  for (std::uint64_t id = 2; id <= 4; ++id) {
    // Makes the figures differ between streams: stream 2 gets 0.5 % loss, 4.5 ms jitter and 32 ms
    // round trip, stream 4 gets 1.0 %, 6.5 ms and 34 ms.
    const float k = static_cast<float>(id);
    // The stream id equals the member's session id; the anchor finds a stream's member by that
    // equality.
    st.streams.push_back(id);
    session::WatchedStream w;
    w.stream = id;
    w.publisher = names[id - 1];
    w.state.value = session::ViewerState::Playing{};
    w.decoder = id == 4 ? "avdec_h264 (software)" : "nvh264dec";
    w.codec = "H.264";
    w.color_announced = protocol::ColorSpec{protocol::ColorDepth::Eight,    protocol::ColorPrimaries::Bt709,
                                            protocol::ColorTransfer::Bt709, protocol::ColorMatrix::Bt709,
                                            protocol::ColorRange::Limited,  protocol::ChromaSubsampling::C420};
    w.color_decoded = w.color_announced;
    w.layer_height = 1080;
    w.layer_heights = {720, 1080};
    // A height cap together with more than one layer makes figures_line show the cap without the
    // "Auto" prefix.
    w.max_height = 1080;
    w.packets = 400'000 + 1000 * id;
    w.nacks = 17 * id;
    w.plis = id;
    w.video_bitrate_bps = 2'500'000 * id;
    w.audio_bitrate_bps = 128'000;
    w.video_loss_pct = 0.25f * k;
    w.audio_loss_pct = 0.5f;
    w.video_lost_packets = 120;
    // Expected packets are the received ones plus the 120 lost.
    w.video_expected_packets = w.packets + 120;
    w.video_jitter_ms = 2.5f + k;
    w.audio_jitter_ms = 4.0f;
    w.rtt_ms = 30.0f + k;
    w.received_fps = 60;
    w.decoded_fps = 59.5f;
    // Two below the received rate, which gives the 2/s of local drops in the quality line.
    w.shown_fps = 58.0f;
    w.width = 1920;
    w.height = 1080;
    w.av_offset_ms = -12.4f * k;
    w.audio_level = session::AudioLevel{0.2f, 0.5f};
    decode::LatencySummary local;
    for (std::size_t i = 0; i < 8; ++i)
      local.stages.push_back(
          {decode::kReceiveStages[i], {0.5f * static_cast<float>(i + 1), k + static_cast<float>(i), 58}});
    local.frames = 58;
    w.latency = local;
    w.video_buffer = session::VideoBufferCounts{4, 2};
    w.seconds_awaiting_keyframe = 1;
    w.route = "sfu";
    // Being in control is what adds the host and path rows to this stream's sections.
    w.control = session::ControlMode::Control;
    w.control_status.ping_rtt_ms = 24.0f + k;
    w.control_status.input_latency = decode::Percentiles{9.0f, 14.5f, 120};
    protocol::HostStatsWindow stats;
    stats.window_ms = 1000;
    stats.target_fps = 60;
    stats.captured = 60;
    stats.skipped = 2;
    stats.sent = 58;
    stats.encode_p50 = 41;
    stats.host_p50 = 63;
    stats.host_p95 = 97;
    stats.send_wait = 5;
    stats.bitrate_kbps = 9000;
    stats.uplink_loss = 150;
    stats.uplink_rtt = 35;
    w.control_status.host_stats = stats;
    w.control_status.host_stats_at = s.now - 1s;
    st.watching.push_back(std::move(w));
  }

  // The bitrate histories the chart draws (the model itself does not read them).
  for (const auto& key : app::RoomViewState::feeds(st)) {
    auto& history = s.room_view.bitrate_history[key];
    // The flag is false at samples 3, 10, 17 and so on, which puts gaps in the series, while the
    // value climbs by 0.1 per sample from 2.0.
    for (std::size_t i = 0; i < app::kBitrateHistory; ++i)
      history.push_back({i % 7 != 3, 2.0f + 0.1f * static_cast<float>(i)});
  }
  // Not checked against the feeds here; sheet_anchor_texts needs it to name one of them.
  s.room_view.stats_target = target;
  return s;
}

// The context keeps the address of the scene's preset, so a temporary scene must not be passed.
inline ui::room::FeedContext sheet_feed_context(const SheetScene& s) {
  ui::room::FeedContext ctx;
  ctx.preset = &s.preset;
  ctx.now = s.now;
  return ctx;
}

// The model's inputs for the scene's feed list, as the sheet's view gives them.
inline ui::room::StatsSheetInputs sheet_inputs(const SheetScene& s, std::span<const ui::room::FeedSummary> feeds) {
  // Nothing is copied from the feed list or the status: the inputs hold a span and a pointer, and
  // both owners have to stay alive and unchanged while the model reads them.
  ui::room::StatsSheetInputs in;
  in.feeds = feeds;
  in.target = s.room_view.stats_target;
  in.status = &s.status;
  in.now = s.now;
  in.card_width = s.card_width;
  return in;
}

// The model's texts in drawing order: header, chooser rows, sections, footer.
inline std::vector<std::string> sheet_model_texts(const ui::room::StatsSheetModel& m) {
  // Each part adds a fixed number of strings: five for the header, five per chooser row, three for
  // the quality line, two per tile, three per table row and two per footer button. Empty tooltips
  // are kept, so a position always means the same thing.
  std::vector<std::string> out{m.handle_label, m.live_text, m.avatar, m.title, m.subtitle};
  for (const auto& r : m.chooser.rows)
    out.insert(out.end(), {r.full_title, r.title, r.badge, r.bitrate_text, r.subtitle});
  const auto& s = m.sections;
  // Adds an entry that the anchor never produces, so the two lists can agree only for a target
  // whose sections carry no message.
  if (s.message) out.push_back(*s.message);
  out.insert(out.end(), {s.quality_name, s.bitrate_text, s.side_text});
  for (const auto& t : s.tiles) out.insert(out.end(), {t.label, t.value});
  for (const auto* rows : {&s.info_rows, &s.packet_rows, &s.latency_rows})
    for (const auto& r : *rows) out.insert(out.end(), {r.label, r.value, r.tooltip});
  for (const auto& b : m.footer) out.insert(out.end(), {b.label, b.disabled_tooltip});
  return out;
}

namespace anchor {

// Each text moved to the end of `out` (a braced list would copy them).
template <class... Texts>
void put(std::vector<std::string>& out, Texts&&... texts) {
  (out.push_back(std::forward<Texts>(texts)), ...);
}

inline std::string text(std::string_view t) { return std::string(t); }

// The longest prefix of whole characters that fits, with "…"; the measure is any callable.
template <class Measure>
std::string elide(Measure& measure, std::string_view t, float max_width, float size, bool monospace) {
  if (measure(t, size, monospace) <= max_width) return std::string(t);
  std::string candidate;
  std::size_t length = t.size();
  while (length > 0) {
    // Steps back one whole UTF-8 character: bytes of the form 10xxxxxx continue a character, so
    // the inner loop goes on to its lead byte. Cutting "Dê" (three bytes) goes from 3 to 2, which
    // is a continuation byte, then to 1, and leaves "D".
    --length;
    while (length > 0 && (static_cast<unsigned char>(t[length]) & 0xC0) == 0x80) --length;
    // The same buffer is refilled for each try, and the ellipsis is measured together with the
    // prefix because it takes up width too.
    candidate.assign(t.substr(0, length));
    candidate += ui::room::texts::kEllipsis;
    if (measure(candidate, size, monospace) <= max_width) return candidate;
  }
  // Returned without a fit, so for a very small max_width the result can be wider than asked.
  return std::string(ui::room::texts::kEllipsis);
}

inline std::string ms_or_unknown(const std::optional<float>& v) {
  return v ? fmt::format("{:.1f} ms", *v) : text(ui::room::texts::kUnknown);
}

inline std::string percent(double v) {
  // Uses a decimal comma, 1.5 becoming "1,5%". The packet loss rows do not go through here and
  // keep the point.
  std::string out = fmt::format("{:.1f}%", v);
  std::replace(out.begin(), out.end(), '.', ',');
  return out;
}

inline std::string pair(const std::optional<float>& p50, const std::optional<float>& p95) {
  // Without a median the whole pair is unknown, even if a 95th percentile exists; with only the
  // median the second place is a dash, as in "12.0 / —".
  if (!p50) return text(ui::room::texts::kUnknown);
  if (!p95) return fmt::format("{:.1f} / —", *p50);
  return fmt::format("{:.1f} / {:.1f}", *p50, *p95);
}

inline bool hdr(protocol::ColorTransfer t) {
  return t == protocol::ColorTransfer::Pq || t == protocol::ColorTransfer::Hlg;
}

// Returns a pointer into the status, or null when the stream is not watched; it is valid only
// while that list stays unchanged.
inline const session::WatchedStream* watched(const session::SessionStatus& st, std::uint64_t id) {
  for (const auto& w : st.watching)
    if (w.stream == id) return &w;
  return nullptr;
}

// Compares a stream id with the member's session id; null when nobody in the room has it.
inline const session::MemberStatus* member(const session::SessionStatus& st, std::uint64_t id) {
  for (const auto& m : st.members)
    if (m.session.value == id) return &m;
  return nullptr;
}

inline std::string figures_line(const session::WatchedStream& w) {
  std::string out;
  // The separator goes in only before a later part, so a figure that is left out leaves no stray
  // dot.
  auto add = [&out](const std::string& part) {
    if (!out.empty()) out += " · ";
    out += part;
  };
  // Rounds halves away from zero, so the scene's 59.5 is shown as 60, and a negative rate is shown
  // as 0.
  const long rate = std::max(0L, std::lround(w.decoded_fps));
  // With at most one layer there is nothing to choose, so the picture's own height is shown. With
  // several, the cap is shown if set, otherwise the current height marked "Auto": "1080p60"
  // against "Auto · 1080p60". A height of zero leaves the part out.
  if (w.layer_heights.size() <= 1) {
    if (w.height != 0) add(fmt::format("{}p{}", w.height, rate));
  } else if (const std::uint32_t h = w.max_height.value_or(w.height); h != 0) {
    add(w.max_height ? fmt::format("{}p{}", h, rate) : fmt::format("Auto · {}p{}", h, rate));
  }
  if (w.packets > 0) add(fmt::format("{:.1f} Mb/s", static_cast<double>(w.video_bitrate_bps) / 1e6));
  if (w.codec) add(*w.codec);
  if (w.control_status.ping_rtt_ms)
    add(fmt::format("canal {:.1f} ms", static_cast<double>(*w.control_status.ping_rtt_ms)));
  if (w.control_status.input_latency)
    add(fmt::format("entrada {:.0f} ms", static_cast<double>(w.control_status.input_latency->p50)));
  return out;
}

inline void stage_rows(std::vector<std::string>& out, const decode::LatencySummary* stages) {
  namespace t = ui::room::texts;
  // No summary yet still gives one full row of three strings, with an empty tooltip.
  if (!stages) {
    put(out, text(t::kSheetMeasuring), text(t::kSheetAwaitingFrames), std::string());
    return;
  }
  // The trailing empty string is the row's tooltip. A summary that exists but has no stages adds
  // no rows.
  for (const auto& s : stages->stages)
    out.insert(
        out.end(),
        {fmt::format("{}:", s.name), fmt::format("{:.1f} / {:.1f}  ({})", s.value.p50, s.value.p95, s.value.n), {}});
}

inline void own_sections(std::vector<std::string>& out, const SheetScene& scene) {
  namespace t = ui::room::texts;
  const auto& st = scene.status;
  const auto& tx = st.transmission;
  // The age is cut to whole seconds before the comparison, so figures 4.9 s old still count as
  // recent and those 5 s old do not.
  const bool recent =
      tx && tx->stats_at && std::chrono::duration_cast<std::chrono::seconds>(scene.now - *tx->stats_at).count() <= 4;
  const std::uint8_t q = recent ? ui::room::quality_class(tx->rtt_ms, tx->loss_pct) : 0;
  const std::string unknown = text(t::kUnknown);
  // The index is held to 4 at most so that a larger class cannot read further into the table. For
  // the scene the bitrate is shown as 11.5 and the 12000 kbps target as 12M.
  put(out, text(t::kQualityNames[std::min<std::size_t>(q, 4)]),
      fmt::format("{:.1f}", static_cast<float>(static_cast<double>(st.bitrate_bps) / 1e6)),
      fmt::format("Alvo: {:.0f}M   {} pacotes descartados no envio", static_cast<float>(scene.preset.kbps) / 1000.0f,
                  st.local_drops));
  // Before a transmission exists the target rate comes from the preset. Both dimensions must be
  // known to show a size, and jitter is unknown for the own feed whatever the status holds.
  put(out, text(t::kSheetFpsOwn),
      fmt::format("{:.1f} / {}", static_cast<double>(st.fps), tx ? tx->target_fps : scene.preset.fps),
      text(t::kSheetResOwn),
      tx && tx->width != 0 && tx->height != 0 ? fmt::format("{}×{}", tx->width, tx->height)
                                              : text(t::kAwaitingMeasurement),
      text(t::kSheetJitter), unknown, text(t::kSheetRtt), recent ? ms_or_unknown(tx->rtt_ms) : unknown);
  const std::string_view codec_name = session::codec_display_name(scene.preset.codec);
  std::string signal = unknown;
  if (tx) {
    std::string origin = text(t::kOriginSdr);
    if (hdr(tx->color_intended.transfer)) {
      origin = text(t::kOriginHdr);
      if (st.publication)
        if (const auto* monitor = std::get_if<session::MonitorTarget>(&st.publication->request.target)) {
          // The peak brightness is shown only if mastering data exists and is above zero;
          // otherwise just the monitor number is. The scene gives "Origem HDR (monitor 1, 1000
          // nits)". A publication that is not a monitor keeps the general HDR text set above.
          const auto& mastering = tx->color_intended.mastering;
          origin = mastering && mastering->max_luminance > 0
                       ? fmt::format("Origem HDR (monitor {}, {:.0f} nits)", monitor->index + 1,
                                     static_cast<double>(mastering->max_luminance) / 10000.0)
                       : fmt::format("Origem HDR (monitor {})", monitor->index + 1);
        }
    }
    // A copy, since an HDR transfer replaces the name. Only the exact names "AV1" and "H.265" are
    // replaced; others pass through as they are.
    std::string codec = tx->codec;
    if (hdr(tx->color_intended.transfer) && codec == "AV1") codec = t::kAv1Hdr;
    if (hdr(tx->color_intended.transfer) && codec == "H.265") codec = t::kHevcHdr;
    // A detected colour that is present but unknown counts the same as none: the text says the
    // encoder is still awaited.
    const std::string encoder = !tx->color_detected || tx->color_detected->is_unknown()
                                    ? text(t::kAwaitingEncoder)
                                    : fmt::format("{} (no codificador)", tx->color_detected->describe());
    signal = fmt::format("{} → {} → {}", origin, codec, encoder);
  }
  put(out, text(t::kSheetCodec), fmt::format("{} / {}", codec_name, st.encoder.value_or(unknown)), std::string(),
      text(t::kSheetClient), fmt::format("{} {}", platform::platform_display_name(), core::kVersion), std::string(),
      text(t::kSheetSignal), std::move(signal), std::string());
  // The sent count does not depend on the age of the figures, whereas loss and NACKs do. The scene
  // shows "0.35%" and "42 / 3".
  put(out, text(t::kSheetSent), std::to_string(st.packets), std::string(), text(t::kSheetLoss),
      recent && tx->loss_pct ? fmt::format("{:.2f}%", static_cast<double>(*tx->loss_pct)) : unknown, std::string(),
      text(t::kSheetNacks), recent ? fmt::format("{} / {}", tx->nacks, tx->plis) : unknown, std::string(),
      text(t::kSheetJitterDelay), unknown, std::string());
  stage_rows(out, tx && tx->latency ? &*tx->latency : nullptr);
}

inline void stream_sections(std::vector<std::string>& out, const SheetScene& scene, const session::WatchedStream& w) {
  namespace t = ui::room::texts;
  const auto& st = scene.status;
  const std::string unknown = text(t::kUnknown);
  const bool playing = std::holds_alternative<session::ViewerState::Playing>(w.state.value);
  // A missing loss counts as zero for the class, although the loss row below shows it as unknown.
  // A stream that is not playing gets class 0.
  const std::uint8_t q = playing ? ui::room::quality_class(w.rtt_ms, w.video_loss_pct.value_or(0.0f)) : 0;
  // Held at zero, because the two rates can briefly put shown above received.
  const float drops = std::max(0.0f, w.received_fps - w.shown_fps);
  put(out, text(t::kQualityNames[std::min<std::size_t>(q, 4)]),
      fmt::format("{:.1f}", static_cast<float>(static_cast<double>(w.video_bitrate_bps) / 1e6)),
      fmt::format("Descartes aqui: {:.0f}/s", static_cast<double>(drops)));
  put(out, text(t::kSheetFpsStream), fmt::format("{:.1f}", static_cast<double>(w.decoded_fps)),
      text(t::kSheetResStream), w.width != 0 ? fmt::format("{}×{}", w.width, w.height) : unknown, text(t::kSheetJitter),
      ms_or_unknown(w.video_jitter_ms), text(t::kSheetRtt), ms_or_unknown(w.rtt_ms));
  std::string codec = unknown;
  // The software suffix needs a known codec; a decoder name alone leaves the text unknown.
  if (w.codec) {
    codec = *w.codec;
    if (w.decoder && w.decoder->ends_with(t::kSoftwareMark)) codec += t::kSoftwareSuffix;
  }
  const session::MemberStatus* m = member(st, w.stream);
  std::string client = unknown;
  // The client stays unknown both when the member has left and when the member has no platform
  // label.
  if (m)
    if (auto label = session::member_platform_label(*m)) client = std::move(*label);
  // A missing colour becomes a default ColorSpec, so both can be described below without another
  // test.
  const protocol::ColorSpec decoded = w.color_decoded.value_or(protocol::ColorSpec{});
  const protocol::ColorSpec announced = w.color_announced.value_or(protocol::ColorSpec{});
  // The decoded colour decides first. The announced one is used only while the decoded one is
  // unknown, and then only with 16-bit decoding; every other case stays SDR, as do the scene's
  // BT.709 streams.
  std::string_view mode = t::kPlaybackSdr;
  if (hdr(decoded.transfer))
    mode = w.decodes_16bit ? t::kPlaybackToneMapped : t::kPlaybackSdrUnadapted;
  else if (decoded.is_unknown() && hdr(announced.transfer) && w.decodes_16bit)
    mode = t::kPlaybackToneMapped;
  put(out, text(t::kSheetCodec), std::move(codec), std::string(), text(t::kSheetClient), std::move(client),
      std::string(), text(t::kSheetSignal),
      fmt::format("{} (anunciado) · {} (recebido) → {}", announced.describe(), decoded.describe(), mode),
      std::string());
  put(out, text(t::kSheetReceived), std::to_string(w.packets), std::string(), text(t::kSheetLoss),
      w.video_loss_pct ? fmt::format("{:.2f}%", static_cast<double>(*w.video_loss_pct)) : unknown, std::string(),
      text(t::kSheetNacks), fmt::format("{} / {}", w.nacks, w.plis), std::string());
  // The offset must be finite before it is rounded to an integer, since NaN or infinity has no
  // integer value. The sign is always written: stream 2's -24.8 becomes "-25 ms" and zero would be
  // "+0 ms". In the audio row a missing jitter is shown as 0.0 if the loss is known.
  put(out, text(t::kSheetVideoBuffer),
      w.video_buffer
          ? fmt::format("{} / {} · {} s", w.video_buffer->lost, w.video_buffer->late, w.seconds_awaiting_keyframe)
          : unknown,
      text(t::kSheetVideoBufferTip), text(t::kSheetAvSync),
      w.av_offset_ms && std::isfinite(*w.av_offset_ms)
          ? fmt::format("{:+} ms", static_cast<std::int64_t>(std::llround(*w.av_offset_ms)))
          : unknown,
      text(t::kSheetAvSyncTip), text(t::kSheetAudio),
      w.audio_loss_pct ? fmt::format("{:.2f}% · {:.1f} ms · 0 / 0 · —", static_cast<double>(*w.audio_loss_pct),
                                     static_cast<double>(w.audio_jitter_ms.value_or(0.0f)))
                       : unknown,
      text(t::kSheetAudioTip));
  put(out, text(t::kSheetReception), text(w.low_latency ? t::kSheetNoJitterBuffer : t::kSheetJitterBuffer),
      std::string());
  if (w.control) {
    // The figures are numbers; only their texts are built here.
    const ui::room::LatencyFigures f = ui::room::latency_figures(w, scene.now);
    std::string skips = unknown;
    // Three outcomes: no rate leaves the text unknown, a rate alone gives "3/s", and a rate with
    // its share gives "3/s (5,0%)".
    if (f.host_skips)
      skips = f.host_skip_share ? fmt::format("{:.0f}/s ({})", *f.host_skips, percent(*f.host_skip_share))
                                : fmt::format("{:.0f}/s", *f.host_skips);
    // The video and input paths need both percentiles or show unknown; only the host path can show
    // a median with a dash.
    put(out, text(t::kSheetHostRtt), ms_or_unknown(f.host_rtt), std::string(), text(t::kSheetVideoPath),
        f.video && f.video_p95 ? pair(f.video, f.video_p95) : unknown, text(t::kSheetPathTip), text(t::kSheetInputPath),
        f.input && f.input_p95 ? pair(f.input, f.input_p95) : unknown, text(t::kSheetPathTip), text(t::kSheetHostPath),
        pair(f.host, f.host_p95), std::string(), text(t::kSheetHostSkips), std::move(skips), std::string(),
        text(t::kSheetUplinkLoss), f.uplink_loss ? percent(*f.uplink_loss) : unknown, std::string(),
        text(t::kSheetBottleneck), text(ui::room::bottleneck_name(f.bottleneck)), std::string());
  }
  // Comes after the control rows, so those stand ahead of the stages in the list.
  stage_rows(out, w.latency ? &*w.latency : nullptr);
}

}  // namespace anchor

// The same texts as sheet_model_texts, for a live target, built straight from the scene's status.
template <class Measure>
std::vector<std::string> sheet_anchor_texts(const SheetScene& scene, Measure&& measure) {
  namespace t = ui::room::texts;
  using anchor::text;
  const auto& st = scene.status;
  // Read without a test, so the scene must have a target. A stream target must also be watched,
  // because its sections dereference the watched entry.
  const app::FeedKey target = *scene.room_view.stats_target;
  std::vector<std::string> out;
  out.reserve(128);

  struct Feed {
    app::FeedKey key;
    std::string title, badge, subtitle;
    // Empty means there is no telemetry, and the chooser row then shows its no-data text.
    std::optional<std::uint64_t> bitrate;
  };
  std::vector<Feed> feeds;
  for (const auto& key : app::RoomViewState::feeds(st, st.streams)) {
    // Starts with an unknown badge and the no-telemetry subtitle; the branches below replace them
    // only where the status has something better.
    Feed f{key, {}, text(t::kUnknown), text(t::kNoLocalTelemetry), {}};
    if (key.kind == app::FeedKey::Kind::Own) {
      f.title = t::kOwnFeedTitle;
      f.badge = t::kOwnBadge;
      if (st.packets != 0 && st.media_connected) {
        f.bitrate = st.bitrate_bps;
        f.subtitle = fmt::format("{} • {:.1f} Mb/s", session::codec_display_name(scene.preset.codec),
                                 static_cast<double>(st.bitrate_bps) / 1e6);
      }
    } else {
      const auto* m = anchor::member(st, key.stream);
      // A stream without a member is named by its number, such as "membro 7".
      f.title = m ? m->name : fmt::format("membro {}", key.stream);
      // A member whose client is not reported keeps the unknown badge.
      if (m && m->client) {
        switch (*m->client) {
          case protocol::ClientKind::App:
            f.badge = t::kBadgeApp;
            break;
          case protocol::ClientKind::Web:
            f.badge = t::kBadgeWeb;
            break;
          case protocol::ClientKind::Whip:
            f.badge = t::kBadgeWhip;
            break;
        }
      }
      // Being watched is not enough: until the first packet arrives the row keeps its no-telemetry
      // texts.
      if (const auto* w = anchor::watched(st, key.stream); w && w->packets != 0) {
        f.bitrate = w->video_bitrate_bps;
        f.subtitle = anchor::figures_line(*w);
      }
    }
    feeds.push_back(std::move(f));
  }
  // Searched only after the list is complete, because a push_back could move the feeds and leave
  // this pointer dangling. The header uses it without a null test, so the target must be among the
  // feeds.
  const Feed* selected = nullptr;
  for (const auto& f : feeds)
    if (f.key == target) selected = &f;

  // Header.
  out.push_back(text(t::kSheetExpand));
  out.push_back(text(t::kSheetLive));
  const std::string_view title = selected->title;
  const auto lead = static_cast<unsigned char>(title[0]);
  // The avatar is the title's first whole character, its byte count read from the UTF-8 lead byte:
  // 0x44 gives one byte, 0xC3 two, 0xE2 three and 0xF0 four.
  out.push_back(std::string(title.substr(0, lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1)));
  out.push_back(anchor::elide(measure, title, scene.card_width - 126, 12, false));
  // The subtitle has the title's width limit but is measured at size 11 in the monospace font.
  out.push_back(anchor::elide(measure, selected->subtitle, scene.card_width - 126, 11, true));
  // Chooser rows.
  for (const auto& f : feeds) {
    // The full title goes in before the elided one, matching full_title and title in the model's
    // row.
    out.push_back(f.title);
    out.push_back(anchor::elide(measure, f.title, scene.card_width - 24 - 8 - 132, 12, false));
    out.push_back(f.badge);
    out.push_back(f.bitrate ? fmt::format("{:.1f} Mb/s", static_cast<double>(*f.bitrate) / 1e6)
                            : text(t::kChooserNoData));
    out.push_back(f.subtitle);
  }
  // Sections.
  if (target.kind == app::FeedKey::Kind::Own)
    anchor::own_sections(out, scene);
  else
    anchor::stream_sections(out, scene, *anchor::watched(st, target.stream));
  // Footer.
  const bool restart = target.kind == app::FeedKey::Kind::Own && st.phase == session::SessionPhase::Transmitting;
  // Each button gives a label and the tooltip it shows while disabled, empty if it is enabled.
  // Restart is enabled only for the own feed while transmitting, so in this scene a stream target
  // gets the restart tip and the own target an empty string.
  anchor::put(out, text(t::kSheetCopyButton), std::string(), text(t::kSheetSaveButton), std::string(),
              text(t::kSheetRestartButton), restart ? std::string() : text(t::kSheetRestartTip));
  return out;
}

}  // namespace tavimo::test
