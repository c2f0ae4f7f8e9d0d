/*
 * Turns the PNG pointer shape of a stream into a UI texture and caches it by stream. The loader
 * first looks for a cached texture with the same serial, then checks the size in the header,
 * decodes with libpng and uploads the pixels. libpng reports errors by a long jump, so the decoder
 * keeps its state in one struct owned by the caller. A failure at any step returns no texture and
 * leaves the cache entry as it was.
 */
#include "app/ui/cursor_texture.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "app/ui/app.hpp"
#include "app/ui/texts.hpp"
#include "core/log.hpp"

namespace tavimo::app {
namespace {

// 64 MiB, the most libpng may allocate for a single chunk.
constexpr std::size_t kCursorPngMemoryLimit = 64u << 20;
constexpr std::uint8_t kCursorPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Width and height from the IHDR chunk, which a PNG must start with; none when it does not.
std::optional<std::pair<std::uint32_t, std::uint32_t>> cursor_png_header(std::span<const std::uint8_t> png) {
  // 24 bytes cover the signature (0-7), the chunk length (8-11), the chunk type (12-15), the width
  // (16-19) and the height (20-23), so the reads below stay in bounds.
  if (png.size() < 24 || std::memcmp(png.data(), kCursorPngSignature, 8) != 0 ||
      std::memcmp(png.data() + 12, "IHDR", 4) != 0)
    return std::nullopt;
  auto be32 = [&](std::size_t at) {
    // PNG numbers are big-endian: bytes 0, 0, 1, 0 give 256. Widening to 32 bits first keeps a
    // high top byte from being shifted into the sign of an int.
    return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 | std::uint32_t{png[at + 2]} << 8 |
           std::uint32_t{png[at + 3]};
  };
  return std::pair{be32(16), be32(20)};
}

// libpng's state; only trivially destructible values live in the frames its error path jumps across.
struct CursorPngRead {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  std::jmp_buf jump;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int colour_type = 0;
  int bit_depth = 0;
  bool rgba8 = false;
};

[[noreturn]] void cursor_png_error(png_structp png, png_const_charp) {
  // libpng requires that an error handler does not return, so this jumps back to the setjmp in
  // read_cursor_png.
  std::longjmp(static_cast<CursorPngRead*>(png_get_error_ptr(png))->jump, 1);
}
void cursor_png_warning(png_structp, png_const_charp) {}
void cursor_png_input(png_structp png, png_bytep out, png_size_t length) {
  auto* r = static_cast<CursorPngRead*>(png_get_io_ptr(png));
  // pos never passes the size, so the subtraction cannot wrap. With 100 bytes and pos 90, a
  // request for 20 exceeds the 10 left and ends the decoding.
  if (length > r->bytes.size() - r->pos) png_error(png, "PNG data ended early");
  std::memcpy(out, r->bytes.data() + r->pos, length);
  r->pos += length;
}

// Decodes with palette and low-depth expansion and 16 bits reduced to 8. False on a decoding error; true
// with `rgba8` false (and nothing decoded) when the output would not be 8-bit RGBA.
bool read_cursor_png(CursorPngRead* r, std::vector<std::uint8_t>* pixels, std::vector<png_bytep>* rows) {
  r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, r, cursor_png_error, cursor_png_warning);
  if (!r->png) return false;
  r->info = png_create_info_struct(r->png);
  if (!r->info) {
    png_destroy_read_struct(&r->png, nullptr, nullptr);
    return false;
  }
  // Set before the reading calls, which may raise an error. Every error lands here, and both
  // libpng structs are freed. The vectors belong to the caller, so the jump skips no destructor.
  if (setjmp(r->jump)) {
    png_destroy_read_struct(&r->png, &r->info, nullptr);
    return false;
  }
  png_set_read_fn(r->png, r, cursor_png_input);
  png_set_chunk_malloc_max(r->png, kCursorPngMemoryLimit);
  // Makes libpng apply the side limit to the header it parses itself, besides the loader's earlier
  // check.
  png_set_user_limits(r->png, kMaxCursorSide, kMaxCursorSide);
  png_read_info(r->png, r->info);
  png_set_expand(r->png);
  png_set_strip_16(r->png);
  png_set_interlace_handling(r->png);
  // Applies the transformations requested above to the info struct. The getters below must follow
  // it, as they would otherwise describe the file's format and not the output's.
  png_read_update_info(r->png, r->info);
  r->width = png_get_image_width(r->png, r->info);
  r->height = png_get_image_height(r->png, r->info);
  r->colour_type = png_get_color_type(r->png, r->info);
  r->bit_depth = png_get_bit_depth(r->png, r->info);
  r->rgba8 = r->colour_type == PNG_COLOR_TYPE_RGB_ALPHA && r->bit_depth == 8;
  // The row size must match the layout built here. A 32 by 32 image takes 4096 bytes, with row 1
  // starting at byte 128.
  if (r->rgba8 && png_get_rowbytes(r->png, r->info) == std::size_t{r->width} * 4) {
    pixels->resize(std::size_t{r->width} * r->height * 4);
    rows->resize(r->height);
    for (std::uint32_t y = 0; y < r->height; ++y) (*rows)[y] = pixels->data() + std::size_t{y} * r->width * 4;
    png_read_image(r->png, rows->data());
  }
  png_destroy_read_struct(&r->png, &r->info, nullptr);
  return true;
}

}  // namespace

