/*
 * Builds the statistics sheet as plain data and runs the diagnostics export on a worker thread.
 * stats_sheet_model finds the feed matching the target, then derives the header, chooser, body
 * sections and footer from that feed and the session status. Absent measurements become
 * placeholder text, so drawing code receives finished strings. StatsExport is separate from the
 * model: start launches a save, running reports it as busy, and take hands over its result and
 * frees it for the next save.
 */
#include "app/ui/room/stats_sheet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/session/session_status.hpp"
#include "app/ui/room/latency_figures.hpp"
#include "app/ui/room/latency_overlay.hpp"
#include "app/ui/room/text_fit.hpp"
#include "app/ui/room/texts.hpp"

namespace tavimo::ui::room {

namespace {

// The format is chosen at run time, so fmt cannot check it during compilation. A text whose
// placeholders do not fit the arguments throws when formatted.
template <typename... Args>
std::string sheet_format(std::string_view format, Args&&... args) {
  return fmt::format(fmt::runtime(format), std::forward<Args>(args)...);
}

std::string tenth(float v) { return fmt::format("{:.1f}", v); }

// Without the first figure the whole pair is unknown, even if the second exists. With only the
// first, 12 gives "12.0 / " followed by the unknown mark.
std::string pair_text(const std::optional<float>& p50, const std::optional<float>& p95) {
  if (!p50) return std::string(texts::kUnknown);
  if (!p95) return fmt::format("{:.1f} / {}", *p50, texts::kUnknown);
  return fmt::format("{:.1f} / {:.1f}", *p50, *p95);
}

// The pointer refers into `status.watching`, so it is valid only while that status lives and its
// list is unchanged. Null when no entry has the id.
const session::WatchedStream* find_stream(const session::SessionStatus& status, std::uint64_t id) {
  for (const auto& w : status.watching)
    if (w.stream == id) return &w;
  return nullptr;
}

// The first whole UTF-8 character of `text`, "—" when empty.
std::string first_character(std::string_view text) {
  if (text.empty()) return std::string(texts::kUnknown);
  std::size_t n = 1;
  // The lead byte gives the length: 0xC3 means two bytes, so "é" is kept whole. The cast to
  // unsigned matters because bytes above 0x7F may be negative as char. The length is capped in
  // case the text ends mid-character.
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead >= 0xF0) n = 4;
  else if (lead >= 0xE0) n = 3;
  else if (lead >= 0xC0) n = 2;
  return std::string(text.substr(0, std::min(n, text.size())));
}

// Stream feeds get a reception row, then the control figures if the stream has control, then the
// stage rows. Own feeds take their stages from the transmission alone. If no stage summary is
// found, including when the stream has left the status, one "measuring" row closes the list.
void add_latency_rows(StatsSections& s, const FeedSummary& feed, const session::SessionStatus& status,
                      core::Instant now) {
  const decode::LatencySummary* stages = nullptr;
  if (feed.key.kind == FeedKind::Stream) {
    if (const auto* w = find_stream(status, feed.key.stream)) {
      // Counts the reception row, the seven control rows, and the stage rows or the single row
      // that replaces them. Keep the 7 in step with the pushes below.
      s.latency_rows.reserve(1 + (w->control ? 7 : 0) + (w->latency ? w->latency->stages.size() : 1));
      s.latency_rows.push_back({std::string(texts::kSheetReception),
                                std::string(w->low_latency ? texts::kSheetNoJitterBuffer : texts::kSheetJitterBuffer)});
      if (w->control) {
        const LatencyFigures f = latency_figures(*w, now);
        const std::string unknown(texts::kUnknown);
        s.latency_rows.push_back(
            {std::string(texts::kSheetHostRtt), f.host_rtt ? fmt::format("{:.1f} ms", *f.host_rtt) : unknown});
        // The video and input paths need both figures or show as unknown, while the host path
        // below accepts a lone first figure.
        s.latency_rows.push_back({std::string(texts::kSheetVideoPath),
                                  f.video && f.video_p95 ? pair_text(f.video, f.video_p95) : unknown, 0xDFE2ED,
                                  std::string(texts::kSheetPathTip)});
        s.latency_rows.push_back({std::string(texts::kSheetInputPath),
                                  f.input && f.input_p95 ? pair_text(f.input, f.input_p95) : unknown, 0xDFE2ED,
                                  std::string(texts::kSheetPathTip)});
        s.latency_rows.push_back({std::string(texts::kSheetHostPath), pair_text(f.host, f.host_p95)});
        // The share is added in brackets only when it is known; without a skip rate the row stays
        // unknown, whatever the share.
        std::string skips = unknown;
        if (f.host_skips)
          skips = f.host_skip_share ? fmt::format("{:.0f}/s ({})", *f.host_skips, percent_text(*f.host_skip_share))
                                    : fmt::format("{:.0f}/s", *f.host_skips);
        s.latency_rows.push_back({std::string(texts::kSheetHostSkips), skips});
        s.latency_rows.push_back(
            {std::string(texts::kSheetUplinkLoss), f.uplink_loss ? percent_text(*f.uplink_loss) : unknown});
        s.latency_rows.push_back({std::string(texts::kSheetBottleneck), std::string(bottleneck_name(f.bottleneck))});
      }
      if (w->latency) stages = &*w->latency;
    }
  } else if (status.transmission && status.transmission->latency) {
    stages = &*status.transmission->latency;
    s.latency_rows.reserve(stages->stages.size());
  }
  if (!stages) {
    s.latency_rows.push_back({std::string(texts::kSheetMeasuring), std::string(texts::kSheetAwaitingFrames), 0x8C909F});
    return;
  }
  for (const auto& stage : stages->stages)
    s.latency_rows.push_back({fmt::format("{}:", stage.name),
                              fmt::format("{:.1f} / {:.1f}  ({})", stage.value.p50, stage.value.p95, stage.value.n)});
}

}  // namespace

