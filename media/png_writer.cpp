/*
 * Encodes RGBA pixels as PNG, either to a file or into a vector. Each public function first has
 * pixel_rows check the size and build row pointers, then hands them to encode, which alone runs
 * the libpng write sequence. A libpng failure stores its text in the caller's EncoderError and
 * jumps back into encode, which frees its structs and returns false; the caller turns the text
 * into its error result.
 */
#include "media/png_writer.hpp"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <vector>

namespace tavimo::media {
namespace {

constexpr std::size_t kWriteBuffer = 8192;

// Lives in the caller of encode, so the text survives the jump; a plain array needs no destructor.
struct EncoderError {
  char text[256] = {};
};

// Must not return to libpng. The message is copied first, then control goes to the setjmp in
// encode.
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  auto* error = static_cast<EncoderError*>(png_get_error_ptr(png));
  std::snprintf(error->text, sizeof error->text, "%s", message ? message : "erro desconhecido");
  png_longjmp(png, 1);
}

// Without a handler of ours libpng would print warnings to stderr.
void on_png_warning(png_structp, png_const_charp) {}

// libpng delivers its output in pieces, in order, so appending each one builds the complete file
// image.
void on_png_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  sink->insert(sink->end(), data, data + length);
}

std::expected<std::vector<png_bytep>, std::string> pixel_rows(std::uint32_t width, std::uint32_t height,
                                                             std::span<const std::uint8_t> pixels) {
  // Widened before multiplying: 65536 x 65536 x 4 is 17179869184, which would wrap to 0 in 32
  // bits.
  const std::uint64_t needed = std::uint64_t{width} * height * 4;
  if (pixels.size() != needed)
    return std::unexpected(
        fmt::format("png: {} bytes de pixels, esperados {} ({}×{}×4)", pixels.size(), needed, width, height));
  std::vector<png_bytep> rows(height);
  // For a width of 3 the rows start at bytes 0, 12, 24 and so on. The const_cast only satisfies
  // libpng's pointer type, as the encoder does not modify the rows. They point into the caller's
  // pixels, which must stay alive until encoding ends.
  for (std::uint32_t y = 0; y < height; ++y)
    rows[y] = const_cast<png_bytep>(pixels.data() + std::uint64_t{y} * width * 4);
  return rows;
}

// Everything libpng may jump out of lives here, with no objects that need destructors.
// `sink` is a file, or the vector of the in-memory form (then `file` is null).
bool encode(std::FILE* file, std::vector<std::uint8_t>* sink, std::uint32_t width, std::uint32_t height,
            png_bytepp rows, EncoderError& error) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, on_png_error, on_png_warning);
  if (!png) {
    std::snprintf(error.text, sizeof error.text, "png_create_write_struct");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(error.text, sizeof error.text, "png_create_info_struct");
    return false;
  }
  // Set once both structs exist and before the first call that writes, so a later error frees both
  // here.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  if (file) {
    png_init_io(png, file);
  } else {
    png_set_write_fn(png, sink, on_png_bytes, nullptr);
  }
  // The header must be set before png_write_info. Eight bits with RGBA gives the four bytes per
  // pixel that pixel_rows assumed. A zero width or height gets past the size check with empty
  // pixels, but libpng rejects it here.
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace


std::expected<void, std::string> write_png(std::FILE* file, std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> pixels) {
  auto rows = pixel_rows(width, height, pixels);
  if (!rows) return std::unexpected(rows.error());
  EncoderError error;
  if (!encode(file, nullptr, width, height, rows->data(), error))
    return std::unexpected(fmt::format("png: {}", error.text));
  // stdio may still be holding bytes, so a full disk can show up only at this flush.
  if (std::fflush(file) != 0) return std::unexpected(fmt::format("png: {}", std::strerror(errno)));
  return {};
}

std::expected<void, std::string> write_png(const std::filesystem::path& path, std::uint32_t width,
                                           std::uint32_t height, std::span<const std::uint8_t> pixels) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  // Must outlive the open file, because stdio keeps using this memory until fclose has returned.
  std::vector<char> buffer(kWriteBuffer);
  std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
  auto result = write_png(file, width, height, pixels);
  // Closed whatever the result was. A close error is reported only when encoding succeeded, so the
  // earlier error is the one the caller sees.
  const bool closed = std::fclose(file) == 0;
  if (result && !closed) return std::unexpected(fmt::format("png: {}", std::strerror(errno)));
  return result;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                                                std::span<const std::uint8_t> pixels) {
  auto rows = pixel_rows(width, height, pixels);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::uint8_t> out;
  EncoderError error;
  // On failure the bytes already collected in out are discarded.
  if (!encode(nullptr, &out, width, height, rows->data(), error))
    return std::unexpected(fmt::format("png: {}", error.text));
  return out;
}

}  // namespace tavimo::media
