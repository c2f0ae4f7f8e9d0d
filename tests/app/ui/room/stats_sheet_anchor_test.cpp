// The benchmark's anchor builds the sheet's texts on its own: they must be the model's, text for text, or
// the two sides of the benchmark measure different work.
#include "tests/app/ui/support/stats_sheet_anchor.hpp"

#include <gtest/gtest.h>

#include "app/ui/room/feed_summary.hpp"
#include "app/ui/room/stats_sheet.hpp"

namespace {

using namespace tavimo;
using ui::room::FeedKey;

// 6 points a byte: the long member name and the figure lines are elided.
float anchor_test_measure(std::string_view text, float, bool) { return 6.0f * static_cast<float>(text.size()); }

TEST(StatsSheetAnchor, AnchorTextsAreTheModelsForEveryInspectedFeed) {
  for (const FeedKey target : {FeedKey::own(), FeedKey::of_stream(2), FeedKey::of_stream(3), FeedKey::of_stream(4)}) {
    SCOPED_TRACE(target.stream);
    const test::SheetScene scene = test::sheet_scene(target);
    const auto feeds = ui::room::diagnostics_stream_filter(scene.status, test::sheet_feed_context(scene));
    ASSERT_EQ(feeds.size(), 4u);
    const auto model = ui::room::stats_sheet_model(anchor_test_measure, test::sheet_inputs(scene, feeds));
    ASSERT_FALSE(model.sections.message) << "the scene's feeds are live";
    const auto texts = test::sheet_model_texts(model);
    EXPECT_EQ(test::sheet_anchor_texts(scene, anchor_test_measure), texts);
    // The scene reaches the branches the anchor copies: elided titles, the control rows, eight stages.
    EXPECT_NE(model.chooser.rows[2].title, model.chooser.rows[2].full_title);
    if (target.kind == FeedKey::Kind::Stream) {
      EXPECT_TRUE(model.subtitle.ends_with("…"));
    }
    EXPECT_EQ(model.sections.latency_rows.size(), target.kind == FeedKey::Kind::Own ? 5u : 1u + 7u + 8u);
  }
}

}  // namespace