// Levels 1 and 2 share a colour; 0 and values above 4 fall through to the neutral grey.
std::uint32_t quality_code(std::uint8_t quality) {
  switch (quality) {
    case 1:
    case 2: return 0x4EDEA3;
    case 3: return 0xFBBF24;
    case 4: return 0xFFB3AD;
    default: return 0x8C909F;
  }
}

// Without a feed, or with one that is not live, only the message is filled and the rows stay
// empty. Otherwise `feed` decides both the labels and which packet rows appear, and `status` and
// `now` serve the latency rows.
StatsSections stats_sections(const FeedSummary* feed, const session::SessionStatus& status, core::Instant now) {
  StatsSections s;
  if (!feed) {
    s.message = std::string(texts::kSheetNoFeed);
    return s;
  }
  // Set before the live test, so a feed without samples still reports its kind.
  s.kind = feed->key.kind;
  if (!feed->live) {
    s.message = std::string(texts::kSheetNoSamples);
    return s;
  }
  const bool own = feed->key.kind == FeedKind::Own;
  const std::uint32_t q = quality_code(feed->quality);
  s.quality_code = q;
  // The index is capped at 4, so larger quality values use the name at 4.
  s.quality_name = std::string(texts::kQualityNames[std::min<std::size_t>(feed->quality, 4)]);
  s.bitrate_text = feed->bitrate_bps ? tenth(static_cast<float>(*feed->bitrate_bps / 1e6)) : std::string(texts::kUnknown);
  if (own) {
    const std::string target = feed->target_mbps ? fmt::format("{:.0f}M", *feed->target_mbps) : std::string(texts::kUnknown);
    s.side_text = sheet_format(texts::kSheetOwnSide, target, feed->drops_text);
  } else {
    s.side_text = sheet_format(texts::kSheetStreamSide, feed->drops_text);
  }
  // A missing or zero target leaves the fill unset and avoids dividing by zero. At 6,000,000 bit/s
  // against a target of 8 the fill is 0.75; at 12,000,000 it is capped at 1.
  if (feed->bitrate_bps && feed->target_mbps && *feed->target_mbps > 0)
    s.target_fill = std::min(1.0f, static_cast<float>(*feed->bitrate_bps / 1e6) / *feed->target_mbps);

  // Pushed one by one: the elements of a braced list are copied, never moved.
  s.tiles.reserve(4);
  // The push order fixes the tile positions: top left, top right, bottom left, bottom right.
  s.tiles.push_back({std::string(own ? texts::kSheetFpsOwn : texts::kSheetFpsStream), feed->fps_text, q, true});
  s.tiles.push_back(
      {std::string(own ? texts::kSheetResOwn : texts::kSheetResStream), feed->resolution_text, 0xDFE2ED, false});
  s.tiles.push_back({std::string(texts::kSheetJitter), feed->jitter_text, 0xDFE2ED, false});
  s.tiles.push_back({std::string(texts::kSheetRtt), feed->rtt_text, q, true});
  s.info_rows.reserve(3);
  s.info_rows.push_back({std::string(texts::kSheetCodec), feed->codec_text, 0xADC6FF});
  s.info_rows.push_back({std::string(texts::kSheetClient), feed->client_text});
  s.info_rows.push_back({std::string(texts::kSheetSignal), feed->signal_text});
  // Own feeds add one row to the three shared ones, streams add three.
  s.packet_rows.reserve(own ? 4 : 6);
  s.packet_rows.push_back({std::string(own ? texts::kSheetSent : texts::kSheetReceived), feed->packets_text});
  s.packet_rows.push_back({std::string(texts::kSheetLoss), feed->loss_text, q});
  s.packet_rows.push_back({std::string(texts::kSheetNacks), feed->nacks_plis_text});
  if (own) {
    s.packet_rows.push_back({std::string(texts::kSheetJitterDelay), std::string(texts::kUnknown)});
  } else {
    s.packet_rows.push_back({std::string(texts::kSheetVideoBuffer), feed->video_buffer_text, 0xDFE2ED,
                             std::string(texts::kSheetVideoBufferTip)});
    s.packet_rows.push_back({std::string(texts::kSheetAvSync), feed->av_sync_text, feed->av_sync_color,
                             std::string(texts::kSheetAvSyncTip)});
    s.packet_rows.push_back(
        {std::string(texts::kSheetAudio), feed->audio_text, 0xDFE2ED, std::string(texts::kSheetAudioTip)});
  }
  add_latency_rows(s, *feed, status, now);
  s.warnings = feed->quality == 3 || feed->quality == 4;
  return s;
}

