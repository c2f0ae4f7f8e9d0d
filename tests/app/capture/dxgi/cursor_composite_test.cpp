/*
 * Checks how a pointer image is combined with a captured desktop frame. A test fills a small frame
 * in memory, wraps a scripted shape in a PointerState and then either asks prepare_cursor_overlay
 * for the finished pointer pixels or lets compose_cursor write them into the frame. The compositor
 * remembers the shape it last uploaded by version number, so a test that expects a different shape
 * to be drawn on the same compositor passes a higher version. Shapes that cannot be drawn give no
 * overlay, and the log capture shows how often that is reported.
 */
#include "app/capture/dxgi/cursor_composite.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstring>

#include "app/capture/hdr_convert/half_float.hpp"
#include "core/log.hpp"
#include "tests/support/scripted_duplicator.hpp"

namespace tavimo::capture::dxgi {
namespace {

using testing::ScriptedDuplicator;

// A BGRA8 image with no padding between rows. The fill word reads as 0xAARRGGBB, which a
// little-endian machine stores as B, G, R, A.
struct BgraFrame {
  std::uint32_t width;
  std::uint32_t height;
  std::vector<std::uint8_t> pixels;
  BgraFrame(std::uint32_t w, std::uint32_t h, std::uint32_t fill) : width(w), height(h), pixels(std::size_t{w} * h * 4) {
    for (std::size_t i = 0; i < pixels.size(); i += 4) std::memcpy(&pixels[i], &fill, 4);
  }
  // The view only points into pixels, so the frame must outlive it. The pixel format keeps its
  // default here; the FP16 test has to name it explicitly.
  FrameView view() const { return {pixels.data(), std::size_t{width} * 4, width, height}; }
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const {
    std::uint32_t v;
    std::memcpy(&v, &pixels[(std::size_t{y} * width + x) * 4], 4);
    return v;
  }
};

// Coordinates count from the overlay's own top left corner, not from the frame's. Rows are stride
// bytes apart, so the width must not be used to step between them.
std::uint32_t pixel(const CursorOverlay& o, std::uint32_t x, std::uint32_t y) {
  std::uint32_t v;
  std::memcpy(&v, o.pixels + y * o.stride + std::size_t{x} * 4, 4);
  return v;
}

// The version defaults to 1. A second, different shape on the same compositor needs its own
// number, or the colour image uploaded before is kept.
PointerState pointer_with(platform::PointerShape shape, std::int32_t x, std::int32_t y, std::uint64_t version = 1) {
  PointerState p;
  p.shape = std::move(shape);
  p.shape_version = version;
  p.x = x;
  p.y = y;
  p.visible = true;
  return p;
}

// googletest builds a new fixture object for each test, so no uploaded shape or version leaks from
// one test into the next.
class CursorComposite : public ::testing::Test {
protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  CursorCompositor compositor{64, 48, platform::DuplicationFormat::Bgra8, 3.0f};
};

// Both constants have alpha 255, which keeps opaque black distinct from the all-zero word of a
// transparent overlay pixel.
constexpr std::uint32_t kWhite = 0xFFFFFFFFu;
constexpr std::uint32_t kBlack = 0xFF000000u;

// With the AND bit set the desktop shows through, and the XOR bit then decides whether it is
// inverted. With the AND bit clear the XOR bit alone picks white or black, whatever lies below.
// Inversion touches only the colour: 0xFFFFFFFF becomes 0xFF000000, still opaque.
TEST_F(CursorComposite, MonochromeMasksOverWhiteAndBlack) {
  struct Case {
    bool and_bit, xor_bit;
    std::uint32_t background, expected;
  } cases[] = {
      {true, false, kWhite, 0x00000000u}, {true, false, kBlack, 0x00000000u},  // transparent
      {true, true, kWhite, kBlack},       {true, true, kBlack, kWhite},        // inverted desktop
      {false, true, kWhite, kWhite},      {false, true, kBlack, kWhite},       // white
      {false, false, kWhite, kBlack},     {false, false, kBlack, kBlack},      // black
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "and " << c.and_bit << " xor " << c.xor_bit << " bg " << std::hex << c.background);
    // Each case passes shape version 1 again, so a new compositor keeps the previous case's shape
    // out of this one.
    CursorCompositor comp{64, 48, platform::DuplicationFormat::Bgra8, 3.0f};
    BgraFrame frame(64, 48, c.background);
    auto overlay = prepare_cursor_overlay(comp, frame.view(), pointer_with(ScriptedDuplicator::monochrome_shape(16, 8, c.and_bit, c.xor_bit), 4, 4));
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->height, 8u);  // the AND half above the XOR half
    EXPECT_EQ(pixel(*overlay, 0, 0), c.expected);
    // The last pixel of the last row, to catch a mask that is read correctly only at its start.
    EXPECT_EQ(pixel(*overlay, 15, 7), c.expected);
  }
}

