/*
 * Checks how tray events become commands and how PNG icons become RGBA pixels. The tray tests pass
 * menu and icon events to two handlers that share one channel and one repaint counter, then empty
 * the channel and compare what arrived. The icon tests write small PNG files in memory with
 * libpng, decode them with the application's function and compare size and bytes. Damaged files
 * and the icons built into the program go through the same decoder.
 */
#include "app/tray.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

#include "app/icons.hpp"

using namespace tavimo;
using Event = app::TrayIconEvent;

namespace {

struct TrayFixture : ::testing::Test {
  // Must stay above the two handlers: members are initialised in order of declaration, and both
  // take their sender from this channel.
  std::pair<core::Sender<app::TrayCommand>, core::Receiver<app::TrayCommand>> channel = app::make_tray_channel();
  int repaints = 0;
  app::TrayMenuHandler menu{"open-1", "quit-2", channel.first, [this] { ++repaints; }};
  app::TrayIconHandler icon{channel.first, [this] { ++repaints; }};

  // Takes what is queued without waiting and leaves the channel empty, so a later call in the same
  // test returns only newer commands.
  std::vector<app::TrayCommand> drain() {
    std::vector<app::TrayCommand> out;
    while (auto c = channel.second.try_recv()) out.push_back(*c);
    return out;
  }
};

}  // namespace

TEST_F(TrayFixture, MenuItems) {
  app::on_tray_menu_event(menu, {"open-1"});
  app::on_tray_menu_event(menu, {"quit-2"});
  // An unknown id must cause neither a command nor a repaint, which is why three events give a
  // count of 2.
  app::on_tray_menu_event(menu, {"other"});
  EXPECT_EQ(drain(), (std::vector<app::TrayCommand>{app::TrayCommand::Show, app::TrayCommand::Quit}));
  EXPECT_EQ(repaints, 2);
}

TEST_F(TrayFixture, OnlyALeftReleaseOrDoubleClickShows) {
  // Each row misses one condition: a press instead of a release, a different button, or an event
  // that is neither a click nor a double click.
  const Event ignored[] = {
      {Event::Kind::Click, Event::Button::Left, Event::State::Down},
      {Event::Kind::Click, Event::Button::Right, Event::State::Up},
      {Event::Kind::Click, Event::Button::Middle, Event::State::Up},
      {Event::Kind::DoubleClick, Event::Button::Right, Event::State::Up},
      {Event::Kind::Enter, Event::Button::Left, Event::State::Up},
      {Event::Kind::Move, Event::Button::Left, Event::State::Up},
      {Event::Kind::Leave, Event::Button::Left, Event::State::Up},
  };
  for (const auto& e : ignored) app::on_tray_icon_event(icon, e);
  EXPECT_TRUE(drain().empty());
  // A double click arrives as press, release, press, release, double click.
  for (auto s : {Event::State::Down, Event::State::Up, Event::State::Down, Event::State::Up})
    app::on_tray_icon_event(icon, {Event::Kind::Click, Event::Button::Left, s});
  // The two releases and the double click each send a command, giving 3, while the presses send
  // nothing. The double click counts although its state is Down, so the release condition applies
  // to single clicks alone.
  app::on_tray_icon_event(icon, {Event::Kind::DoubleClick, Event::Button::Left, Event::State::Down});
  EXPECT_EQ(drain().size(), 3u);
  EXPECT_EQ(repaints, 3);
}

TEST_F(TrayFixture, GoneReceiverIsIgnored) {
  // Sending now has no receiver. There is no value to compare: the test passes if the call simply
  // returns.
  channel.second.close();
  app::on_tray_menu_event(menu, {"quit-2"});
  SUCCEED();
}

namespace {

// Describes one image to encode. The samples must already have the packing of the chosen bit
// depth, with the same number of bytes in every row.
struct PngSpec {
  int width, height, colour_type, bit_depth;
  std::vector<std::uint8_t> samples;  // packed rows as PNG stores them
  std::vector<png_color> palette{};
  std::vector<std::uint8_t> trns_alpha{};  // for palettes
  std::optional<png_color_16> trns_colour{};
  bool interlaced = false;
};

std::vector<std::uint8_t> encode_png(const PngSpec& s) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t len) {
        // libpng hands back the pointer registered with the callback, here the output vector, and
        // each block is appended to it.
        auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), data, data + len);
      },
      nullptr);
  png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.colour_type,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (!s.trns_alpha.empty() || s.trns_colour) {
    // Palette images take a list of alpha values, the other types a single colour that counts as
    // transparent. The two forms use different parameters, so the unused one is passed as null.
    png_color_16 c = s.trns_colour.value_or(png_color_16{});
    png_set_tRNS(png, info, s.trns_alpha.empty() ? nullptr : const_cast<png_bytep>(s.trns_alpha.data()),
                 static_cast<int>(s.trns_alpha.size()), s.trns_colour ? &c : nullptr);
  }
  png_write_info(png, info);
  // The row length follows from the data: the interlaced 3x3 RGB image has 27 bytes, so 9 per row.
  // libpng itself splits the rows into passes when interlacing is on.
  std::size_t row = s.samples.size() / s.height;
  std::vector<png_bytep> rows;
  for (int y = 0; y < s.height; ++y) rows.push_back(const_cast<png_bytep>(s.samples.data() + y * row));
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

