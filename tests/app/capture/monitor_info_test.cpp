/*
 * Checks how the display's monitors become MonitorInfo records, how one is found by its corner,
 * and the text for its HDR state. The first two tests fill or remove the list of a fake display;
 * the last builds its records by hand.
 */
#include "app/capture/monitor_info.hpp"

#include <gtest/gtest.h>

#include "tests/app/capture/fake_display.hpp"

namespace tavimo::capture {
namespace {

using testing::FakeDisplay;
using testing::monitor;

TEST(MonitorInfo, EnumeratesReadableMonitorsAsSdr) {
  FakeDisplay d;
  auto unnamed = monitor("x", 5, 5, 10, 10);
  // A monitor without a device name is left out, so three go in and two come out.
  unnamed.device_name.reset();
  // This width does not fit a signed 32-bit number and a plain conversion would give -1; the check
  // below only asks that the result is not negative.
  auto huge = monitor("big", -100, 0, 0xffffffffu, 1080);
  d.monitor_list = {monitor("screen", 0, 0, 1280, 720), unnamed, huge};
  auto list = enumerate_monitors(d);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "screen");
  EXPECT_EQ(list[0].width, 1280);
  EXPECT_FALSE(list[0].hdr);
  EXPECT_FALSE(list[0].sdr_white_nits);
  EXPECT_EQ(list[0].bits_per_color, 8u);
  EXPECT_EQ(list[1].left, -100);
  EXPECT_GE(list[1].width, 0);
  // With no list at all the result is empty, the same as for no monitors.
  d.monitor_list.reset();
  EXPECT_TRUE(enumerate_monitors(d).empty());
}

TEST(MonitorInfo, FindMonitorByTopLeftCornerTakesTheFirst) {
  FakeDisplay d;
  // B and C share a corner, so the order of the list decides between them.
  d.monitor_list = {monitor("A", 0, 0, 1920, 1080), monitor("B", 1920, 0, 1280, 720), monitor("C", 1920, 0, 800, 600)};
  EXPECT_EQ(find_monitor(1920, 0, d)->name, "B");
  EXPECT_EQ(find_monitor(0, 0, d)->name, "A");
  // The point lies inside A, but only an exact corner matches.
  EXPECT_FALSE(find_monitor(1, 0, d));
}

TEST(MonitorInfo, HdrStateText) {
  auto make = [](bool hdr, std::uint32_t bits, float peak, std::optional<float> white) {
    MonitorInfo m;
    m.hdr = hdr;
    m.bits_per_color = bits;
    m.max_luminance = peak;
    m.sdr_white_nits = white;
    return m;
  };
  // Bits appear only in the SDR text, peak and white only in the HDR text, so the first case
  // ignores its 1000 nits. Luminance is rounded: 599.6 gives 600 and 200.4 gives 200. An unknown
  // white level prints as "?".
  struct Case {
    MonitorInfo monitor;
    const char* text;
  } cases[] = {
      {make(false, 8, 1000, 240.0f), "SDR · 8 bits"},
      {make(false, 10, 0, std::nullopt), "SDR · 10 bits"},
      {make(true, 10, 1000, 240.0f), "HDR ligado · até 1000 nits · branco SDR 240 nits"},
      {make(true, 10, 599.6f, 200.4f), "HDR ligado · até 600 nits · branco SDR 200 nits"},
      {make(true, 10, 400, std::nullopt), "HDR ligado · até 400 nits · branco SDR ?"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_hdr_state(c.monitor), c.text);
}

}  // namespace
}  // namespace tavimo::capture
