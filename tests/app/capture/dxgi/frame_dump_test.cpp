/*
 * Checks the writing of a captured frame to disk as PNG, once whole and once as a crop around the
 * pointer. The fixture fills a pool buffer with a pattern that encodes each pixel's position, so
 * reading the files back shows whether channels, rows or the crop origin have shifted. The failure
 * tests check the error text and that existing files stay as they were. Buffers are held by the
 * fixture and released in TearDown, before the pool member is destroyed.
 */
#include "app/capture/dxgi/frame_dump.hpp"

#include <fmt/format.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/capture/dxgi/frame_pool.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavimo::capture::dxgi {
namespace {

namespace fs = std::filesystem;

struct DumpedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Read back with libpng's simplified reader, as RGBA8.
std::optional<DumpedPng> read_dumped_png(const fs::path& path) {
  // libpng requires the structure zeroed and its version set before reading begins.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  // Must be set between begin and finish: it tells libpng to convert to RGBA8, and PNG_IMAGE_SIZE
  // below depends on it.
  image.format = PNG_FORMAT_RGBA;
  DumpedPng out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 means rows without padding, which the tests rely on when they index by width
  // * 4.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

// The crop starts 64 pixels left of and above the pointer and is then pushed back inside the
// frame. For x 500 that is 436; for x 1900 the start 1836 is limited to 1920 - 256 = 1664. A frame
// smaller than 256 on an axis is taken whole on that axis, and a pointer far outside still gives a
// valid crop.
TEST(DxgiFrameDump, TheCursorCropStaysInsideTheFrame) {
  struct Case {
    std::uint32_t w, h;
    std::int32_t x, y;
    CropRect crop;
  } cases[] = {
      {1920, 1080, 10, 10, {0, 0, 256, 256}},
      {1920, 1080, 1900, 1070, {1664, 824, 256, 256}},
      {1920, 1080, 500, 300, {436, 236, 256, 256}},
      {200, 100, 150, 80, {0, 0, 200, 100}},
      {200, 100, -5000, 9000, {0, 0, 200, 100}},
      {1920, 1080, -400, -400, {0, 0, 256, 256}},
      {1920, 1080, 100000, 100000, {1664, 824, 256, 256}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " at " << c.x << "," << c.y);
    const CropRect r = cursor_crop(c.w, c.h, c.x, c.y);
    EXPECT_EQ(r.left, c.crop.left);
    EXPECT_EQ(r.top, c.crop.top);
    EXPECT_EQ(r.width, c.crop.width);
    EXPECT_EQ(r.height, c.crop.height);
  }
}

class DxgiFrameDumpFile : public ::testing::Test {
protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  // A pool frame of w x h BGRx whose pixel (x, y) is B = x, G = y, R = x + y, alpha byte 0.
  GstBuffer* frame(std::uint32_t w, std::uint32_t h) {
    // One buffer is enough, because each call builds its own pool.
    auto pool = FramePool::create(fmt::format("video/x-raw,format=BGRx,width={},height={},framerate=30/1", w, h), 1, 1);
    // ASSERT_TRUE cannot be used in a function that returns a value, so failure is recorded here
    // and null returned below.
    EXPECT_TRUE(pool) << pool.error();
    if (!pool) return nullptr;
    GstBuffer* buffer = pool->take();
    GstVideoMeta* meta = gst_buffer_get_video_meta(buffer);
    EXPECT_NE(meta, nullptr);
    GstMapInfo map;
    EXPECT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_WRITE));
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        // Offset and stride come from the video meta because the allocator may pad rows; width * 4
        // could write to the wrong place.
        std::uint8_t* p = map.data + meta->offset[0] + y * static_cast<std::size_t>(meta->stride[0]) + x * 4;
        // The casts keep the low 8 bits, so column 299 is stored as 43. The checks apply the same
        // cast.
        p[0] = static_cast<std::uint8_t>(x);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = static_cast<std::uint8_t>(x + y);
        p[3] = 0;
      }
    gst_buffer_unmap(buffer, &map);
    // The pool must outlive this function. A second call replaces it, even if the buffer from the
    // first is still held.
    pool_.emplace(std::move(*pool));
    return buffer;
  }
  void TearDown() override {
    for (GstBuffer* b : taken_) gst_buffer_unref(b);
  }
  // Takes over the caller's reference; the returned pointer is only borrowed and must not be
  // unreferenced by the test.
  GstBuffer* keep(GstBuffer* b) {
    taken_.push_back(b);
    return b;
  }

  test::TempDir dir_;
  std::optional<FramePool> pool_;
  std::vector<GstBuffer*> taken_;
};

