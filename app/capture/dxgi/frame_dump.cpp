/*
 * Gives CPU access to a GStreamer buffer and uses it to write a composed frame to disk for
 * inspection. dump_cursor_frame maps the frame through BufferMemory, converts it to packed RGBA,
 * unmaps it, and then writes two PNGs: the whole picture and the region cursor_crop picks. Both go
 * through write_rgba_png, which checks the target path before and after opening it. The first
 * failure ends the dump and is returned as text.
 */
#include "app/capture/dxgi/frame_dump.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/capture/texts.hpp"
#include "media/png_writer.hpp"

namespace tavimo::capture::dxgi {

// Unmapping needs the same GstMapInfo that mapping filled in. Keeping it on the heap behind map_
// leaves it at one address when a BufferMemory is moved. No reference to the buffer is taken, so
// the caller must keep the buffer alive for as long as the mapping.
struct BufferMemory::Map {
  GstBuffer* buffer = nullptr;
  GstMapInfo info{};
  ~Map() {
    if (buffer) gst_buffer_unmap(buffer, &info);
  }
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
};

BufferMemory::BufferMemory(std::unique_ptr<Map> map) : map_(std::move(map)) {}
// The moves and the destructor are defaulted here rather than in the header because unique_ptr
// needs the complete Map type to delete it.
BufferMemory::BufferMemory(BufferMemory&&) noexcept = default;
BufferMemory& BufferMemory::operator=(BufferMemory&&) noexcept = default;
BufferMemory::~BufferMemory() = default;

std::expected<BufferMemory, std::string> BufferMemory::map(GstBuffer* buffer, bool write) {
  if (buffer == nullptr || gst_buffer_n_memory(buffer) == 0) return std::unexpected(std::string(texts::kDxgiPoolNotMemory));
  auto map = std::make_unique<Map>();
  if (!gst_buffer_map(buffer, &map->info, write ? GST_MAP_WRITE : GST_MAP_READ))
    return std::unexpected(std::string(texts::kDxgiMemoryNoResource));
  // Set only after the mapping succeeded: on the failure path above, buffer is still null and ~Map
  // does not unmap something that was never mapped.
  map->buffer = buffer;
  return BufferMemory(std::move(map));
}

// Both accessors dereference map_, so they must not be called on a moved-from object.
std::uint8_t* BufferMemory::data() const { return map_->info.data; }
std::size_t BufferMemory::size() const { return map_->info.size; }

CropRect cursor_crop(std::uint32_t width, std::uint32_t height, std::int32_t x, std::int32_t y) {
  constexpr std::int64_t kSide = 256;
  constexpr std::int64_t kBefore = 64;
  // Starts 64 pixels before the cursor, then slides the window back inside the frame instead of
  // shrinking it. With a size of 1920, a cursor at 1000 starts at 936, one at 1900 is held at 1664
  // (1920 - 256), and one at -10 starts at 0. A frame smaller than 256 starts at 0 and is taken
  // whole. The 64-bit arithmetic keeps negative positions from wrapping.
  const auto start = [](std::int64_t at, std::uint32_t size) {
    const std::int64_t last = std::max<std::int64_t>(std::int64_t{size} - kSide, 0);
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(at - kBefore, 0, last));
  };
  CropRect r;
  r.left = start(x, width);
  r.top = start(y, height);
  r.width = static_cast<std::uint32_t>(std::min<std::int64_t>(std::int64_t{width} - r.left, kSide));
  r.height = static_cast<std::uint32_t>(std::min<std::int64_t>(std::int64_t{height} - r.top, kSide));
  return r;
}

namespace {

std::string dump_path_error(const std::string& path, std::string_view why) {
  return fmt::format(fmt::runtime(texts::kDxgiDumpPathError), path, why);
}

}  // namespace

std::expected<void, std::string> write_rgba_png(const std::string& path, std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint8_t> rgba) {
  // The path comes from outside: nothing but a regular file (or none yet) is written, and a symlink
  // planted at it cannot send the write elsewhere.
  struct stat before {};
  // lstat looks at a link itself, not at its target. If the call fails, as for a path that does
  // not exist yet, the decision is left to open, which creates the file or reports the reason.
  if (lstat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode))
    return std::unexpected(dump_path_error(path, texts::kDxgiDumpNotRegular));
  // O_NOFOLLOW makes open fail when the last path component is a symlink, and O_NONBLOCK keeps it
  // from hanging on a FIFO that has no reader.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(dump_path_error(path, std::strerror(errno)));
  struct stat opened {};
  // The path may name something else by the time it is opened, so the type is checked again on the
  // descriptor that will really be written.
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    close(fd);
    return std::unexpected(dump_path_error(path, texts::kDxgiDumpNotRegular));
  }
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    // close may overwrite errno, so the reason is saved first. Until fdopen succeeds the
    // descriptor is still ours to close; afterwards fclose does it.
    const int error = errno;
    close(fd);
    return std::unexpected(dump_path_error(path, std::strerror(error)));
  }
  auto written = media::write_png(file, width, height, rgba);
  std::fclose(file);  // the end chunk is out with the flush; a close failure is not reported
  return written;
}

std::expected<void, std::string> dump_cursor_frame(const std::string& path, GstBuffer* frame, std::int32_t cursor_x,
                                                   std::int32_t cursor_y) {
  const GstVideoMeta* meta = frame ? gst_buffer_get_video_meta(frame) : nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  {
    auto memory = BufferMemory::map(frame, false);
    // Mapping comes before the metadata check, so a null frame is reported as having no memory
    // rather than no video metadata.
    if (!memory) return std::unexpected(std::move(memory.error()));
    if (meta == nullptr) return std::unexpected(std::string(texts::kDxgiNoVideoMeta));
    width = meta->width;
    height = meta->height;
    const std::size_t stride = static_cast<std::size_t>(meta->stride[0]);
    const std::size_t offset = meta->offset[0];
    // A row must hold width * 4 bytes and the last row must end inside the mapping, or the copy
    // below would read past it. A 1920-pixel row needs a stride of at least 7680.
    if (std::size_t{width} * 4 > stride || offset + stride * height > memory->size())
      return std::unexpected(std::string(texts::kDxgiMemoryNoResource));
    rgba.resize(std::size_t{width} * 4 * height);
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint8_t* in = memory->data() + offset + y * stride;
      std::uint8_t* out = rgba.data() + std::size_t{y} * width * 4;
      for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        // The fourth source byte is padding in BGRx and need not be opaque in a composed frame, so
        // it is replaced to keep the PNG from showing transparent areas.
        out[3] = 255;
      }
    }
  }  // unmapped before the encoding

  if (auto whole = write_rgba_png(path, width, height, rgba); !whole) return whole;

  const CropRect crop = cursor_crop(width, height, cursor_x, cursor_y);
  std::vector<std::uint8_t> region(std::size_t{crop.width} * 4 * crop.height);
  // Copies row by row because the crop is narrower than the frame. With left 936 and top 100 in a
  // 1920-wide frame, the first row starts at pixel 100 * 1920 + 936 = 192936, byte 771744.
  for (std::uint32_t y = 0; y < crop.height; ++y)
    std::memcpy(region.data() + std::size_t{y} * crop.width * 4,
                rgba.data() + (std::size_t{crop.top + y} * width + crop.left) * 4, std::size_t{crop.width} * 4);
  return write_rgba_png(path + std::string(texts::kDxgiCursorSuffix), crop.width, crop.height, region);
}

}  // namespace tavimo::capture::dxgi
