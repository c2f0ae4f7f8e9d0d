/*
 * Checks how injection records turn into XTest steps and how injected events are recognised
 * afterwards. An XTestConversion keeps state between calls, namely the wheel remainder and a
 * pending surrogate, so the order of the convert calls within a test matters. It returns nullopt
 * for a record it cannot express and an empty list for one that is valid but injects nothing yet.
 * The tag functions work on shared records, outside any object.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/input_tag.hpp"
#include "platform/x11_injection.hpp"

namespace tavimo::platform {
namespace {

using namespace std::chrono_literals;
using R = InjectionRecord;
using S = XTestStep;

S button_step(std::uint8_t b, bool down) { return {S::Kind::Button, down, b, 0, 0, 0}; }

TEST(X11Injection, ScanCodesBecomeKeycodes) {
  EXPECT_EQ(keycode_for_scan(0x1E, false), 38);
  EXPECT_EQ(keycode_for_scan(0x1D, true), 105);
  EXPECT_EQ(keycode_for_scan(0x48, true), 111);
  EXPECT_EQ(keycode_for_scan(0x45, false), 77);
  EXPECT_EQ(keycode_for_scan(0xE11D, true), 127);  // Pause whatever its flag
  EXPECT_EQ(keycode_for_scan(0x1E, true), std::nullopt);

  XTestConversion c({0, 0, 1920, 1080});
  EXPECT_EQ(c.convert(R::key(false, true, 0x1E)), (std::vector{S{S::Kind::Key, true, 38, 0, 0, 0}}));
  EXPECT_EQ(c.convert(R::key(true, false, 0x7F)), std::nullopt);
}

TEST(X11Injection, WheelClicksCarryTheirRemainder) {
  // One click is 120 units. The first 60 gives nothing, the second completes a click on button 4,
  // and -240 gives two clicks on button 5, each a press and a release.
  XTestConversion c({0, 0, 1920, 1080});
  EXPECT_EQ(c.convert(R::vertical_wheel(60)), std::vector<S>{});
  EXPECT_EQ(c.convert(R::vertical_wheel(60)), (std::vector{button_step(4, true), button_step(4, false)}));
  EXPECT_EQ(c.convert(R::vertical_wheel(-240)),
            (std::vector{button_step(5, true), button_step(5, false), button_step(5, true), button_step(5, false)}));
  EXPECT_EQ(c.convert(R::horizontal_wheel(130)), (std::vector{button_step(7, true), button_step(7, false)}));
  // The previous 130 left 10 over, so 10 - 130 = -120 makes exactly one click the other way.
  EXPECT_EQ(c.convert(R::horizontal_wheel(-130)), (std::vector{button_step(6, true), button_step(6, false)}));  // 10 - 130
}

TEST(X11Injection, ButtonsAndAbsoluteMoves) {
  XTestConversion c({0, 0, 3840, 1080});
  std::vector<std::uint8_t> got;
  for (std::uint8_t i = 0; i < 5; ++i) got.push_back(c.convert(R::mouse_button(i, true))->at(0).detail);
  // The right and middle buttons swap places compared with the record's numbering, and the fourth
  // and fifth skip to 8 and 9 because 4 to 7 are the wheel.
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 3, 2, 8, 9}));
  EXPECT_EQ(c.convert(R::mouse_button(5, true)), std::nullopt);

  struct Case {
    std::int32_t a, size, pixel;
  };
  // The results fit a * size / 65536 rounded down: 32768 over 1920 is 960, and 65535 gives 1919,
  // the last pixel. Values outside the range are held to the edges, so 70000 gives 3839 and -5
  // gives 0.
  for (const Case& k : {Case{0, 1920, 0}, Case{32768, 1920, 960}, Case{65535, 1920, 1919}, Case{0, 3840, 0},
                        Case{32768, 3840, 1920}, Case{65535, 3840, 3839}, Case{70000, 3840, 3839}, Case{-5, 3840, 0}})
    EXPECT_EQ(root_pixel(k.a, k.size), k.pixel) << k.a << " over " << k.size;
  // 49156 * 3840 / 65536 is 2880.2, so x is 2880; y is half of 1080.
  EXPECT_EQ(c.convert(R::absolute_move(49156, 32768)), (std::vector{S{S::Kind::Motion, false, 0, 2880, 540, 0}}));
}

TEST(X11Injection, SurrogatesArePairedAndLoneOnesInjectNothing) {
  XTestConversion c({0, 0, 1920, 1080});
  // Joins the steps of several records. The result is dereferenced unchecked, so convert must
  // return a list, even an empty one, for each character record.
  auto chars = [&](std::vector<R> records) {
    std::vector<S> out;
    for (const auto& r : records) {
      auto steps = c.convert(r);
      out.insert(out.end(), steps->begin(), steps->end());
    }
    return out;
  };
  auto ch = [](std::uint32_t sym, bool down) { return S{S::Kind::Character, down, 0, 0, 0, sym}; };
  EXPECT_EQ(chars({R::character(true, 0xE9), R::character(false, 0xE9)}), (std::vector{ch(0xE9, true), ch(0xE9, false)}));
  // 0xD83D and 0xDE00 combine to 0x1F600, and the keysym adds 0x01000000. The high half injects
  // nothing; the low half's press and release carry the whole character.
  EXPECT_EQ(chars({R::character(true, 0xD83D), R::character(false, 0xD83D), R::character(true, 0xDE00),
                   R::character(false, 0xDE00)}),
            (std::vector{ch(0x0101F600, true), ch(0x0101F600, false)}));
  EXPECT_EQ(chars({R::character(true, 0xDE00), R::character(false, 0xDE00)}), std::vector<S>{});
  // A high half followed by an ordinary character is dropped and must not spoil that character.
  EXPECT_EQ(chars({R::character(true, 0xD83D), R::character(false, 0xD83D), R::character(true, 'a')}),
            (std::vector{ch('a', true)}));
  EXPECT_EQ(keysym_for(0x41), 0x41u);
  EXPECT_EQ(keysym_for(0x20AC), 0x010020ACu);
  EXPECT_EQ(keysym_for(0xD800), std::nullopt);
  EXPECT_EQ(keysym_for(0x110000), std::nullopt);
}

// Separate codes (38, 40 and button 1) keep the three parts from matching each other's records.
TEST(X11InjectionTag, OwnEventsMatchOnceWhileFresh) {
  core::Instant t0{std::chrono::hours(5)};
  record_injected_input(TaggedInput::Key, 38, t0);
  EXPECT_FALSE(carries_input_tag(TaggedInput::Key, 38, false, t0 + 1ms));  // not from the XTEST device
  EXPECT_FALSE(carries_input_tag(TaggedInput::Button, 38, true, t0 + 1ms));
  // The two failed lookups above did not use up the record, so it still matches here, once.
  EXPECT_TRUE(carries_input_tag(TaggedInput::Key, 38, true, t0 + 1ms));
  EXPECT_FALSE(carries_input_tag(TaggedInput::Key, 38, true, t0 + 2ms));  // consumed

  record_injected_input(TaggedInput::Key, 40, t0);
  // Two records of the same key are kept apart and allow two matches, not one.
  record_injected_input(TaggedInput::Key, 40, t0 + 10ms);
  EXPECT_TRUE(carries_input_tag(TaggedInput::Key, 40, true, t0 + 20ms));
  EXPECT_TRUE(carries_input_tag(TaggedInput::Key, 40, true, t0 + 20ms));
  EXPECT_FALSE(carries_input_tag(TaggedInput::Key, 40, true, t0 + 20ms));

  record_injected_input(TaggedInput::Button, 1, t0);
  // At 201 ms the record is too old, at 200 ms it still counts. The late query comes first and
  // must leave the record in place for the second.
  EXPECT_FALSE(carries_input_tag(TaggedInput::Button, 1, true, t0 + 201ms));
  EXPECT_TRUE(carries_input_tag(TaggedInput::Button, 1, true, t0 + 200ms));
}

}  // namespace
}  // namespace tavimo::platform
