#pragma once
// The host's cursor reader: every 8 ms, where the system cursor is over the captured area (cursor_pos,
// sent when it changed) and, when its image changed, the image as a PNG (cursor_shape), tried into the
// session's cursor queue without waiting.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "app/capture/capture_target.hpp"
#include "app/capture/transmit_ports.hpp"
#include "app/input/input_injector.hpp"
#include "app/session/loop_channel.hpp"
#include "platform/cursor_image.hpp"

namespace tavimo::input {

// The position message for a cursor at root (x, y) over `area` (none: the area is unknown, all zero).
protocol::ControlMessage::CursorPos cursor_position(const std::optional<MonitorSource>& area, std::int32_t x,
                                                    std::int32_t y, bool shown);

// Cursor bitmaps as 32-bit pixels in blue, green, red, alpha byte order, into width x h RGBA: a colour
// bitmap with some alpha gives its pixels; one without alpha takes its transparency from the mask; without
// a colour bitmap the mask holds AND (first width x h pixels) above XOR (white where XOR is set, black
// where both are clear, transparent where only AND is set). Missing pixels count as 0.
std::vector<std::uint8_t> cursor_bitmap_to_rgba(std::uint32_t width, std::uint32_t h,
                                                std::optional<std::span<const std::uint32_t>> colour,
                                                std::span<const std::uint32_t> mask);

using WindowBoundsLookup = std::function<std::optional<capture::WindowBounds>(std::uint64_t)>;

// One reader's state between passes; `pass` is one pass without its sleep.
class CursorReaderLoop {
public:
  CursorReaderLoop(CaptureSource area, session::LoopSender<session::CursorUpdate> sender,
                   platform::CursorSource& source, WindowBoundsLookup window_bounds);
  // False once the queue is closed: the reader ends.
  bool pass();

  std::uint16_t shape_serial = 1;

private:
  enum class Sent { Accepted, Full, Closed };
  Sent offer(protocol::ControlMessage message);
  // False when the queue closed.
  bool send_shape(std::uint64_t handle);

  CaptureSource area_;
  session::LoopSender<session::CursorUpdate> sender_;
  platform::CursorSource& source_;
  WindowBoundsLookup window_bounds_;
  std::optional<protocol::ControlMessage::CursorPos> last_pos_;
  std::optional<std::uint64_t> last_handle_;
};

// Starts the "cursor-reader" thread over `source`; dropping the reader stops and joins it.
std::expected<std::unique_ptr<capture::CursorReader>, std::string> start_cursor_reader(
    const session::CaptureTarget& target, session::LoopSender<session::CursorUpdate> sender,
    std::unique_ptr<platform::CursorSource> source, WindowBoundsLookup window_bounds);

// The program's readers: the X11 cursor on DISPLAY, window areas by capture::window_bounds.
capture::CursorReaderFactory cursor_reader_factory();

}  // namespace tavimo::input