// Rows keep the order of `feeds`. An empty list gives a disabled chooser without rows.
FeedChooser feed_chooser(const TextMeasure& measure, std::span<const FeedSummary> feeds,
                         const std::optional<FeedKey>& target, float row_width) {
  FeedChooser c;
  c.enabled = !feeds.empty();
  c.rows.reserve(feeds.size());
  for (const auto& f : feeds) {
    FeedChooserRow r;
    r.key = f.key;
    r.full_title = f.title;
    // With the default card width of 316 the model passes a row width of 284, which leaves 152 for
    // the title.
    r.title = elide_to_width(measure, f.title, row_width - 132, 12, false);
    r.badge = f.client_badge;
    r.bitrate_text = f.bitrate_bps ? sheet_format(texts::kChooserMbps, static_cast<double>(*f.bitrate_bps) / 1e6)
                                   : std::string(texts::kChooserNoData);
    r.subtitle = f.subtitle;
    r.dot_code = quality_code(f.quality);
    r.current = target && *target == f.key;
    c.rows.push_back(std::move(r));
  }
  return c;
}

// Returns a pointer into `feeds`, valid only as long as the caller's storage. For an own feed the
// stream id is ignored and the first such entry wins; null means no target or no match.
const FeedSummary* selected_feed(std::span<const FeedSummary> feeds, const std::optional<FeedKey>& target) {
  if (!target) return nullptr;
  for (const auto& f : feeds) {
    if (f.key.kind != target->kind) continue;
    if (target->kind == FeedKind::Own || f.key.stream == target->stream) return &f;
  }
  return nullptr;
}

