// The host cursor's PNG into a managed texture, and the driver setup notice.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

#include "app/ui/cursor_texture.hpp"
#include "app/ui/driver_notice.hpp"
#include "core/log.hpp"

namespace tavimo::app {
namespace {

namespace log = core::log;

// Exercises the conversion of a host cursor's PNG into a texture, and the text shown for each
// driver setup outcome. make_png() encodes an image in memory from a PngSpec, shape_of() wraps it
// in a cursor message, and load_cursor_texture() receives it with a RecordingTextures and a
// per-stream cursor map. The tests then judge the result by the returned id, the recorded load,
// the map and the captured log lines. Rejected shapes must leave no load behind.
struct PngSpec {
  std::uint32_t width = 2;
  std::uint32_t height = 2;
  int colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
  int bit_depth = 8;
  bool palette_alpha = false;  // paletted: a tRNS chunk
};

// libpng hands over the file in many pieces, so each call appends. The io pointer is the vector
// given to png_set_write_fn.
void append_png_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// A PNG as `spec` describes it (size, depth, colour type); sample values count up so every pixel differs.
std::vector<std::uint8_t> make_png(const PngSpec& spec) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point, where the write structs are released
  // and the test is marked as failed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "test PNG not written";
    return {};
  }
  png_set_write_fn(png, &out, append_png_bytes, nullptr);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (spec.colour_type == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[2] = {{255, 0, 0}, {0, 0, 255}};
    png_set_PLTE(png, info, palette, 2);
    if (spec.palette_alpha) {
      // Alpha belongs to palette entries, not pixels: entry 0 (red) is fully transparent and entry
      // 1 (blue) has alpha 200.
      png_byte alpha[2] = {0, 200};
      png_set_tRNS(png, info, alpha, 2, nullptr);
    }
  }
  // Writes the header chunks, palette and transparency included, so both must be set before this
  // call.
  png_write_info(png, info);
  int channels = 1;
  if (spec.colour_type == PNG_COLOR_TYPE_RGB) channels = 3;
  if (spec.colour_type == PNG_COLOR_TYPE_RGB_ALPHA) channels = 4;
  if (spec.colour_type == PNG_COLOR_TYPE_GRAY_ALPHA) channels = 2;
  // Rounds bits up to whole bytes. Two RGBA pixels at depth 8 give (64 + 7) / 8 = 8 bytes, and at
  // depth 16 they give 16.
  const std::size_t row_bytes = (std::size_t{spec.width} * channels * spec.bit_depth + 7) / 8;
  std::vector<std::uint8_t> row(row_bytes);
  for (std::uint32_t y = 0; y < spec.height; ++y) {
    // Palette samples must stay at 0 or 1 because there are two entries, so they alternate by
    // column and row. Other formats get y * 16 + i, cut to a byte: 0 to 7 in the first row of a 2
    // x 2 RGBA image and 16 to 23 in the second.
    for (std::size_t i = 0; i < row_bytes; ++i)
      row[i] = spec.colour_type == PNG_COLOR_TYPE_PALETTE ? static_cast<std::uint8_t>((i + y) % 2)
                                                          : static_cast<std::uint8_t>(y * 16 + i);
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Counts loads and keeps the last image.
class RecordingTextures : public ui::TextureManager {
public:
  // Name and image are copied for the test before being moved on. The real manager still does the
  // load, so its handles and removal deltas stay meaningful.
  ui::TextureHandle load(std::string name, ui::ImageRgba image, ui::TextureOptions options) override {
    ++loads;
    names.push_back(name);
    last_image = image;
    last_options = options;
    return ui::TextureManager::load(std::move(name), std::move(image), options);
  }
  int loads = 0;
  std::vector<std::string> names;
  ui::ImageRgba last_image;
  ui::TextureOptions last_options;
};

// The serial is what tells shapes apart: the same serial for a stream reuses its texture, and a
// new one replaces it.
protocol::ControlMessage::CursorShape shape_of(std::uint16_t serial, std::vector<std::uint8_t> png) {
  protocol::ControlMessage::CursorShape shape;
  shape.serial = serial;
  shape.png = std::move(png);
  return shape;
}

TEST(CursorTexture, SameShapeLoadsOnceAndANewShapeReplacesIt) {
  RecordingTextures textures;
  CursorTextures cursors;
  auto shape = shape_of(1, make_png({}));
  auto first = load_cursor_texture(textures, cursors, 42, shape);
  ASSERT_TRUE(first);
  // Same stream and serial, so the cached id comes back and the load count stays at 1.
  EXPECT_EQ(load_cursor_texture(textures, cursors, 42, shape), first);
  EXPECT_EQ(textures.loads, 1);
  EXPECT_EQ(textures.names, std::vector<std::string>{"cursor-42"});
  EXPECT_EQ(textures.last_options.magnification, ui::TextureFilter::Nearest);
  EXPECT_EQ(textures.last_options.minification, ui::TextureFilter::Nearest);
  EXPECT_EQ(textures.last_options.wrap, ui::TextureWrap::ClampToEdge);
  EXPECT_FALSE(textures.last_options.mipmaps);
  // Exactly the bytes make_png() wrote, so neither channel order nor row order changes on the way.
  EXPECT_EQ(textures.last_image.pixels, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23}));

