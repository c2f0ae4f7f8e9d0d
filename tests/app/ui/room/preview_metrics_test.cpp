/*
 * Checks how the figures of a watched stream become the preview's grade, colours and grid of
 * titled cells. Each test starts from one healthy playing stream, changes a few fields, builds the
 * metrics and looks cells up by title. The cells depend on the grade and on control: a critical
 * stream swaps its codec for the loss, and a controlled one gains three cells from its control
 * status and the latency figures passed in.
 */
#include "app/ui/room/preview_metrics.hpp"

#include <gtest/gtest.h>

#include "app/session/session_status.hpp"
#include "app/session/state_names.hpp"
#include "app/ui/room/latency_figures.hpp"

namespace {

using namespace tavimo::ui;
using namespace tavimo::ui::room;
using tavimo::session::ViewerState;
using tavimo::session::WatchedStream;

// The baseline is a playing stream with low loss and no control. Its fractions are chosen to show
// rounding, such as 59.7 fps, which prints as "60".
WatchedStream metrics_stream() {
  WatchedStream s;
  s.stream = 3;
  s.state.value = ViewerState::Playing{};
  s.rtt_ms = 24;
  s.video_loss_pct = 0.2f;
  s.video_jitter_ms = 3.25f;
  s.decoded_fps = 59.7f;
  s.width = 1280;
  s.height = 720;
  s.codec = "AV1";
  return s;
}

// The result points into the given metrics, so it is valid until they are reassigned. Null means
// the cell is absent, which some tests expect.
const MetricCell* cell(const PreviewMetrics& m, std::string_view title) {
  for (const auto& c : m.cells)
    if (c.title == title) return &c;
  return nullptr;
}

TEST(PreviewMetrics, ConnectingStreamIsUnmeasured) {
  WatchedStream s = metrics_stream();
  s.state.value = ViewerState::Connecting{};
  s.video_loss_pct = 30;  // figures are ignored until it plays
  const PreviewMetrics m = preview_metrics(s, {});
  EXPECT_EQ(m.q, 0);
  EXPECT_EQ(m.chip, "Sem medição");
  EXPECT_EQ(m.colours.accent, Color32::rgb(0x94A3B8));
  EXPECT_EQ(m.colours.border, Color32::rgb(0x1E293B));
  EXPECT_EQ(m.colours.fill, Color32::rgb(0x181C26));
  ASSERT_NE(cell(m, "CODEC"), nullptr);
}

TEST(PreviewMetrics, CriticalShowsLossWithADecimalPoint) {
  WatchedStream s = metrics_stream();
  s.video_loss_pct = 2.5f;
  // Both figures are bad, and the grade comes out as 4. The cell that held the codec in the
  // healthy case now shows the loss.
  s.rtt_ms = 400;
  const PreviewMetrics m = preview_metrics(s, {});
  ASSERT_EQ(m.q, 4);
  EXPECT_EQ(m.colours.border, Color32::rgb(0x7F1D1D));
  EXPECT_EQ(m.colours.fill, Color32::rgb(0x280B0E));
  EXPECT_EQ(cell(m, "CODEC"), nullptr);
  ASSERT_NE(cell(m, "PERDA PACOTES"), nullptr);
  EXPECT_EQ(cell(m, "PERDA PACOTES")->value, "2.5%");
  EXPECT_EQ(cell(m, "PERDA PACOTES")->value_colour, Color32::rgb(0xF87171));
}

TEST(PreviewMetrics, GridRowsAndTexts) {
  WatchedStream s = metrics_stream();
  PreviewMetrics m = preview_metrics(s, {});
  EXPECT_EQ(m.cells.size(), 4u);  // two rows without control
  EXPECT_EQ(cell(m, "FPS REAL")->value, "60");
  EXPECT_EQ(cell(m, "RESOLUÇÃO")->value, "1280×720");
  EXPECT_EQ(cell(m, "ATÉ O SERVIDOR")->value, "24 ms");
  EXPECT_EQ(cell(m, "ATÉ O SERVIDOR")->second, "Jitter: 3.2ms");
  EXPECT_EQ(cell(m, "CODEC")->value, "AV1");
  EXPECT_EQ(cell(m, "ATÉ O HOST"), nullptr);

  // A width of 0 stands for an unknown size. Resetting the loss also turns the frame rate into a
  // dash, although decoded_fps still holds 59.7.
  s.width = 0;
  s.video_loss_pct.reset();
  m = preview_metrics(s, {});
  EXPECT_EQ(cell(m, "RESOLUÇÃO")->value, "—");
  EXPECT_EQ(cell(m, "FPS REAL")->value, "—");

  s.control = tavimo::session::ControlMode::Control;
  LatencyFigures figures;
  figures.video = 48.6f;
  figures.input_p95 = 12.2f;
  struct Case {
    std::optional<std::int64_t> offset_us;
    std::string clock;
  };
  // The offset is in microseconds and is shown in milliseconds with its sign: -1500 gives -1.5 and
  // 340 gives +0.3. An absent offset prints a dash.
  for (const Case& c : {Case{-1500, "Relógio: -1.5 ms"}, Case{340, "Relógio: +0.3 ms"}, Case{{}, "Relógio: — ms"}}) {
    s.control_status.clock_offset_us = c.offset_us;
    s.control_status.ping_rtt_ms = 7.25f;
    m = preview_metrics(s, figures);
    // The four cells from before plus three for control.
    ASSERT_EQ(m.cells.size(), 7u);
    EXPECT_EQ(cell(m, "ATÉ O HOST")->value, "7.2 ms");
    EXPECT_EQ(cell(m, "ATÉ O HOST")->second, c.clock);
  }
  // The median and the p95 are filled independently: 48.6 rounds to 49 with no p95 beside it,
  // while the input has a p95 of 12 and no median.
  EXPECT_EQ(cell(m, "VÍDEO")->value, "49 ms");
  EXPECT_EQ(cell(m, "VÍDEO")->second, "p95 —");
  EXPECT_EQ(cell(m, "ENTRADA")->value, "—");
  EXPECT_EQ(cell(m, "ENTRADA")->second, "p95 12 ms");
}

}  // namespace