StatsSheetModel stats_sheet_model(const TextMeasure& measure, const StatsSheetInputs& in) {
  // Stands in for a missing status so the code below can use a reference. It is const and shared
  // by all calls.
  static const session::SessionStatus empty_status;
  const session::SessionStatus& status = in.status ? *in.status : empty_status;
  StatsSheetModel m;
  m.handle = in.narrow;
  m.handle_label = std::string(in.expanded ? texts::kSheetCollapse : texts::kSheetExpand);
  const FeedSummary* feed = selected_feed(in.feeds, in.target);
  if (feed) m.selected = feed->key;
  m.copy_enabled = feed != nullptr;
  m.live = feed && feed->live;
  m.live_text = std::string(m.live ? texts::kSheetLive : texts::kQualityNames[0]);
  // The avatar and title both come from this text, so an empty selection still shows a header.
  const std::string_view title = feed ? std::string_view(feed->title) : texts::kSheetNoFeedTitle;
  m.avatar = first_character(title);
  // The default card width of 316 leaves 190 for both the title and the subtitle.
  const float width = in.card_width - 126;
  m.title = elide_to_width(measure, title, width, 12, false);
  m.subtitle = elide_to_width(measure, feed ? std::string_view(feed->subtitle) : texts::kUnknown, width, 11, true);
  m.chooser = feed_chooser(measure, in.feeds, in.target, in.card_width - 24 - 8);
  m.sections = stats_sections(feed, status, in.now);
  // Restart needs an own feed selected and a session that is transmitting; selecting a watched
  // stream disables it even during a transmission.
  const bool restart = feed && feed->key.kind == FeedKind::Own && status.phase == session::SessionPhase::Transmitting;
  m.footer.reserve(3);
  m.footer.push_back({std::string(texts::kSheetCopyButton), feed != nullptr, true, 36, {}});
  // Saving does not depend on a selected feed, only on no export being in progress.
  m.footer.push_back({std::string(texts::kSheetSaveButton), !in.exporting, false, 32, {}});
  m.footer.push_back({std::string(texts::kSheetRestartButton), restart, false, 32,
                      restart ? std::string() : std::string(texts::kSheetRestartTip)});
  return m;
}

// Both limits are strict: a movement of 24 either way keeps the current form, 30 down collapses
// and 30 up expands.
bool handle_drag_end(bool expanded, float dy) {
  if (dy > 24) return false;
  if (dy < -24) return true;
  return expanded;
}

// The mutex guards `running` and `done`, which both threads touch. `worker` is not guarded, so
// start, take and destruction must stay on one thread.
struct StatsExport::State {
  mutable std::mutex mutex;
  std::thread worker;
  bool running = false;
  std::optional<Toast> done;
};

StatsExport::StatsExport() : state_(std::make_unique<State>()) {}

StatsExport::~StatsExport() {
  // Destroying a joinable std::thread terminates the program. Joining also keeps State alive while
  // the worker uses its raw pointer, so destruction blocks until the export ends.
  if (state_->worker.joinable()) state_->worker.join();
}

bool StatsExport::start(Exporter exporter) {
  {
    std::lock_guard lock(state_->mutex);
    // An untaken result also refuses a new save, so a toast cannot be overwritten before it is
    // collected.
    if (state_->running || state_->done) return false;
    state_->running = true;
  }
  // Assigning to a joinable std::thread would terminate. The join is outside the lock because the
  // worker needs the mutex to finish.
  if (state_->worker.joinable()) state_->worker.join();
  state_->worker = std::thread([state = state_.get(), exporter = std::move(exporter)] {
    // The export runs without the lock, so running() and take() do not wait for the file work.
    auto result = exporter();
    Toast toast = result ? Toast{sheet_format(texts::kSheetSaved, result->string()), 1}
                         : Toast{sheet_format(texts::kSheetSaveFailed, result.error()), 3};
    std::lock_guard lock(state->mutex);
    // The result is stored and `running` cleared under one lock, so running() sees no idle moment
    // between the two.
    state->done = std::move(toast);
    state->running = false;
  });
  return true;
}

bool StatsExport::running() const {
  std::lock_guard lock(state_->mutex);
  // A finished save counts as running until take() collects it, matching the test in start().
  return state_->running || state_->done.has_value();
}

std::optional<StatsExport::Toast> StatsExport::take() {
  std::optional<Toast> out;
  {
    std::lock_guard lock(state_->mutex);
    out = std::move(state_->done);
    // A moved-from optional still holds a value, so it must be reset or the same save would be
    // reported again.
    state_->done.reset();
  }
  // Once a result exists the worker has only to release the lock and exit, so this join is brief.
  // With no result the thread is left running.
  if (out && state_->worker.joinable()) state_->worker.join();
  return out;
}

}  // namespace tavimo::ui::room