TEST_F(CursorComposite, MonochromeInversionOnlyOverTheCopiedDesktop) {
  BgraFrame frame(64, 48, kWhite);
  // Half off the left edge: the cut-off part has no desktop under it and stays transparent.
  auto overlay = prepare_cursor_overlay(compositor, frame.view(), pointer_with(ScriptedDuplicator::monochrome_shape(16, 8, true, true), -8, 0));
  ASSERT_TRUE(overlay);
  EXPECT_EQ(pixel(*overlay, 0, 0), 0u);
  // Overlay column 8 lies at frame column -8 + 8 = 0, the first one with desktop under it, so
  // white turns black.
  EXPECT_EQ(pixel(*overlay, 8, 0), kBlack);
}

// The mask byte selects the operation: 0xFF XORs the shape's colour with the desktop, 0 replaces
// the desktop with it. In both cases the overlay pixel comes out opaque.
TEST_F(CursorComposite, MaskedColourXorsOrPaints) {
  BgraFrame frame(64, 48, 0xFF102030u);
  auto xored = prepare_cursor_overlay(compositor, frame.view(), pointer_with(ScriptedDuplicator::masked_shape(8, 8, 0x0A0B0C, 0xFF), 0, 0));
  ASSERT_TRUE(xored);
  // Per channel: 10 ^ 0A = 1A, 20 ^ 0B = 2B and 30 ^ 0C = 3C, so the pixel is 0xFF1A2B3C.
  EXPECT_EQ(pixel(*xored, 3, 3), ((0x102030u ^ 0x0A0B0Cu) & 0xFFFFFFu) | 0xFF000000u);
  auto painted = prepare_cursor_overlay(compositor, frame.view(), pointer_with(ScriptedDuplicator::masked_shape(8, 8, 0x0A0B0C, 0), 0, 0, 2));
  ASSERT_TRUE(painted);
  EXPECT_EQ(pixel(*painted, 3, 3), 0xFF0A0B0Cu);
}

TEST_F(CursorComposite, ColourShapeBlendsStraightAlphaOverTheFrame) {
  struct Case {
    std::uint8_t alpha;
    // At alpha 128 the sum is (200 * 128 + 100 * 127) / 255 = 150.2, stored as 150.
    std::uint8_t expected;  // each colour channel: 200 over 100
  } cases[] = {{0, 100}, {128, 150}, {255, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.alpha});
    CursorCompositor comp{32, 32, platform::DuplicationFormat::Bgra8, 3.0f};
    BgraFrame frame(32, 32, 0xFF646464u);
    // Straight alpha: the channels stay at 200 (0xC8) for each alpha value and are not multiplied
    // by it beforehand.
    const std::uint32_t colour = std::uint32_t{c.alpha} << 24 | 0xC8C8C8u;
    compose_cursor(comp, frame.pixels.data(), 32 * 4, pointer_with(ScriptedDuplicator::color_shape(4, 4, colour), 2, 2));
    // A 4 x 4 pointer at (2, 2) covers 2 to 5 on both axes, so (3, 3) is inside and (6, 6) is the
    // first diagonal pixel outside.
    const std::uint32_t v = frame.at(3, 3);
    EXPECT_EQ(v & 0xFF, c.expected);
    EXPECT_EQ((v >> 16) & 0xFF, c.expected);
    EXPECT_EQ(v >> 24, c.alpha);  // destination alpha := source alpha
    EXPECT_EQ(frame.at(6, 6), 0xFF646464u);  // outside the pointer
  }
}

TEST_F(CursorComposite, ClippingAtTheEdges) {
  BgraFrame frame(64, 48, kBlack);
  auto overlay = prepare_cursor_overlay(compositor, frame.view(), pointer_with(ScriptedDuplicator::color_shape(32, 32, kWhite), -10, 5));
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->x, -10);  // the overlay keeps the unclipped position
  // The blit is where clipping happens: 10 of the 32 columns lie left of the frame, so reading
  // starts at source column 10 and 32 - 10 = 22 columns remain. Vertically 5 + 32 = 37 fits within
  // 48, so no row is cut.
  auto blit = cursor_blit(*overlay, 64, 48);
  ASSERT_TRUE(blit);
  EXPECT_EQ(blit->src_x, 10u);
  EXPECT_EQ(blit->dest_x, 0u);
  EXPECT_EQ(blit->width, 22u);
  EXPECT_EQ(blit->src_y, 0u);
  EXPECT_EQ(blit->dest_y, 5u);
  EXPECT_EQ(blit->height, 32u);

  compose_cursor(compositor, frame.pixels.data(), 64 * 4, pointer_with(ScriptedDuplicator::color_shape(32, 32, kWhite), -10, 5));
  // The visible part spans columns 0 to 21 and rows 5 to 36. Two opposite corners must be painted,
  // and the pixels just right of it and just above it must not.
  EXPECT_EQ(frame.at(0, 5), kWhite);
  EXPECT_EQ(frame.at(21, 36), kWhite);
  EXPECT_EQ(frame.at(22, 5), kBlack);
  EXPECT_EQ(frame.at(0, 4), kBlack);
}