TEST(IconPng, EveryColourTypeBecomesRgba) {
  // Some rows worked through: the bits 101 of 0b10100000 give 255, 0, 255. The 4-bit byte 0x10
  // holds index 1 in its high half and index 0 in its low half, so the second palette colour comes
  // first. The palette with three colours has only two alpha values, and the third colour becomes
  // opaque.
  struct Case {
    const char* what;
    PngSpec spec;
    std::vector<std::uint8_t> rgba;
  } cases[] = {
      {"16-bit grey keeps the high byte", {2, 1, PNG_COLOR_TYPE_GRAY, 16, {0x12, 0x34, 0xFE, 0xFF}},
       {0x12, 0x12, 0x12, 255, 0xFE, 0xFE, 0xFE, 255}},
      {"1-bit grey expands to 0 and 255", {3, 1, PNG_COLOR_TYPE_GRAY, 1, {0b10100000}},
       {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
      {"palette with transparency",
       {3, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 2}, {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}}, {0, 128}},
       {10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255}},
      {"4-bit palette", {2, 1, PNG_COLOR_TYPE_PALETTE, 4, {0x10}, {{1, 2, 3}, {4, 5, 6}}},
       {4, 5, 6, 255, 1, 2, 3, 255}},
      {"RGB with a transparent colour",
       {2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6}, {}, {}, png_color_16{0, 4, 5, 6, 0}},
       {1, 2, 3, 255, 4, 5, 6, 0}},
      {"grey with alpha", {1, 2, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {7, 8, 9, 10}}, {7, 7, 7, 8, 9, 9, 9, 10}},
      {"16-bit RGBA", {1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 16, {1, 0, 2, 0, 3, 0, 4, 0}}, {1, 2, 3, 4}},
      {"interlaced RGB", {3, 3, PNG_COLOR_TYPE_RGB, 8, {}, {}, {}, std::nullopt, true}, {}},
  };
  // The interlaced case: a 3x3 gradient.
  for (int i = 0; i < 9; ++i) {
    // Index 7 is the interlaced row of the table, so moving or inserting rows above it means
    // changing this number. Pixel i has the colours 10i, 10i+1 and 10i+2, ending at 80, 81, 82.
    for (int k = 0; k < 3; ++k) cases[7].spec.samples.push_back(static_cast<std::uint8_t>(i * 10 + k));
    for (int k = 0; k < 3; ++k) cases[7].rgba.push_back(static_cast<std::uint8_t>(i * 10 + k));
    cases[7].rgba.push_back(255);
  }
  for (const auto& c : cases) {
    auto bytes = encode_png(c.spec);
    auto icon = app::decode_icon_png(bytes);
    ASSERT_TRUE(icon) << c.what << ": " << icon.error();
    EXPECT_EQ(icon->width, static_cast<std::uint32_t>(c.spec.width)) << c.what;
    EXPECT_EQ(icon->height, static_cast<std::uint32_t>(c.spec.height)) << c.what;
    EXPECT_EQ(icon->rgba, c.rgba) << c.what;
  }
}

TEST(IconPng, BrokenInputGivesTheDecodersText) {
  std::vector<std::uint8_t> text{'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  auto r = app::decode_icon_png(text);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());

  // Noise does not compress, so a cut in the middle lands inside the image data.
  std::vector<std::uint8_t> noise(16 * 16 * 3);
  // The fixed start value makes the noise the same on every run. The arithmetic wraps at 32 bits,
  // and the top byte is used.
  std::uint32_t x = 12345;
  for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 24);
  auto good = encode_png({16, 16, PNG_COLOR_TYPE_RGB, 8, noise});
  // The whole file has to decode first, otherwise the failures below would say nothing about the
  // cuts.
  ASSERT_TRUE(app::decode_icon_png(good));
  // The lengths stop at nothing at all, just after the 8-byte signature, within the header chunk's
  // data, and in the compressed pixels.
  for (std::size_t cut : {std::size_t(0), std::size_t(8), std::size_t(20), good.size() / 2}) {
    std::vector<std::uint8_t> part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    auto t = app::decode_icon_png(part);
    EXPECT_FALSE(t) << "cut at " << cut;
  }
  std::vector<std::uint8_t> flipped = good;
  // The signature takes 8 bytes, the chunk's length and type another 8, and its data 13, so the
  // stored checksum occupies bytes 29 to 32.
  flipped[30] ^= 0xFF;  // inside the header chunk: its checksum no longer matches
  EXPECT_FALSE(app::decode_icon_png(flipped));
}

TEST(IconPng, EmbeddedIconsDecode) {
  struct Case {
    std::span<const std::uint8_t> png;
    std::uint32_t size;
  } cases[] = {{app::window_icon_png(), 256}, {app::tray_icon_png(), 64}};
  for (const auto& c : cases) {
    auto icon = app::decode_icon_png(c.png);
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->width, c.size);
    EXPECT_EQ(icon->height, c.size);
    EXPECT_EQ(icon->rgba[3], 0) << "transparent corner";
    // Offset of the middle pixel, four bytes per pixel. For size 64 it is (32 × 64 + 32) × 4 =
    // 8320, and its alpha is three bytes further on.
    std::size_t centre = (std::size_t(c.size / 2) * c.size + c.size / 2) * 4;
    EXPECT_EQ(icon->rgba[centre + 3], 255) << "opaque middle";
  }
}
