// The statistics sheet's model for one frame (the feed list and the sheet model, as its view builds them)
// with 4 feeds: the own transmission and three watched, controlled streams, every optional figure present,
// 30-sample bitrate histories, eight latency stages per stream and fresh host statistics. Text widths come
// from the toolkit's font atlas, built without a window. The anchor, in the same run: the same display
// strings built with plain fmt::format into std::strings (a test checks they are the model's texts).
// Goal: model / anchor at most 2.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cfloat>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/theme/fonts.hpp"
#include "app/ui/room/feed_summary.hpp"
#include "app/ui/room/stats_sheet.hpp"
#include "app/ui/room/text_fit.hpp"
#include "app/ui/toolkit/frame_runner.hpp"
#include "core/clock.hpp"
#include "tests/app/ui/support/stats_sheet_anchor.hpp"

namespace {

using namespace tavimo;
using ui::room::FeedKey;

// The UI context whose atlas holds the sheet's fonts (baked on first use, over a few headless frames).
ui::UiContext& font_context() {
  static core::ManualClock clock;
  static ui::HeadlessRunner runner(clock);
  static const bool baked = [] {
    theme::install_fonts(runner.ui());
    for (int i = 0; i < 4; ++i)
      runner.frame([](ui::UiContext& ctx) {
        const auto measure = ui::room::context_text_measure(ctx);
        measure("a", 12, false);
        measure("a", 11, true);
      });
    return true;
  }();
  (void)baked;
  return runner.ui();
}

// The two fonts the sheet's model measures with, looked up once per frame.
struct AtlasMeasure {
  ImFont* proportional;
  ImFont* monospace;
  float operator()(std::string_view text, float size, bool mono) const {
    return (mono ? monospace : proportional)
        ->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size())
        .x;
  }
};

FeedKey target_of(const benchmark::State& state) {
  return state.range(0) == 0 ? FeedKey::of_stream(2) : FeedKey::own();
}

void SheetModel(benchmark::State& state) {
  ui::UiContext& ctx = font_context();
  const test::SheetScene scene = test::sheet_scene(target_of(state));
  for (auto _ : state) {
    const auto feeds = ui::room::diagnostics_stream_filter(scene.status, test::sheet_feed_context(scene));
    auto model = ui::room::stats_sheet_model(ui::room::context_text_measure(ctx), test::sheet_inputs(scene, feeds));
    benchmark::DoNotOptimize(model);
  }
}

void SheetAnchor(benchmark::State& state) {
  ui::UiContext& ctx = font_context();
  const test::SheetScene scene = test::sheet_scene(target_of(state));
  for (auto _ : state) {
    AtlasMeasure measure{theme::font_for(ctx, theme::FontFamily::InterSemiBold, 12),
                         theme::font_for(ctx, theme::FontFamily::Monospace, 11)};
    auto texts = test::sheet_anchor_texts(scene, measure);
    benchmark::DoNotOptimize(texts);
  }
}

BENCHMARK(SheetModel)->ArgName("own")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(SheetAnchor)->ArgName("own")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The console's lines, and the CPU time per iteration in µs of each benchmark by name: the median of its
// repetitions, or its one run.
class Collector final : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        median_[r.run_name.str()] = r.GetAdjustedCPUTime();
      else if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        single_[r.run_name.str()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::optional<double> us(const std::string& name) const {
    if (auto it = median_.find(name); it != median_.end()) return it->second;
    if (auto it = single_.find(name); it != single_.end()) return it->second;
    return std::nullopt;
  }

private:
  std::map<std::string, double> median_, single_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repeated and interleaved by default, so a loaded machine weighs on both sides alike; flags given
  // on the command line come later and win.
  std::vector<char*> args{argv[0]};
  std::string defaults[] = {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true",
                            "--benchmark_report_aggregates_only=true"};
  for (auto& d : defaults) args.push_back(d.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  std::printf("\nstatistics sheet, one frame of 4 feeds (goal: model / anchor at most 2)\n");
  for (const char* arg : {"own:0", "own:1"}) {
    const auto model = collector.us(std::string("SheetModel/") + arg);
    const auto anchor = collector.us(std::string("SheetAnchor/") + arg);
    if (!model || !anchor) continue;
    std::printf("  inspecting %-24s model %7.2f us  anchor %7.2f us (CPU)  ratio %.2f\n",
                arg[4] == '0' ? "a controlled stream:" : "the own transmission:", *model, *anchor, *model / *anchor);
  }
  return 0;
}