TEST_F(CursorComposite, NothingToDraw) {
  BgraFrame frame(64, 48, kBlack);
  EXPECT_FALSE(prepare_cursor_overlay(compositor, frame.view(), PointerState{}));  // no shape yet
  // Both edges are exclusive: column 64 is the first one past a 64 wide frame, and 8 pixels
  // starting at -8 end at -1.
  EXPECT_FALSE(prepare_cursor_overlay(compositor, frame.view(), pointer_with(ScriptedDuplicator::color_shape(8, 8, kWhite), 64, 0)));
  EXPECT_FALSE(prepare_cursor_overlay(compositor, frame.view(), pointer_with(ScriptedDuplicator::color_shape(8, 8, kWhite), -8, -8)));
  EXPECT_FALSE(prepare_cursor_overlay(compositor, frame.view(), pointer_with(ScriptedDuplicator::color_shape(0, 8, kWhite), 0, 0)));
  // Far outside: the sums saturate instead of wrapping into the frame.
  EXPECT_FALSE(prepare_cursor_overlay(compositor, frame.view(), pointer_with(ScriptedDuplicator::color_shape(8, 8, kWhite), INT32_MAX, INT32_MAX)));
  // The cut-off on the left is -x, and negating INT32_MIN does not fit in 32 bits.
  EXPECT_FALSE(prepare_cursor_overlay(compositor, frame.view(), pointer_with(ScriptedDuplicator::color_shape(8, 8, kWhite), INT32_MIN, 0)));
}

TEST_F(CursorComposite, UnknownKindIsLoggedOncePerKind) {
  core::log::Capture logs;
  BgraFrame frame(64, 48, kBlack);
  auto shape = ScriptedDuplicator::color_shape(8, 8, kWhite);
  // DXGI numbers its pointer kinds 1, 2 and 4, so 3 must not pass as a mix of the first two.
  shape.info.type = 3;
  // Three calls stand for three frames with the same pointer; the message must not repeat with
  // each frame.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(prepare_cursor_overlay(compositor, frame.view(), pointer_with(shape, 0, 0)));
  ASSERT_EQ(logs.find("forma de cursor desconhecida").size(), 1u);
  EXPECT_EQ(*logs.find("forma de cursor desconhecida")[0].field("kind"), "3");
  shape.info.type = 8;
  EXPECT_FALSE(prepare_cursor_overlay(compositor, frame.view(), pointer_with(shape, 0, 0)));
  EXPECT_EQ(logs.find("forma de cursor desconhecida").size(), 2u);
}

TEST_F(CursorComposite, ColourPitchBelowARowIsNotDrawn) {
  BgraFrame frame(64, 48, kBlack);
  // Pitch one pixel short of a row with exactly height x pitch bytes: copying whole rows would read
  // four bytes past the shape on the last row (ASan would report it).
  platform::PointerShape shape{{platform::kPointerColor, 16, 16, 16 * 4 - 4, 0, 0}, std::vector<std::uint8_t>((16 * 4 - 4) * 16, 0xFF)};
  // The last row would start at byte 15 * 60 = 900 and end at 964, but the shape holds only 960.
  EXPECT_FALSE(prepare_cursor_overlay(compositor, frame.view(), pointer_with(shape, 0, 0)));
  // A shape with fewer rows than announced is not drawn either.
  platform::PointerShape short_rows{{platform::kPointerColor, 16, 16, 64, 0, 0}, std::vector<std::uint8_t>(64 * 15, 0xFF)};
  EXPECT_FALSE(prepare_cursor_overlay(compositor, frame.view(), pointer_with(short_rows, 0, 0, 2)));
  // Wider rows than needed are fine.
  platform::PointerShape padded{{platform::kPointerColor, 16, 16, 80, 0, 0}, std::vector<std::uint8_t>(80 * 16, 0xFF)};
  // Each 80 byte row carries 64 bytes of pixels; the other 16 are padding.
  EXPECT_TRUE(prepare_cursor_overlay(compositor, frame.view(), pointer_with(padded, 0, 0, 3)));
}

