#pragma once
// Desktop duplication of one screen rectangle: new desktop images, pointer moves and pointer shapes as
// they happen, polled without waiting. On this build: X11 (XShm grabs, XDamage, XFixes, RandR).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.hpp"

namespace tavimo::platform {

struct DuplicationRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The pixel formats a duplication can deliver: 8-bit BGRA, or linear scRGB in 16-bit halves (R, G, B, A).
enum class DuplicationFormat : std::uint8_t { Bgra8, Fp16 };

// What `open` gives: the duplicated mode and its format.
struct DuplicationMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  DuplicationFormat format = DuplicationFormat::Bgra8;
};

// Pointer shape kinds, numbered as the desktop duplication of the original platform numbers them.
inline constexpr std::uint32_t kPointerMonochrome = 1;   // AND mask rows above XOR mask rows, 1 bit a pixel
inline constexpr std::uint32_t kPointerColor = 2;        // BGRA, straight alpha
inline constexpr std::uint32_t kPointerMaskedColor = 4;  // BGR plus a mask byte (0xFF: XOR with the desktop)

struct PointerShapeInfo {
  std::uint32_t type = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // monochrome: twice the image height
  std::uint32_t pitch = 0;   // bytes per row
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
};

struct PointerShape {
  PointerShapeInfo info;
  std::vector<std::uint8_t> bytes;
};

// One acquired frame. Times are ticks of the duplicator's clock (1 ns); 0 means none. The pixels stay
// valid until `release_frame`.
struct DuplicatedFrame {
  std::int64_t last_present_time = 0;       // a new desktop image arrived (0: only the pointer changed)
  std::int64_t last_mouse_update_time = 0;  // the pointer moved or changed shape
  bool pointer_visible = false;
  std::int32_t pointer_x = 0;  // top-left of the pointer image in the rectangle's coordinates
  std::int32_t pointer_y = 0;
  std::uint32_t pointer_shape_size = 0;  // bytes of a new shape to read with `pointer_shape`; 0: unchanged
  std::uint64_t shape_version = 0;       // grows with every new shape
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;  // bytes per row
  DuplicationFormat format = DuplicationFormat::Bgra8;
  std::span<const std::uint8_t> pixels;
};

struct AcquireTimeout {};  // nothing new
struct AccessLost {};      // the duplication is gone (mode change, screen change): open it again

using AcquireResult = std::variant<AcquireTimeout, AccessLost, std::string, DuplicatedFrame>;

class Duplicator {
public:
  virtual ~Duplicator() = default;
  // Opens (or reopens) the duplication of `rect`. FP16 is delivered only when wanted and the screen is HDR.
  virtual std::expected<DuplicationMode, std::string> open(const DuplicationRect& rect, bool want_fp16) = 0;
  // Never waits. A frame must be released before the next acquire.
  virtual AcquireResult acquire() = 0;
  // The shape announced by the last acquired frame.
  virtual std::expected<PointerShape, std::string> pointer_shape() = 0;
  virtual std::expected<void, std::string> release_frame() = 0;
  // Releases the duplication (after a loss); `open` makes a new one.
  virtual void close() = 0;
};

// The X11 duplicator on `display_name` (empty: DISPLAY), with a connection of its own for its life.
// It delivers BGRA8 only, like an SDR monitor.
std::unique_ptr<Duplicator> make_x11_duplicator(const core::Clock& clock, std::string display_name = {});

}  // namespace tavimo::platform