std::optional<ui::TextureId> load_cursor_texture(ui::TextureManager& textures, CursorTextures& cursors,
                                                 std::uint64_t stream,
                                                 const protocol::ControlMessage::CursorShape& shape) {
  // A matching serial returns the cached texture without looking at the PNG.
  if (auto it = cursors.find(stream); it != cursors.end() && it->second.shape_id == shape.serial)
    return it->second.handle.id();

  // The host sends the file: its declared size is checked before anything is allocated for it.
  const auto header = cursor_png_header(shape.png);
  if (!header) return std::nullopt;
  const auto [declared_width, declared_height] = *header;
  // A side of 256 passes; 0 or 257 is refused.
  if (declared_width == 0 || declared_height == 0 || declared_width > kMaxCursorSide ||
      declared_height > kMaxCursorSide) {
    core::log::debug(ui_texts::kCursorTooLarge, {{"width", declared_width}, {"height", declared_height}});
    return std::nullopt;
  }

  CursorPngRead read;
  read.bytes = shape.png;
  std::vector<std::uint8_t> pixels;
  std::vector<png_bytep> rows;
  if (!read_cursor_png(&read, &pixels, &rows)) return std::nullopt;
  if (!read.rgba8) {
    core::log::debug(ui_texts::kCursorNotRgba8,
                     {{"info.color_type", read.colour_type}, {"info.bit_depth", read.bit_depth}});
    return std::nullopt;
  }
  const std::size_t needed = std::size_t{read.width} * read.height * 4;
  // Also catches the case where the format was RGBA but the row size did not match, which leaves
  // the buffer empty.
  if (pixels.size() < needed) return std::nullopt;
  pixels.resize(needed);

  ui::TextureOptions options;
  options.magnification = ui::TextureFilter::Nearest;
  options.minification = ui::TextureFilter::Nearest;
  options.wrap = ui::TextureWrap::ClampToEdge;
  options.mipmaps = false;
  ui::TextureHandle handle = textures.load("cursor-" + std::to_string(stream),
                                           ui::ImageRgba{read.width, read.height, std::move(pixels)}, options);
  if (!handle) return std::nullopt;
  // Read before the handle is moved into the cache. Replacing an older entry drops its handle and
  // so frees the previous shape's texture.
  const ui::TextureId id = handle.id();
  cursors.insert_or_assign(stream, CursorTexture{shape.serial, std::move(handle)});
  return id;
}

std::optional<ui::TextureId> App::load_cursor_texture(ui::UiContext& ctx, std::uint64_t stream,
                                                      const protocol::ControlMessage::CursorShape& shape) {
  // The app:: qualifier is needed because the member's own name hides the free function.
  return app::load_cursor_texture(ctx.textures(), cursor_textures, stream, shape);
}

}  // namespace tavimo::app
