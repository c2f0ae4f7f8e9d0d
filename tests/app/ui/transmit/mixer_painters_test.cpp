/*
 * Checks the mixer's hand-drawn controls in two steps. The meter, slider and button calculations
 * are tested first as plain functions with exact numbers. A headless frame then draws the slider
 * and meter and looks at the accessibility record and at single painted points, which shows that
 * the drawing follows those calculations.
 */
#include "app/ui/transmit/mixer_painters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/theme/icon_painters.hpp"
#include "app/ui/toolkit/context.hpp"
#include "app/ui/toolkit/frame_runner.hpp"
#include "app/ui/toolkit/layout.hpp"

namespace {

using namespace tavimo::ui;
using namespace tavimo::ui::transmit;

// The fill is (db + 60) / 60 held between 0 and 1, so -30 gives 0.5 and 3 gives 1. The text is not
// held back in the same way: 3 still reads "3 dB".
TEST(MixerPainters, MeterIsLinearFromMinusSixtyToZero) {
  struct Case {
    float db;
    bool active;
    const char* text;
    float fill;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // At -60 and below, and for NaN, minus infinity or an inactive row, the text is a dash. -59.6 is
  // just above the limit, so it shows a number, rounded to -60, and a fill of 0.4 / 60.
  for (const Case& c : {Case{-60, true, "—", 0}, Case{-30, true, "-30 dB", 0.5f}, Case{3, true, "3 dB", 1},
                        Case{0, true, "0 dB", 1}, Case{-75, true, "—", 0}, Case{nan, true, "—", 0},
                        Case{-inf, true, "—", 0}, Case{-12, false, "—", 0}, Case{-59.6f, true, "-60 dB", 0.4f / 60}}) {
    const MixerMeterModel m = mixer_meter_model(c.active, c.db, true);
    EXPECT_EQ(m.text, c.text) << c.db;
    EXPECT_NEAR(m.fill, c.fill, 1e-5) << c.db;
  }
  // The last argument changes the colour code and nothing else that is checked here.
  EXPECT_EQ(mixer_meter_model(true, -10, true).code, 0x4EDEA3u);
  EXPECT_EQ(mixer_meter_model(true, -10, false).code, 0x8C909Fu);
}

// The track is inset by 7 at each end: 10 + 7 = 17 and 124 - 7 = 117. That leaves 100 points, so a
// value of 50 puts the knob at 67.
TEST(MixerPainters, SliderTrackFillAndKnob) {
  const Rect rect = Rect::from_size({10, 20}, {114, 30});  // track half length 50
  const MixerSliderGeometry zero = mixer_slider_geometry(rect, 0);
  EXPECT_FLOAT_EQ(zero.track.min.x, 17);
  EXPECT_FLOAT_EQ(zero.track.max.x, 117);
  EXPECT_FLOAT_EQ(zero.track.height(), 5);
  // At 0 there is no fill at all, not one of zero width, so callers must check before using it.
  EXPECT_FALSE(zero.fill.has_value());
  EXPECT_FLOAT_EQ(zero.knob.x, 17);
  EXPECT_FLOAT_EQ(zero.knob.y, 35);
  const MixerSliderGeometry half = mixer_slider_geometry(rect, 50);
  ASSERT_TRUE(half.fill.has_value());
  EXPECT_FLOAT_EQ(half.fill->max.x, 67);
  EXPECT_FLOAT_EQ(half.knob.x, 67);
  // Narrower than 15: the track keeps a length of 1 (half of it either side of the centre).
  const MixerSliderGeometry thin = mixer_slider_geometry(Rect::from_size({0, 0}, {10, 30}), 100);
  // 10 - 14 would be negative; the length of 1 around the centre at 5 runs from 4.5 to 5.5.
  EXPECT_FLOAT_EQ(thin.track.min.x, 4.5f);
  EXPECT_FLOAT_EQ(thin.track.max.x, 5.5f);
  EXPECT_FLOAT_EQ(thin.knob.x, 5.5f);
}

// With both flags set the channels are scaled by 0.85, with just the last one by 1.12. Alpha is
// scaled too, and 240 * 1.12 = 268.8 is held at 255.
TEST(MixerPainters, ButtonFillScalesEveryChannelAndSliderNumbersClamp) {
  const Color32 bg{100, 200, 240, 200};
  EXPECT_EQ(mixer_button_fill(bg, false, false), bg);
  EXPECT_EQ(mixer_button_fill(bg, true, true), (Color32{85, 170, 204, 170}));
  EXPECT_EQ(mixer_button_fill(bg, false, true), (Color32{112, 224, 255, 224}));
  // Fractions are cut off, not rounded. NaN needs its own answer, because converting it to an
  // integer is undefined in C++.
  EXPECT_EQ(u8_slider_value(42.9), 42);
  EXPECT_EQ(u8_slider_value(-3), 0);
  EXPECT_EQ(u8_slider_value(300), 255);
  EXPECT_EQ(u8_slider_value(std::nan("")), 0);
}

// The three items are placed apart in one panel, so each sampled point belongs to a single item.
TEST(MixerPainters, DrawnSliderMeterAndUnknownGlyph) {
  tavimo::core::ManualClock clock;
  HeadlessRunner runner(clock);
  std::uint8_t value = 0;
  const auto draw = [&](UiContext& ctx) {
    PanelScope panel(ctx, "mixer-painters", Rect::from_size({0, 0}, {600, 300}), Frame::filled(Color32::rgb(0x101010)));
    mixer_slider(ctx, Rect::from_size({20, 20}, {114, 30}), value, "Volume", 0x4EDEA3);
    mixer_vu_meter(ctx, Rect::from_size({20, 80}, {88, 27}), true, -30, true);
    tavimo::theme::mixer_glyph(ctx, "no-such-glyph", Rect::from_size({300, 20}, {18, 18}));
  };
  runner.frame(draw);
  const FrameResult& r = runner.frame(draw);
  const AccessNode* slider = r.record.find("Volume", AccessRole::Slider);
  ASSERT_NE(slider, nullptr);
  EXPECT_EQ(slider->value, "0");
  // At 0 the track's right part shows the track colour; the knob sits at the left end.
  EXPECT_EQ(runner.fill_color_at({110, 35}), Color32::rgb(0x30343B));
  const auto meter = r.record.find("VU", AccessRole::ProgressIndicator);
  ASSERT_NE(meter, nullptr);
  EXPECT_EQ(meter->value, "-30 dB");
  // The meter is 88 wide and half full at -30, so its middle is at offset 44; the samples at 20
  // and 70 lie on either side of it.
  EXPECT_NE(runner.fill_color_at({20 + 20, 80 + 23}), Color32::rgb(0x15171B));  // the filled half
  EXPECT_EQ(runner.fill_color_at({20 + 70, 80 + 23}), Color32::rgb(0x15171B));  // the empty half
  // This is the centre of the glyph's square. An unknown name must paint nothing, leaving the
  // panel's own colour.
  EXPECT_EQ(runner.fill_color_at({309, 29}), Color32::rgb(0x101010));           // nothing over the panel
}

}  // namespace