TEST_F(DxgiFrameDumpFile, TheFrameAndItsCursorCropAreOpaqueRgbaPngs) {
  // Wider than the 256 pixel crop but lower than it, so one dump covers both the limited and the
  // whole axis.
  GstBuffer* buffer = keep(frame(300, 200));
  const fs::path path = dir_.path() / "dump";  // no extension: used as it is
  ASSERT_TRUE(dump_cursor_frame(path.string(), buffer, 100, 90).has_value());

  auto whole = read_dumped_png(path);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->width, 300u);
  EXPECT_EQ(whole->height, 200u);
  for (auto [x, y] : {std::pair{0u, 0u}, std::pair{17u, 5u}, std::pair{299u, 199u}}) {
    const std::uint8_t* p = whole->rgba.data() + (std::size_t{y} * 300 + x) * 4;
    // The buffer is B, G, R in memory and the PNG is R, G, B, so red is expected first. At (299,
    // 199) it is 498 - 256 = 242.
    EXPECT_EQ(p[0], static_cast<std::uint8_t>(x + y));
    EXPECT_EQ(p[1], static_cast<std::uint8_t>(y));
    EXPECT_EQ(p[2], static_cast<std::uint8_t>(x));
    EXPECT_EQ(p[3], 255);  // alpha 0 written opaque
  }

  auto crop = read_dumped_png(dir_.path() / "dump.cursor.png");
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->width, 256u);   // from x 36 (100 - 64), within 300 - 256 = 44
  EXPECT_EQ(crop->height, 200u);  // the frame is less than 256 high: all of it
  const std::uint8_t* first = crop->rgba.data();
  EXPECT_EQ(first[2], 36);  // blue is x
  EXPECT_EQ(first[1], 0);   // green is y

  // A second dump overwrites the first one's files.
  GstBuffer* small = keep(frame(20, 10));
  ASSERT_TRUE(dump_cursor_frame(path.string(), small, 0, 0).has_value());
  EXPECT_EQ(read_dumped_png(path)->width, 20u);
  EXPECT_EQ(read_dumped_png(dir_.path() / "dump.cursor.png")->height, 10u);
  // Mode 0600: a dump shows the user's screen, so group and others get no access.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DxgiFrameDumpFile, APlantedSymlinkIsRefusedAndItsTargetUntouched) {
  GstBuffer* buffer = keep(frame(8, 8));
  const fs::path target = dir_.path() / "precious";
  { std::ofstream(target) << "do not overwrite\n"; }
  const fs::path link = dir_.path() / "dump.png";
  fs::create_symlink(target, link);
  auto dumped = dump_cursor_frame(link.string(), buffer, 0, 0);
  ASSERT_FALSE(dumped);
  // Only the path prefix is checked here, not the reason that follows it.
  EXPECT_TRUE(dumped.error().starts_with(link.string() + ": ")) << dumped.error();
  EXPECT_EQ(testing::slurp(target), "do not overwrite\n");
  // The refusal of the main file also leaves no crop under this name.
  EXPECT_FALSE(fs::exists(dir_.path() / "dump.png.cursor.png"));

  // A folder in the way, and a path in a missing folder.
  fs::create_directory(dir_.path() / "folder");
  auto folder = dump_cursor_frame((dir_.path() / "folder").string(), buffer, 0, 0);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), (dir_.path() / "folder").string() + ": não é um arquivo comum");
  const fs::path missing = dir_.path() / "none" / "dump.png";
  auto absent = dump_cursor_frame(missing.string(), buffer, 0, 0);
  ASSERT_FALSE(absent);
  // The missing parent folder is not created; the system's error text is passed on.
  EXPECT_EQ(absent.error(), missing.string() + ": " + std::strerror(ENOENT));
}

TEST_F(DxgiFrameDumpFile, ABufferWithoutMemoryOrVideoMetaIsNotDumped) {
  GstBuffer* empty = keep(gst_buffer_new());
  auto none = dump_cursor_frame((dir_.path() / "a").string(), empty, 0, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "o buffer do pool não é memória D3D11");
  // This buffer has memory but no video meta, so nothing describes its size or stride as an image.
  GstBuffer* bare = keep(gst_buffer_new_allocate(nullptr, 64, nullptr));
  auto bare_dump = dump_cursor_frame((dir_.path() / "b").string(), bare, 0, 0);
  ASSERT_FALSE(bare_dump);
  EXPECT_EQ(bare_dump.error(), "quadro sem VideoMeta");
  // Both refusals happen before an output file is created, so no empty file is left behind.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

}  // namespace
}  // namespace tavimo::capture::dxgi
