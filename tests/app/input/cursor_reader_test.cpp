/*
 * Tests for turning cursor state into control messages. The conversion tests call the position and
 * bitmap functions directly with fixed numbers. The loop tests put a scripted cursor in front of a
 * real CursorReaderLoop and a real queue: a test sets the cursor state, calls pass() by hand, then
 * drains the queue and compares what came out. One pass can queue a position followed by a shape,
 * and what is already queued is not queued again while it stays the same, so the number of drained
 * messages matters as much as their content.
 */
#include <gtest/gtest.h>

#include <png.h>

#include <map>
#include <optional>
#include <vector>

#include "app/input/cursor_reader.hpp"
#include "core/log.hpp"
#include "core/queue.hpp"
#include "platform/cursor_image.hpp"

namespace tavimo::input {
namespace {

using Pos = protocol::ControlMessage::CursorPos;
using Shape = protocol::ControlMessage::CursorShape;

// Each axis is scaled by 65535 / (size - 1) and rounded to nearest, so that the last pixel lands
// exactly on 65535. For x = 2880 the offset is 960, and 960 * 65535 / 1919 = 32784.6, which gives
// 32785. Points outside are clamped to the edge and lose only the inside flag, while a hidden
// cursor keeps its scaled position but has both flags cleared.
TEST(CursorReaderPosition, MapsOntoTheArea) {
  const MonitorSource area{1920, 0, 1920, 1080};
  struct Case {
    std::int32_t x, y;
    bool shown;
    Pos want;
  } cases[] = {
      {1920, 0, true, {0, 0, true, true}},                 // top-left pixel
      {3839, 1079, true, {65535, 65535, true, true}},      // bottom-right pixel
      {3840, 540, true, {65535, 32798, false, true}},      // one to the right
      {1900, -5, true, {0, 0, false, true}},               // left of and above
      {2880, 540, false, {32785, 32798, false, false}},    // hidden
  };
  for (const auto& c : cases) EXPECT_EQ(cursor_position(area, c.x, c.y, c.shown), c.want) << c.x << "," << c.y;
  EXPECT_EQ(cursor_position(std::nullopt, 5, 5, true), Pos{}) << "no area";
  // A one-pixel area divides by one, not by zero.
  EXPECT_EQ(cursor_position(MonitorSource{10, 10, 1, 1}, 10, 10, true), (Pos{0, 0, true, true}));
  // The end of an area at the i32 limit saturates.
  EXPECT_TRUE(cursor_position(MonitorSource{2147483000, 0, 4000, 10}, 2147483600, 5, true).inside);
}

// Input pixels are 0xAARRGGBB words and output is four bytes in the order R, G, B, A, so
// 0x80112233 becomes 11 22 33 80.
TEST(CursorReaderBitmap, ConvertsTheWindowsBitmapKinds) {
  // Colour with alpha: taken as is.
  const std::vector<std::uint32_t> argb = {0x80112233, 0x00445566};
  EXPECT_EQ(cursor_bitmap_to_rgba(2, 1, std::span<const std::uint32_t>(argb), {}),
            (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x80, 0x44, 0x55, 0x66, 0x00}));
  // Colour without alpha: the mask decides (clear mask pixel or none = opaque).
  const std::vector<std::uint32_t> rgb = {0x00112233, 0x00445566, 0x00778899};
  // The mask is one pixel shorter than the image on purpose: the third pixel has no mask entry and
  // must come out opaque.
  const std::vector<std::uint32_t> mask = {0, 0x00FFFFFF};
  EXPECT_EQ(cursor_bitmap_to_rgba(3, 1, std::span<const std::uint32_t>(rgb), mask),
            (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 255, 0x44, 0x55, 0x66, 0, 0x77, 0x88, 0x99, 255}));
  // Monochrome 32 x 64: AND above XOR gives 32 x 32.
  std::vector<std::uint32_t> mono(32 * 64, 0);
  // The AND half is the first 32 * 32 words, the XOR half starts at index 32 * 32. A pixel clear
  // in both halves, such as pixel 0, is opaque black.
  mono[1] = 0xFFFFFF;                // AND only: transparent
  mono[32 * 32 + 2] = 0xFFFFFF;      // XOR: white
  mono[3] = mono[32 * 32 + 3] = 1;   // both: white
  const auto out = cursor_bitmap_to_rgba(32, 32, std::nullopt, mono);
  ASSERT_EQ(out.size(), 32u * 32 * 4);
  auto px = [&](std::size_t i) { return std::vector<std::uint8_t>(out.begin() + i * 4, out.begin() + i * 4 + 4); };
  EXPECT_EQ(px(0), (std::vector<std::uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ(px(1), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(px(2), (std::vector<std::uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(px(3), (std::vector<std::uint8_t>{255, 255, 255, 255}));
}

// Each colour is divided by its alpha and rounded: 0x40 at alpha 0x80 is 64 * 255 / 128 = 127.5,
// stored as 128. An alpha of zero must give four zero bytes instead of a division by zero.
TEST(CursorReaderBitmap, PremultipliedArgbBecomesStraightRgba) {
  const std::vector<unsigned long> argb = {0x80404040ul, 0x00000000ul, 0xFF0000FFul};
  EXPECT_EQ(platform::cursor_argb_to_rgba(argb, 3, 1),
            (std::vector<std::uint8_t>{128, 128, 128, 128, 0, 0, 0, 0, 0, 0, 255, 255}));
}

// A scripted cursor: the state each query returns, and pictures by handle.
class ScriptedCursor final : public platform::CursorSource {
public:
  // Handle 1 is the starting image, so tests store their first picture under key 1. Setting the
  // optional to nullopt would script a failed query.
  std::optional<platform::CursorState> state = platform::CursorState{100, 100, true, 1};
  std::map<std::uint64_t, platform::CursorPicture> pictures;
  int picture_reads = 0;

  std::optional<platform::CursorState> query() override { return state; }
  std::optional<platform::CursorPicture> picture(std::uint64_t handle) override {
    // Counted before the lookup, so a read of an unknown handle counts too. Tests use the number
    // to tell a skipped image from one that was fetched and refused.
    ++picture_reads;
    auto it = pictures.find(handle);
    if (it == pictures.end()) return std::nullopt;
    return it->second;
  }
};

// Every byte has the same value, so the PNG stays small. The hotspot is fixed at 3, 4, which the
// shape test expects back.
platform::CursorPicture solid_picture(std::uint32_t side, std::uint8_t level = 200) {
  platform::CursorPicture p{side, side, 3, 4, {}};
  p.rgba.assign(std::size_t{side} * side * 4, level);
  return p;
}

// Pixels no compressor can shrink: a PNG far over the limit.
platform::CursorPicture noisy_picture(std::uint32_t side) {
  platform::CursorPicture p{side, side, 0, 0, {}};
  std::uint32_t seed = 12345;
  p.rgba.resize(std::size_t{side} * side * 4);
  for (auto& b : p.rgba) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of a power-of-two generator repeat after short periods, so the byte comes from
    // bits 16 to 23. The fixed seed makes the same pixels on every run.
    b = static_cast<std::uint8_t>(seed >> 16);
  }
  return p;
}

// The reader works on the fixture's own cursor, so a change to cursor.state after loop() shows in
// the next pass. A test may build a second reader on the same queue, and it starts without memory
// of what the first one sent.
struct CursorReaderFixture : ::testing::Test {
  std::pair<core::Sender<session::CursorUpdate>, core::Receiver<session::CursorUpdate>> channel =
      core::make_channel<session::CursorUpdate>(session::kCursorQueue);
  ScriptedCursor cursor;

  CursorReaderLoop loop(CaptureSource area = MonitorSource{0, 0, 1000, 1000}) {
    return CursorReaderLoop(std::move(area), session::LoopSender(channel.first, session::LoopWaker{}), cursor, {});
  }
  // Takes everything queued, so each call returns only what was sent since the previous one.
  std::vector<protocol::ControlMessage::Body> drain() {
    std::vector<protocol::ControlMessage::Body> out;
    while (auto m = channel.second.try_recv()) out.push_back(m->body);
    return out;
  }
};

// Without a monitor area each pass yields the same zero position, even after the cursor moves, so
// only the first is queued. The picture must not be read at all.
TEST_F(CursorReaderFixture, CameraSendsOneZeroPositionOnly) {
  cursor.pictures[1] = solid_picture(16);
  auto reader = loop(NoSource{});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(reader.pass());
  cursor.state->x = 300;
  ASSERT_TRUE(reader.pass());
  EXPECT_EQ(drain(), (std::vector<protocol::ControlMessage::Body>{Pos{}}));
  EXPECT_EQ(cursor.picture_reads, 0);
}

TEST_F(CursorReaderFixture, HiddenCursorSendsNoShapeAndNoneAgainWhenShown) {
  cursor.pictures[1] = solid_picture(16);
  auto reader = loop();
  ASSERT_TRUE(reader.pass());
  auto first = drain();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Shape>(first[1]));
  cursor.state->shown = false;
  ASSERT_TRUE(reader.pass());
  // The second hidden pass has nothing new to report, which is why one message is expected for two
  // passes.
  ASSERT_TRUE(reader.pass());
  const auto hidden = drain();
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_FALSE(std::get<Pos>(hidden[0]).shown);
  EXPECT_FALSE(std::get<Pos>(hidden[0]).inside);
  cursor.state->shown = true;
  ASSERT_TRUE(reader.pass());
  const auto back = drain();
  ASSERT_EQ(back.size(), 1u) << "the same image is not sent again";
  EXPECT_TRUE(std::get<Pos>(back[0]).shown);

  // Hidden from the start: positions only.
  cursor.state = platform::CursorState{100, 100, false, 7};
  cursor.pictures[7] = solid_picture(8);
  auto other = loop();
  ASSERT_TRUE(other.pass());
  // A new reader would still owe the shape for handle 7, but a hidden cursor gives just the
  // position: 100 * 65535 / 999 rounds to 6560.
  EXPECT_EQ(drain(), (std::vector<protocol::ControlMessage::Body>{Pos{6560, 6560, false, false}}));
}

TEST_F(CursorReaderFixture, ShapesCarryTheImageAndTheSerialWraps) {
  cursor.pictures[1] = solid_picture(16);
  cursor.pictures[2] = solid_picture(24, 90);
  auto reader = loop();
  // The value is the serial the next shape will carry. After 65535 the count has to skip 0 and go
  // on with 1.
  reader.shape_serial = 65535;
  ASSERT_TRUE(reader.pass());
  cursor.state->handle = 2;
  ASSERT_TRUE(reader.pass());
  std::vector<Shape> shapes;
  for (auto& b : drain())
    if (auto* s = std::get_if<Shape>(&b)) shapes.push_back(*s);
  ASSERT_EQ(shapes.size(), 2u);
  EXPECT_EQ(shapes[0].serial, 65535);
  EXPECT_EQ(shapes[1].serial, 1) << "0 is never used";
  EXPECT_EQ(shapes[1].width, 24);
  EXPECT_EQ(shapes[1].height, 24);
  EXPECT_EQ(shapes[1].hotspot_x, 3);
  EXPECT_EQ(shapes[1].hotspot_y, 4);
  ASSERT_GT(shapes[1].png.size(), 8u);
  // png_sig_cmp returns 0 on a match. The size assertion above it keeps the eight-byte comparison
  // within the buffer.
  EXPECT_EQ(png_sig_cmp(shapes[1].png.data(), 0, 8), 0);
}

TEST_F(CursorReaderFixture, OversizedPngIsLoggedAndNotRetriedForItsHandle) {
  core::log::Capture log;
  cursor.pictures[1] = noisy_picture(64);
  cursor.pictures[2] = solid_picture(300);  // over 256 a side
  cursor.pictures[3] = solid_picture(8);
  auto reader = loop();
  // Three passes over the same handle must read the picture once and log once; otherwise an
  // unsendable cursor would be encoded again on each pass.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader.pass());
  const auto lines = log.find("cursor shape too large to send");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].field("width"), "64");
  EXPECT_GT(std::stoul(*lines[0].field("bytes")), protocol::kMaxCursorImageBytes);
  EXPECT_EQ(cursor.picture_reads, 1);
  // A new handle gets its own single attempt, bringing the reads from 1 to 2. Handle 3 then shows
  // that earlier refusals do not block a picture that fits.
  cursor.state->handle = 2;
  ASSERT_TRUE(reader.pass());
  ASSERT_TRUE(reader.pass());
  EXPECT_EQ(cursor.picture_reads, 2);
  cursor.state->handle = 3;
  ASSERT_TRUE(reader.pass());
  std::size_t shapes = 0;
  for (auto& b : drain()) shapes += std::holds_alternative<Shape>(b);
  EXPECT_EQ(shapes, 1u);
}

TEST_F(CursorReaderFixture, FullQueueRetriesAndClosedQueueEnds) {
  cursor.pictures[1] = solid_picture(16);
  // Fill the queue from elsewhere.
  for (std::size_t i = 0; i < session::kCursorQueue; ++i) ASSERT_TRUE(channel.first.try_send({Pos{}}));
  auto reader = loop();
  // A full queue is no reason to stop, so the pass still returns true. The drain below finds
  // exactly the filler messages, so nothing of this pass got in.
  ASSERT_TRUE(reader.pass());
  ASSERT_EQ(drain().size(), session::kCursorQueue);
  ASSERT_TRUE(reader.pass());
  const auto retried = drain();
  ASSERT_EQ(retried.size(), 2u) << "position and shape, both again";
  // The refused attempt must not use up a serial, so the first shape delivered is still number 1.
  EXPECT_EQ(std::get<Shape>(retried[1]).serial, 1);
  channel.second.close();
  // The move gives the pass a new position to send, so it meets the closed queue and returns
  // false.
  cursor.state->x = 500;
  EXPECT_FALSE(reader.pass());
}

}  // namespace
}  // namespace tavimo::input
