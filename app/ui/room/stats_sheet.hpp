#pragma once
// The statistics sheet as plain records: its header, feed card, feed chooser, body sections and footer,
// built from the frame's feed list, the target and the session snapshot; and the save-export worker.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/room/feed_summary.hpp"
#include "app/ui/room/text_fit.hpp"
#include "core/clock.hpp"

namespace tavimo::app {
class App;
}
namespace tavimo::ui {
class UiContext;
}

namespace tavimo::ui::room {

// One label/value row of a section; `code` is the value's colour code.
struct StatsRow {
  StatsRow() = default;
  StatsRow(std::string label_text, std::string value_text, std::uint32_t value_code = 0xDFE2ED,
           std::string tooltip_text = {})
      : label(std::move(label_text)), value(std::move(value_text)), code(value_code), tooltip(std::move(tooltip_text)) {}
  std::string label;
  std::string value;
  std::uint32_t code = 0xDFE2ED;
  std::string tooltip;
  friend bool operator==(const StatsRow&, const StatsRow&) = default;
};

struct StatsTile {
  std::string label;
  std::string value;
  std::uint32_t code = 0xDFE2ED;
  bool bold = false;
};

struct StatsSections {
  // Set when only a message is drawn (nothing selected, or the feed not live).
  std::optional<std::string> message;
  FeedKind kind = FeedKind::Own;
  std::uint32_t quality_code = 0x8C909F;
  std::string quality_name;
  std::string bitrate_text;  // "{:.1}" or "—"
  std::string side_text;     // the target and send drops, or the drops here
  // Share of the target bar; none: only the track.
  std::optional<float> target_fill;
  std::vector<StatsTile> tiles;       // top left, top right, bottom left, bottom right
  std::vector<StatsRow> info_rows;    // codec, client, signal
  std::vector<StatsRow> packet_rows;
  std::vector<StatsRow> latency_rows;
  bool warnings = false;  // quality 3 or 4
};

std::uint32_t quality_code(std::uint8_t quality);

// The body of the selected feed. `latency` is the feed's stage summary.
StatsSections stats_sections(const FeedSummary* feed, const session::SessionStatus& status, core::Instant now);

struct FeedChooserRow {
  FeedKey key;
  std::string title;       // elided to the row width − 132
  std::string full_title;  // what assistive technology reads
  std::string badge;
  std::string bitrate_text;  // "{:.1} Mb/s" or "Sem dados"
  std::string subtitle;      // tooltip
  std::uint32_t dot_code = 0x8C909F;
  bool current = false;
};

struct FeedChooser {
  bool enabled = false;  // the access node's state: the list is not empty
  std::vector<FeedChooserRow> rows;
};

FeedChooser feed_chooser(const TextMeasure& measure, std::span<const FeedSummary> feeds,
                         const std::optional<FeedKey>& target, float row_width);

struct StatsFooterButton {
  std::string label;
  bool enabled = false;
  bool primary = false;
  float height = 32;
  std::string disabled_tooltip;
};

enum class StatsSheetIntent : std::uint8_t { CopyDiagnostics, SaveExport, RestartPipeline, Close, ToggleExpanded, PickFeed };

struct StatsSheetModel {
  bool handle = false;  // the compact handle strip
  std::string handle_label;
  std::optional<FeedKey> selected;
  bool copy_enabled = false;
  bool live = false;
  std::string live_text;  // "● Tempo Real" or "Sem medição"
  std::string avatar;
  std::string title;     // elided to the card width − 126
  std::string subtitle;  // elided to the same width
  FeedChooser chooser;
  StatsSections sections;
  std::vector<StatsFooterButton> footer;  // copy, save, restart
};

struct StatsSheetInputs {
  std::span<const FeedSummary> feeds;
  std::optional<FeedKey> target;
  const session::SessionStatus* status = nullptr;
  core::Instant now{};
  float card_width = 316;
  bool narrow = false;  // the window's form: a bottom sheet
  bool expanded = false;
  bool exporting = false;  // a save runs
};

// First entry matching the target: the first `Own` entry for `Own`, the stream of that id otherwise.
const FeedSummary* selected_feed(std::span<const FeedSummary> feeds, const std::optional<FeedKey>& target);

StatsSheetModel stats_sheet_model(const TextMeasure& measure, const StatsSheetInputs& in);

// The expanded flag after a drag of the handle ends with vertical movement `dy` (points, down positive).
bool handle_drag_end(bool expanded, float dy);

// Saving the diagnostics export on a short worker thread; the result is taken on the UI thread.
class StatsExport {
public:
  using Exporter = std::function<std::expected<std::filesystem::path, std::string>()>;
  struct Toast {
    std::string text;
    std::uint8_t kind = 1;  // 1 success, 3 error
  };
  StatsExport();
  ~StatsExport();  // joins a running save
  StatsExport(const StatsExport&) = delete;
  StatsExport& operator=(const StatsExport&) = delete;

  // False (and nothing starts) while one runs.
  bool start(Exporter exporter);
  bool running() const;
  // The finished save's toast, once; joins its thread.
  std::optional<Toast> take();

private:
  struct State;
  std::unique_ptr<State> state_;
};

// The sheet in the statistics window: header, feed card and chooser, body, footer; runs the intents.
void draw_stats_sheet(app::App& app, UiContext& ctx, const session::SessionStatus& status);

}  // namespace tavimo::ui::room