TEST_F(CursorComposite, ShortMaskedShapeIsWarnedOnce) {
  core::log::Capture logs;
  BgraFrame frame(64, 48, kBlack);
  auto shape = ScriptedDuplicator::masked_shape(8, 8, 0x123456, 0);
  // One byte short is the smallest shortfall, so the size check has to be exact.
  shape.bytes.resize(shape.bytes.size() - 1);
  auto mono = ScriptedDuplicator::monochrome_shape(16, 8, true, false);
  mono.bytes.resize(mono.bytes.size() - 1);
  EXPECT_FALSE(prepare_cursor_overlay(compositor, frame.view(), pointer_with(shape, 0, 0)));
  // A second kind of shape with a new version still adds no warning. Unlike the unknown-kind
  // message, this one is not counted per kind.
  EXPECT_FALSE(prepare_cursor_overlay(compositor, frame.view(), pointer_with(mono, 0, 0, 2)));
  auto warned = logs.find("cursor com máscara não composto");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("err"), "forma do cursor menor que o anunciado");
}

TEST_F(CursorComposite, ColourShapeCopiedOncePerVersion) {
  BgraFrame frame(64, 48, kBlack);
  auto first = prepare_cursor_overlay(compositor, frame.view(), pointer_with(ScriptedDuplicator::color_shape(8, 8, kWhite), 0, 0, 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(compositor.uploaded_version, 1u);
  // Same version, other bytes: the uploaded image stays (no copy per frame).
  auto again = prepare_cursor_overlay(compositor, frame.view(), pointer_with(ScriptedDuplicator::color_shape(8, 8, 0xFF0000FFu), 0, 0, 1));
  ASSERT_TRUE(again);
  // The version is trusted over the bytes, so a producer must raise it whenever the image changes
  // or the old pointer stays on screen.
  EXPECT_EQ(pixel(*again, 0, 0), kWhite);
  auto next = prepare_cursor_overlay(compositor, frame.view(), pointer_with(ScriptedDuplicator::color_shape(8, 8, 0xFF0000FFu), 0, 0, 2));
  ASSERT_TRUE(next);
  EXPECT_EQ(pixel(*next, 0, 0), 0xFF0000FFu);
  // Another size rebuilds the cursor buffer.
  auto bigger = prepare_cursor_overlay(compositor, frame.view(), pointer_with(ScriptedDuplicator::color_shape(24, 24, kWhite), 0, 0, 3));
  ASSERT_TRUE(bigger);
  EXPECT_EQ(compositor.cursor_width, 24u);
  // Pixel (23, 23) lies outside the earlier 8 x 8 image, so it can only be right if the buffer has
  // grown.
  EXPECT_EQ(pixel(*bigger, 23, 23), kWhite);
}

TEST_F(CursorComposite, Fp16BackgroundIsSrgbOfTheWhiteScale) {
  // Packs one FP16 pixel as four half floats in R, G, B, A order. The array is a temporary, so its
  // data() is valid only within the calling expression.
  auto px = [](float r, float g, float b) {
    std::array<std::uint8_t, 8> p{};
    const std::uint16_t h[4] = {float_to_half(r), float_to_half(g), float_to_half(b), float_to_half(1.0f)};
    std::memcpy(p.data(), h, 8);
    return p;
  };
  // Each channel is divided by the white scale, clamped to 0..1, sRGB encoded and packed as
  // 0xRRGGBB without alpha. Here 2.5 / 2.5 = 1 gives FF, 0 gives 00, and 10 / 2.5 = 4 is clamped
  // to FF.
  EXPECT_EQ(fp16_background(px(2.5f, 0.0f, 10.0f).data(), 2.5f), 0xFF00FFu);  // white, black, clamped
  EXPECT_EQ(fp16_background(px(0.0f, 0.0f, -1.0f).data(), 2.5f), 0u);
  // 18 % of white: sRGB 118.
  EXPECT_EQ(fp16_background(px(0.45f, 0.45f, 0.45f).data(), 2.5f), 0x767676u);
  // Over an FP16 desktop a monochrome inversion inverts the sRGB value.
  CursorCompositor comp{8, 8, platform::DuplicationFormat::Fp16, 2.5f};
  std::vector<std::uint8_t> frame(8 * 8 * 8);
  for (std::size_t i = 0; i < frame.size(); i += 8) std::memcpy(&frame[i], px(2.5f, 2.5f, 2.5f).data(), 8);
  auto overlay = prepare_cursor_overlay(comp, FrameView{frame.data(), 64, 8, 8, platform::DuplicationFormat::Fp16},
                                        pointer_with(ScriptedDuplicator::monochrome_shape(8, 8, true, true), 0, 0));
  ASSERT_TRUE(overlay);
  // The overlay is 8-bit BGRA even over an FP16 desktop, so it is read with the same helper.
  EXPECT_EQ(pixel(*overlay, 2, 2), kBlack);
}

}  // namespace
}  // namespace tavimo::capture::dxgi
