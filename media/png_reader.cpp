/*
 * Decodes a PNG held in memory and widens it to four bytes per pixel. decode_icon_png sets up the
 * shared reader state and calls read_png, which drives libpng; libpng pulls its input through
 * on_png_read and reports failure through on_read_error, which jumps back into read_png. The
 * vectors belong to decode_icon_png or to the reader, outside the frames that are jumped over.
 * Once the rows are in place, a copy loop chosen by colour type writes the RGBA result.
 */
#include "media/png_reader.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "media/media_texts.hpp"

namespace tavimo::media {
namespace {

// Bounds both the memory for a single chunk and the decoded image. It equals 67108864 bytes,
// exactly a 4096 x 4096 picture at four bytes per pixel, which still passes because the test below
// is a strict "greater than".
constexpr std::size_t kReadMemoryLimit = 64u << 20;

// State shared with libpng's callbacks. Only trivially destructible values live in the frames that
// libpng's error path jumps across.
struct PngReader {
  std::span<const std::uint8_t> bytes;
  // Never exceeds bytes.size(), which keeps the subtraction in on_png_read from wrapping.
  std::size_t pos = 0;
  // A fixed array, so that the error handler can store its text without allocating.
  char message[256] = {};
  std::jmp_buf jump;
  std::vector<png_bytep> rows;
};

// libpng requires that an error handler does not return. The text is copied before the jump, cut
// to 255 characters if longer.
[[noreturn]] void on_read_error(png_structp png, png_const_charp message) {
  auto* r = static_cast<PngReader*>(png_get_error_ptr(png));
  std::snprintf(r->message, sizeof r->message, "%s", message ? message : "PNG error");
  std::longjmp(r->jump, 1);
}

// Installed so that libpng does not print its warnings to stderr.
void on_read_warning(png_structp, png_const_charp) {}

void on_png_read(png_structp png, png_bytep out, png_size_t length) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  // Comparing with what remains avoids a pos + length sum that could wrap. Empty input fails here
  // on the first read.
  if (length > r->bytes.size() - r->pos) png_error(png, "PNG data ended early");
  std::memcpy(out, r->bytes.data() + r->pos, length);
  r->pos += length;
}

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int colour_type = 0;
  std::size_t row_bytes = 0;
};

// Reads the first image into `pixels`; false with r->message set on failure.
bool read_png(PngReader* r, std::vector<std::uint8_t>* pixels, DecodedPng* out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, r, on_read_error, on_read_warning);
  if (!png) {
    std::snprintf(r->message, sizeof r->message, "%s", "PNG decoder could not be created");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(r->message, sizeof r->message, "%s", "PNG decoder could not be created");
    return false;
  }
  // An error in any later libpng call lands here with a nonzero value. Both structs exist by now
  // and their pointers do not change before a jump, so they can be destroyed.
  if (setjmp(r->jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, r, on_png_read);
  png_set_chunk_malloc_max(png, kReadMemoryLimit);
  png_read_info(png, info);
  png_set_expand(png);    // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  png_set_strip_16(png);  // 16-bit samples keep their high byte
  png_set_interlace_handling(png);
  // Applies the transformations requested above to info, so the values read next describe the
  // output rows and not the stored ones: a palette image with tRNS now reports itself as RGBA.
  png_read_update_info(png, info);

  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->colour_type = png_get_color_type(png, info);
  std::uint64_t bits = std::uint64_t(png_get_channels(png, info)) * png_get_bit_depth(png, info);
  std::uint64_t row_bits = 0, total = 0;
  // Rows are rounded up to whole bytes: 3 RGB pixels are 3 x 24 = 72 bits, so 9 bytes. The
  // products are checked in 64 bits before anything is allocated from them.
  if (__builtin_mul_overflow(std::uint64_t(out->width), bits, &row_bits) || row_bits > UINT64_MAX - 7 ||
      __builtin_mul_overflow((row_bits + 7) / 8, std::uint64_t(out->height), &total)) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::snprintf(r->message, sizeof r->message, "%s", texts::kIconEmpty);
    return false;
  }
  // libpng's own row size must agree with ours, because it writes that many bytes through each row
  // pointer.
  if (total > kReadMemoryLimit || png_get_rowbytes(png, info) != (row_bits + 7) / 8)
    png_error(png, "image exceeds the decoder's memory limit");
  out->row_bytes = static_cast<std::size_t>((row_bits + 7) / 8);
  pixels->resize(static_cast<std::size_t>(total));
  // The pointers refer into pixels, which must not be resized from here on.
  r->rows.resize(out->height);
  for (std::uint32_t y = 0; y < out->height; ++y) r->rows[y] = pixels->data() + std::size_t(y) * out->row_bytes;
  // Runs all interlace passes itself. No png_read_end follows, so chunks after the image data are
  // not examined.
  png_read_image(png, r->rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

std::expected<RgbaIcon, std::string> decode_icon_png(std::span<const std::uint8_t> bytes) {
  PngReader reader;
  reader.bytes = bytes;
  std::vector<std::uint8_t> pixels;
  DecodedPng d;
  if (!read_png(&reader, &pixels, &d)) return std::unexpected(std::string(reader.message));

  RgbaIcon icon;
  icon.width = d.width;
  icon.height = d.height;
  std::size_t n = std::size_t(d.width) * d.height;
  icon.rgba.resize(n * 4);
  std::uint8_t* o = icon.rgba.data();
  const std::uint8_t* in = pixels.data();
  // Rows carry no padding, so one index can run over the whole image: grey-alpha pixel 5 is bytes
  // 10 and 11. Types without alpha get 255, fully opaque.
  switch (d.colour_type) {
    case PNG_COLOR_TYPE_GRAY:
      for (std::size_t i = 0; i < n; ++i, o += 4) o[0] = o[1] = o[2] = in[i], o[3] = 255;
      break;
    case PNG_COLOR_TYPE_RGB:
      for (std::size_t i = 0; i < n; ++i, o += 4) o[0] = in[3 * i], o[1] = in[3 * i + 1], o[2] = in[3 * i + 2], o[3] = 255;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      for (std::size_t i = 0; i < n; ++i, o += 4) o[0] = o[1] = o[2] = in[2 * i], o[3] = in[2 * i + 1];
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      std::memcpy(o, in, n * 4);
      break;
    default:
      return std::unexpected(std::string(texts::kIconPalette));
  }
  return icon;
}

}  // namespace tavimo::media
