/*
 * A worker thread sleeps, then runs one pass of CursorReaderLoop, until a stop request, a closed
 * queue or an exception ends it. A pass queries the cursor source, finds the captured rectangle,
 * offers the position and then, if the cursor handle is new, offers its picture. What was last
 * dealt with is remembered only after the queue took it or the picture proved unusable, so a full
 * queue leads to a retry on the next pass. The loop object lives on the worker's own stack, so its
 * state needs no lock.
 */
#include "app/input/cursor_reader.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "app/input/texts.hpp"
#include "core/log.hpp"
#include "core/worker.hpp"
#include "media/png_writer.hpp"
#include "platform/x11_cursor.hpp"

namespace tavimo::input {
namespace {

using namespace std::chrono_literals;
using CursorPos = protocol::ControlMessage::CursorPos;

constexpr auto kCursorPass = 8ms;
constexpr std::uint32_t kMaxCursorSide = 256;

// The sum is formed in 64 bits because a large start plus size would overflow 32 bits: 2147483000
// + 1920 is capped at 2147483647.
std::int64_t saturated_end(std::int32_t start, std::uint32_t size) {
  return std::min<std::int64_t>(std::int64_t{start} + size, std::numeric_limits<std::int32_t>::max());
}

// Maps the first pixel of the area to 0 and its last to 65535, hence the division by size - 1.
// With start 0 and size 101, cursor 50 gives 0.5, then 32767.5, rounded to 32768. Sizes 0 and 1
// count as 2, which avoids dividing by zero or by a negative number. A cursor outside the area
// sticks to the nearer edge.
std::uint16_t axis_value(std::int32_t cursor, std::int32_t start, std::uint32_t size) {
  const double d = size < 2 ? 2.0 : static_cast<double>(size);
  const double u = std::max(0.0, (static_cast<double>(cursor) - start) / (d - 1.0));
  if (u > 1.0) return 65535;
  return static_cast<std::uint16_t>(std::clamp(std::round(u * 65535.0), 0.0, 65535.0));
}

std::uint32_t pixel_at(std::span<const std::uint32_t> pixels, std::size_t i) {
  return i < pixels.size() ? pixels[i] : 0;
}

// The message field has 16 bits; a larger value becomes 0 instead of being truncated to an
// unrelated offset.
std::uint16_t hotspot(std::uint32_t v) { return v > 65535 ? 0 : static_cast<std::uint16_t>(v); }

class ThreadCursorReader final : public capture::CursorReader {
public:
  explicit ThreadCursorReader(core::WorkerThread thread) : thread_(std::move(thread)) {}
  // The stop is only noticed between passes, so the join can last for the rest of a sleep and one
  // pass.
  ~ThreadCursorReader() override {
    thread_.request_stop();
    thread_.join();
  }

private:
  core::WorkerThread thread_;
};

}  // namespace

// The right and bottom edges are exclusive. A cursor outside the area still gets clamped
// coordinates; only the third field, shown and inside, tells the two cases apart.
CursorPos cursor_position(const std::optional<MonitorSource>& area, std::int32_t x, std::int32_t y, bool shown) {
  if (!area) return {};
  const bool inside = area->left <= x && x < saturated_end(area->left, area->width) && area->top <= y &&
                      y < saturated_end(area->top, area->height);
  return {axis_value(x, area->left, area->width), axis_value(y, area->top, area->height), shown && inside, shown};
}

std::vector<std::uint8_t> cursor_bitmap_to_rgba(std::uint32_t width, std::uint32_t h,
                                                std::optional<std::span<const std::uint32_t>> colour,
                                                std::span<const std::uint32_t> mask) {
  const std::size_t count = std::size_t{width} * h;
  std::vector<std::uint8_t> out(count * 4, 0);
  // Takes a pixel with blue in its lowest byte: 0xFF8000 is written as red 255, green 128, blue 0.
  auto put = [&](std::size_t i, std::uint32_t bgr, std::uint8_t alpha) {
    out[i * 4 + 0] = static_cast<std::uint8_t>(bgr >> 16);
    out[i * 4 + 1] = static_cast<std::uint8_t>(bgr >> 8);
    out[i * 4 + 2] = static_cast<std::uint8_t>(bgr);
    out[i * 4 + 3] = alpha;
  };
  // The whole bitmap is scanned for alpha first, because a single pixel with alpha 0 can't tell a
  // transparent pixel from a bitmap that carries no alpha. Without alpha, a pixel is opaque where
  // its mask entry is zero or lies past the end of the mask.
  if (colour) {
    bool has_alpha = false;
    for (std::size_t i = 0; i < count && !has_alpha; ++i) has_alpha = (pixel_at(*colour, i) >> 24) != 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t p = pixel_at(*colour, i);
      const std::uint8_t alpha = has_alpha ? static_cast<std::uint8_t>(p >> 24)
                                 : (i >= mask.size() || (mask[i] & 0xFFFFFF) == 0) ? 255
                                                                                   : 0;
      put(i, p & 0xFFFFFF, alpha);
    }
    return out;
  }
  // The XOR half starts count entries into the mask: for a 32 x 64 image, AND pixel 5 pairs with
  // entry 2053. XOR is tested first, so a pixel with both bits set turns white; one with only AND
  // set keeps the zeroes the buffer started with.
  for (std::size_t i = 0; i < count; ++i) {
    const bool and_bit = (pixel_at(mask, i) & 0xFFFFFF) != 0;
    const bool xor_bit = (pixel_at(mask, count + i) & 0xFFFFFF) != 0;
    if (xor_bit)
      put(i, 0xFFFFFF, 255);
    else if (!and_bit)
      put(i, 0, 255);
  }
  return out;
}

