#pragma once
// Looking inside the own capture: the memory behind a frame-pool buffer, the debug dump of one composed
// frame with a crop around the cursor (TAVIMO_DXGI_DUMP), and the per-element age fragment of the report.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

typedef struct _GstBuffer GstBuffer;

namespace tavimo::capture::dxgi {

// The first memory of a buffer, mapped while this lives. A buffer without memory is "o buffer do pool não
// é memória D3D11"; memory that cannot be mapped is "memória D3D11 sem recurso".
class BufferMemory {
public:
  static std::expected<BufferMemory, std::string> map(GstBuffer* buffer, bool write);
  BufferMemory(BufferMemory&&) noexcept;
  BufferMemory& operator=(BufferMemory&&) noexcept;
  BufferMemory(const BufferMemory&) = delete;
  BufferMemory& operator=(const BufferMemory&) = delete;
  ~BufferMemory();

  std::uint8_t* data() const;
  std::size_t size() const;

  struct Map;

private:
  explicit BufferMemory(std::unique_ptr<Map> map);
  std::unique_ptr<Map> map_;
};

// The region of at most 256 x 256 around a cursor at (x, y), inside a width x height frame.
struct CropRect {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
CropRect cursor_crop(std::uint32_t width, std::uint32_t height, std::int32_t x, std::int32_t y);

// Writes RGBA8 rows as a PNG at `path`, created or truncated with mode 0600; a path that exists as
// anything but a regular file (a symlink included) is refused, "{path}: {reason}".
std::expected<void, std::string> write_rgba_png(const std::string& path, std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint8_t> rgba);

// The BGRx/BGRA frame (its size and stride from its video metadata) as an opaque RGBA PNG at `path`, and
// the crop around the cursor at `path` + ".cursor.png".
std::expected<void, std::string> dump_cursor_frame(const std::string& path, GstBuffer* frame, std::int32_t cursor_x,
                                                   std::int32_t cursor_y);

}  // namespace tavimo::capture::dxgi