  // Drops the delta of the first load, leaving only the replacement's changes for the check below.
  textures.take_delta();
  auto second = load_cursor_texture(textures, cursors, 42, shape_of(2, make_png({.width = 3})));
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(textures.loads, 2);
  auto delta = textures.take_delta();
  ASSERT_EQ(delta.removals.size(), 1u) << "the earlier shape's texture is freed";
  EXPECT_EQ(delta.removals[0], *first);
  EXPECT_EQ(cursors.at(42).shape_id, 2);
}

TEST(CursorTexture, ExpandedFormatsAreAcceptedOthersRejectedWithTheDebugLine) {
  struct Case {
    const char* name;
    PngSpec spec;
    bool accepted;
    // The type after expansion, not the one in the file: a palette without transparency expands to
    // RGB and is logged as RGB. Accepted rows do not use this value.
    int colour_type_logged;
  } cases[] = {
      {"RGBA 8", {}, true, 0},
      {"paletted with transparency", {.colour_type = PNG_COLOR_TYPE_PALETTE, .palette_alpha = true}, true, 0},
      {"RGBA 16", {.bit_depth = 16}, true, 0},
      {"RGB", {.colour_type = PNG_COLOR_TYPE_RGB}, false, PNG_COLOR_TYPE_RGB},
      {"grey", {.colour_type = PNG_COLOR_TYPE_GRAY}, false, PNG_COLOR_TYPE_GRAY},
      {"paletted without transparency", {.colour_type = PNG_COLOR_TYPE_PALETTE}, false, PNG_COLOR_TYPE_RGB},
  };
  for (const auto& c : cases) {
    RecordingTextures textures;
    CursorTextures cursors;
    // A new capture for each case keeps the line count from including earlier cases.
    log::Capture logs;
    auto id = load_cursor_texture(textures, cursors, 1, shape_of(7, make_png(c.spec)));
    EXPECT_EQ(id.has_value(), c.accepted) << c.name;
    auto lines = logs.find("cursor PNG not RGBA8");
    if (c.accepted) {
      EXPECT_TRUE(lines.empty()) << c.name;
      // 16-bit and paletted input must also end as 2 x 2 pixels of four bytes, 16 in all.
      EXPECT_EQ(textures.last_image.pixels.size(), 2u * 2u * 4u) << c.name;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_EQ(*lines[0].field("info.color_type"), std::to_string(c.colour_type_logged)) << c.name;
    EXPECT_EQ(*lines[0].field("info.bit_depth"), "8") << c.name;
    EXPECT_EQ(textures.loads, 0) << c.name;
    EXPECT_TRUE(cursors.empty());
  }
  RecordingTextures textures;
  CursorTextures cursors;
  auto paletted = load_cursor_texture(textures, cursors, 1,
                                      shape_of(1, make_png({.colour_type = PNG_COLOR_TYPE_PALETTE, .palette_alpha = true})));
  ASSERT_TRUE(paletted);
  // Row 0 holds indices 0 and 1, so byte 3 is the alpha of entry 0 and byte 7 that of entry 1.
  EXPECT_EQ(textures.last_image.pixels[3], 0) << "the first palette entry is transparent";
  EXPECT_EQ(textures.last_image.pixels[7], 200);
}

TEST(CursorTexture, OversizedEmptyOrBrokenShapesAllocateNothing) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> png;
    // Whether the size line is expected. Data that is no PNG, is empty or is cut short is refused
    // without it.
    bool logged;
  };
  // Declares 16 x 16, well inside the limit, so the refusal has to come from the missing data and
  // not from the size.
  auto truncated = make_png({.width = 16, .height = 16});
  truncated.resize(truncated.size() / 2);
  Case cases[] = {
      {"257 x 1", make_png({.width = 257, .height = 1}), true},
      {"16384 x 1", make_png({.width = 16384, .height = 1}), true},
      {"1 x 257", make_png({.width = 1, .height = 257}), true},
      {"not a PNG", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}, false},
      {"empty", {}, false},
      {"cut in half", truncated, false},
  };
  // The limit holds for each side on its own: 257 x 1 is refused although it has far fewer pixels
  // than the 256 x 256 accepted at the end.
  for (const auto& c : cases) {
    RecordingTextures textures;
    CursorTextures cursors;
    log::Capture logs;
    EXPECT_FALSE(load_cursor_texture(textures, cursors, 3, shape_of(1, c.png))) << c.name;
    EXPECT_EQ(textures.loads, 0) << c.name;
    auto lines = logs.find("cursor PNG too large");
    EXPECT_EQ(lines.size(), c.logged ? 1u : 0u) << c.name;
    if (c.logged) {
      EXPECT_EQ(lines[0].level, log::Level::Debug);
    }
  }
  // A declared size of zero is refused from the header as well.
  auto zero = make_png({});
  // The width starts at byte 16, after the 8-byte signature, the 4-byte chunk length and the
  // 4-byte "IHDR". The chunk's CRC is left as it was, so a size check that waited for CRC
  // verification would not produce the expected line.
  std::memset(zero.data() + 16, 0, 4);
  RecordingTextures textures;
  CursorTextures cursors;
  log::Capture logs;
  EXPECT_FALSE(load_cursor_texture(textures, cursors, 3, shape_of(1, zero)));
  EXPECT_EQ(logs.find("cursor PNG too large").size(), 1u);
  // The largest accepted size. It uses the same map and stream as the refused shape, so a refusal
  // must not block the next serial.
  EXPECT_TRUE(load_cursor_texture(textures, cursors, 3, shape_of(2, make_png({.width = 256, .height = 256}))));
}

// Idle and running give no notice. A failed install names the exit code when there is one and
// drops the parenthesis when there is none, while DriverFailed passes its own text through
// unchanged.
TEST(DriverSetupNotice, OneTextPerOutcome) {
  struct Case {
    DriverSetupStatus status;
    std::optional<DriverNotice> want;
  } cases[] = {
      {DriverIdle{}, std::nullopt},
      {DriverRunning{}, std::nullopt},
      {DriverDone{true, 0},
       DriverNotice{true, "Driver de controle instalado: os controles dos jogadores voltam no próximo movimento."}},
      {DriverDone{false, 1603},
       DriverNotice{false, "O driver de controle não foi instalado (o instalador saiu com o código 1603)."}},
      {DriverDone{false, std::nullopt}, DriverNotice{false, "O driver de controle não foi instalado."}},
      {DriverFailed{"o instalador não foi encontrado"}, DriverNotice{false, "o instalador não foi encontrado"}},
  };
  for (const auto& c : cases) EXPECT_EQ(driver_setup_notice(c.status), c.want) << driver_status_debug(c.status);
}

}  // namespace
}  // namespace tavimo::app