CursorReaderLoop::CursorReaderLoop(CaptureSource area, session::LoopSender<session::CursorUpdate> sender,
                                   platform::CursorSource& source, WindowBoundsLookup window_bounds)
    : area_(std::move(area)), sender_(std::move(sender)), source_(source), window_bounds_(std::move(window_bounds)) {}

// Any failure other than Closed is reported as Full, which callers treat as temporary. The message
// is given away either way, so a retry has to build a new one.
CursorReaderLoop::Sent CursorReaderLoop::offer(protocol::ControlMessage message) {
  auto sent = sender_.try_send(std::move(message));
  if (sent) return Sent::Accepted;
  return sent.error().reason == core::SendFailure::Closed ? Sent::Closed : Sent::Full;
}

bool CursorReaderLoop::pass() {
  auto cursor = source_.query();
  // A failed query only skips this pass; the reader keeps running.
  if (!cursor) return true;
  std::optional<MonitorSource> rect;
  if (const auto* m = std::get_if<MonitorSource>(&area_)) {
    rect = *m;
  } else if (const auto* w = std::get_if<WindowSource>(&area_)) {
    // Bounds are looked up on every pass so that a moved or resized window is followed. Without a
    // lookup or a result, rect stays empty and the position sent is all zero.
    if (auto b = window_bounds_ ? window_bounds_(w->handle) : std::nullopt)
      rect = MonitorSource{b->left, b->top, b->width, b->height};
  }
  const CursorPos pos = cursor_position(rect, cursor->x, cursor->y, rect && cursor->shown);
  // last_pos_ changes only on acceptance. After Full the next pass compares again and sends the
  // position current by then, not the stale one.
  if (!last_pos_ || *last_pos_ != pos) {
    switch (offer({pos})) {
      case Sent::Accepted: last_pos_ = pos; break;
      case Sent::Full: break;
      case Sent::Closed: return false;
    }
  }
  if (!rect || !cursor->shown) return true;
  // Only the latest handle is remembered, so going from one cursor to another and back sends the
  // first picture again under a new serial.
  if (last_handle_ && *last_handle_ == cursor->handle) return true;
  return send_shape(cursor->handle);
}

bool CursorReaderLoop::send_shape(std::uint64_t handle) {
  auto picture = source_.picture(handle);
  if (!picture || picture->width < 1 || picture->width > kMaxCursorSide || picture->height < 1 ||
      picture->height > kMaxCursorSide) {
    // Marking an unusable picture as handled keeps it from being fetched again every 8 ms; it is
    // tried again only after another handle has taken its place.
    last_handle_ = handle;
    return true;
  }
  auto png = media::encode_png(picture->width, picture->height, picture->rgba);
  if (!png) {
    last_handle_ = handle;
    return true;
  }
  if (png->size() > protocol::kMaxCursorImageBytes) {
    core::log::debug(texts::kCursorShapeTooLarge,
                     {{"width", picture->width}, {"height", picture->height}, {"bytes", png->size()}});
    last_handle_ = handle;
    return true;
  }
  protocol::ControlMessage::CursorShape shape{shape_serial,
                                              hotspot(picture->hotspot_x),
                                              hotspot(picture->hotspot_y),
                                              static_cast<std::uint16_t>(picture->width),
                                              static_cast<std::uint16_t>(picture->height),
                                              std::move(*png)};
  switch (offer({std::move(shape)})) {
    case Sent::Accepted:
      last_handle_ = handle;
      // The serial advances only for shapes the queue accepted, and wraps from 65535 to 1, so 0 is
      // never used.
      shape_serial = shape_serial == 65535 ? 1 : static_cast<std::uint16_t>(shape_serial + 1);
      return true;
    // last_handle_ is left alone here, so the next pass fetches and encodes the picture again if
    // the cursor is still the same.
    case Sent::Full: return true;
    case Sent::Closed: return false;
  }
  return true;
}

std::expected<std::unique_ptr<capture::CursorReader>, std::string> start_cursor_reader(
    const session::CaptureTarget& target, session::LoopSender<session::CursorUpdate> sender,
    std::unique_ptr<platform::CursorSource> source, WindowBoundsLookup window_bounds) {
  if (!source) return std::unexpected(std::string(texts::kNoCursorSource));
  try {
    // The area is worked out here, on the calling thread, so the worker keeps no reference to
    // target. The closure owns the source that the loop refers to, and the loop is a local inside
    // it, so the source outlives the loop.
    core::WorkerThread thread(
        "cursor-reader", [loop_source = std::move(source), area = capture_source(target), sender = std::move(sender),
                          bounds = std::move(window_bounds)](std::stop_token stop) mutable {
          try {
            CursorReaderLoop loop(std::move(area), std::move(sender), *loop_source, std::move(bounds));
            while (!stop.stop_requested()) {
              std::this_thread::sleep_for(kCursorPass);
              if (!loop.pass()) break;
            }
          } catch (const std::exception&) {
            // The join swallows what ended the thread.
          }
        });
    return std::make_unique<ThreadCursorReader>(std::move(thread));
  } catch (const std::system_error& e) {
    // A thread that can't be created becomes an error value instead of an exception.
    return std::unexpected(std::string(e.what()));
  }
}

capture::CursorReaderFactory cursor_reader_factory() {
  return [](const session::CaptureTarget& target, session::LoopSender<session::CursorUpdate> sender)
             -> std::expected<std::unique_ptr<capture::CursorReader>, std::string> {
    return start_cursor_reader(target, std::move(sender), platform::make_x11_cursor_source(),
                               [](std::uint64_t handle) { return capture::window_bounds(handle); });
  };
}

}  // namespace tavimo::input
