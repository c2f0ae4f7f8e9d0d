/*
 * Checks the conversion of linear FP16 frames to P010 against the same maths done slowly in double
 * precision. A test paints an Fp16Image, convert() runs it through a new converter into a
 * P010Image, and the stored words are compared with codes from ref_pixel(), ref_luma() and
 * ref_chroma(). P010 keeps a ten-bit code in the high bits of a 16-bit word, so expected codes are
 * multiplied by 64 and read words are divided by it. Further tests cover the cursor blend, refused
 * sizes, thread counts and the half-float helpers that the images themselves rely on.
 */
#include "app/capture/hdr_convert/hdr_converter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "app/capture/hdr_convert/half_float.hpp"

namespace tavimo::capture {
namespace {

// The formulas in double precision, for one pixel at a time.
struct RefPq {
  // PQ-encoded channels between 0 and 1, no longer linear light. Averages over these values are
  // therefore averages of encoded signals.
  double r, g, b;
};

// Encodes an absolute luminance with the PQ curve, whose top is 10000 nits. At that top y and p
// are both 1, so the fraction is 19.6875 / 19.6875 and the result is exactly 1. Brighter input is
// clamped to the same value.
double ref_pq(double nits) {
  const double y = std::clamp(nits / 10000.0, 0.0, 1.0);
  const double p = std::pow(y, 0.1593017578125);
  return std::pow((0.8359375 + 18.8515625 * p) / (1.0 + 18.6875 * p), 78.84375);
}

// Moves linear RGB to the wider primaries, then encodes each channel. Every matrix row sums to 1,
// so a grey stays grey: 1.0 in all three channels becomes 80 nits in all three.
RefPq ref_pixel(double r, double g, double b) {
  // The clamp comes after the matrix, because a negative input channel can still mix with the
  // others into a positive result. Clamping the inputs first would shift such colours.
  auto nits = [](double v) { return std::max(v, 0.0) * 80.0; };
  return {ref_pq(nits(0.6274 * r + 0.3293 * g + 0.0433 * b)), ref_pq(nits(0.0691 * r + 0.9195 * g + 0.0114 * b)),
          ref_pq(nits(0.0164 * r + 0.0880 * g + 0.8956 * b))};
}

// The green weight is what remains from 1, so equal channels give a luma equal to that channel and
// a colour difference of zero.
constexpr double kRefKr = 0.2627, kRefKb = 0.0593, kRefKg = 1.0 - kRefKr - kRefKb;

// Maps 0..1 to the limited range 64..940 and rounds to the nearest code. Full white gives 64 + 876
// = 940.
int ref_luma(const RefPq& p) { return static_cast<int>(std::floor(64 + 876 * (kRefKr * p.r + kRefKg * p.g + kRefKb * p.b) + 0.5)); }

// Returns Cb first, then Cr. Each divisor scales the largest colour difference to one half: pure
// blue has b - y = 1 - kRefKb, which gives 512 + 448 = 960, and neutral colours stay at 512.
std::pair<int, int> ref_chroma(const RefPq& p) {
  const double y = kRefKr * p.r + kRefKg * p.g + kRefKb * p.b;
  return {static_cast<int>(std::floor(512 + 896 * (p.b - y) / (2 * (1 - kRefKb)) + 0.5)),
          static_cast<int>(std::floor(512 + 896 * (p.r - y) / (2 * (1 - kRefKr)) + 0.5))};
}

// A tightly packed source frame with four halves, 8 bytes, per pixel. The vector starts zeroed, so
// an unpainted image is black.
struct Fp16Image {
  std::uint32_t width, height;
  std::vector<std::uint8_t> bytes;
  Fp16Image(std::uint32_t w, std::uint32_t h) : width(w), height(h), bytes(std::size_t{w} * h * 8) {}
  // Rounds the floats to halves on the way in, so what is stored can differ slightly from the
  // arguments.
  void set(std::uint32_t x, std::uint32_t y, float r, float g, float b) {
    const std::uint16_t h[4] = {float_to_half(r), float_to_half(g), float_to_half(b), float_to_half(1.0f)};
    std::memcpy(&bytes[(std::size_t{y} * width + x) * 8], h, 8);
  }
  void fill(float r, float g, float b) {
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) set(x, y, r, g, b);
  }
  // Reads a channel back after the half rounding. The reference has to start from this value, the
  // one the converter sees, or the rounding of the input would count as a conversion error.
  float channel(std::uint32_t x, std::uint32_t y, int c) const {
    std::uint16_t h;
    std::memcpy(&h, &bytes[(std::size_t{y} * width + x) * 8 + c * 2], 2);
    return half_to_float(h);
  }
  // The view points into this image's bytes, so the image has to outlive it.
  dxgi::FrameView view() const { return {bytes.data(), std::size_t{width} * 8, width, height, platform::DuplicationFormat::Fp16}; }
};

// A P010 destination with a full-size luma plane and one interleaved chroma plane of half the
// height. Both have a stride of width * 2 bytes: a chroma row holds width / 2 pairs of two 16-bit
// samples.
struct P010Image {
  std::uint32_t width, height;
  std::vector<std::uint8_t> y, uv;
  P010Image(std::uint32_t w, std::uint32_t h) : width(w), height(h), y(std::size_t{w} * h * 2), uv(std::size_t{w} * h / 2 * 2) {}
  P010Planes planes() { return {y.data(), std::size_t{width} * 2, uv.data(), std::size_t{width} * 2}; }
  std::uint16_t luma(std::uint32_t x, std::uint32_t yy) const {
    std::uint16_t v;
    std::memcpy(&v, &y[(std::size_t{yy} * width + x) * 2], 2);
    return v;
  }
  // Takes chroma coordinates, half the pixel ones. A Cb, Cr pair is 4 bytes, so pair 1 starts at
  // byte 4 of its row, with Cr 2 bytes further on.
  std::uint16_t cb(std::uint32_t cx, std::uint32_t cy) const {
    std::uint16_t v;
    std::memcpy(&v, &uv[std::size_t{cy} * width * 2 + std::size_t{cx} * 4], 2);
    return v;
  }
  std::uint16_t cr(std::uint32_t cx, std::uint32_t cy) const {
    std::uint16_t v;
    std::memcpy(&v, &uv[std::size_t{cy} * width * 2 + std::size_t{cx} * 4 + 2], 2);
    return v;
  }
};

// Builds a converter for exactly the size of the source and converts one frame. The returned image
// owns its planes, so it stays usable after the converter is gone.
P010Image convert(const Fp16Image& src, const std::optional<dxgi::CursorOverlay>& cursor = std::nullopt,
                  unsigned threads = 1, float scale = 3.0f) {
  auto conv = HdrConverter::create(src.width, src.height, scale, threads);
  EXPECT_TRUE(conv) << conv.error();
  P010Image out(src.width, src.height);
  auto done = hdr_convert_frame(**conv, src.view(), cursor, out.planes());
  EXPECT_TRUE(done) << done.error();
  return out;
}

// Anchors the curve with fixed codes, independent of the reference functions. 125.0 is 125 * 80 =
// 10000 nits, the top of the curve, so 1000.0 and infinity share its code 940, while NaN and
// negative input end at black.
TEST(HdrConvert, UniformGreysGiveTheirCodes) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float r, g, b;
    int luma, cb, cr;
  } cases[] = {
      {0, 0, 0, 64, 512, 512},
      {1.0f, 1.0f, 1.0f, 490, 512, 512},
      {3.0f, 3.0f, 3.0f, 588, 512, 512},
      {125.0f, 125.0f, 125.0f, 940, 512, 512},
      {1000.0f, 1000.0f, 1000.0f, 940, 512, 512},
      {-1.0f, -2.0f, -0.5f, 64, 512, 512},  // negative after the matrix: clamped to 0
      {nan, nan, nan, 64, 512, 512},
      {inf, inf, inf, 940, 512, 512},
      {-inf, -inf, -inf, 64, 512, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.r << " " << c.g << " " << c.b);
    Fp16Image src(4, 2);
    src.fill(c.r, c.g, c.b);
    P010Image out = convert(src);
    // Opposite corners are read, so a fill that misses the last column or row would show.
    EXPECT_EQ(out.luma(0, 0), c.luma * 64);
    EXPECT_EQ(out.luma(3, 1), c.luma * 64);
    EXPECT_EQ(out.cb(1, 0), c.cb * 64);
    EXPECT_EQ(out.cr(1, 0), c.cr * 64);
  }
  Fp16Image black(2, 2);
  P010Image out = convert(black);
  // The literal words pin the storage layout itself: 64 * 64 = 4096, 512 * 64 = 32768 and, for
  // white below, 940 * 64 = 60160.
  EXPECT_EQ(out.luma(0, 0), 4096);
  EXPECT_EQ(out.cb(0, 0), 32768);
  Fp16Image bright(2, 2);
  bright.fill(125.0f, 125.0f, 125.0f);
  EXPECT_EQ(convert(bright).luma(1, 1), 60160);
}

// Four very different colours share one chroma sample, so averaging linear light before the curve
// would give another code than averaging the PQ values as done here.
TEST(HdrConvert, ChromaAveragesTheFourPqValues) {
  Fp16Image src(2, 2);
  src.set(0, 0, 4.0f, 0.1f, 0.1f);
  src.set(1, 0, 0.1f, 2.0f, 0.1f);
  src.set(0, 1, 0.1f, 0.1f, 8.0f);
  src.set(1, 1, 0.0f, 0.0f, 0.0f);
  P010Image out = convert(src);
  RefPq sum{0, 0, 0};
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 2; ++x) {
      const RefPq p = ref_pixel(src.channel(x, y, 0), src.channel(x, y, 1), src.channel(x, y, 2));
      EXPECT_EQ(out.luma(x, y), ref_luma(p) * 64) << x << "," << y;
      // The luma of each pixel is checked on its own, while its encoded channels add a quarter
      // each to the block's mean.
      sum = {sum.r + p.r / 4, sum.g + p.g / 4, sum.b + p.b / 4};
    }
  const auto [cb, cr] = ref_chroma(sum);
  EXPECT_EQ(out.cb(0, 0), cb * 64);
  EXPECT_EQ(out.cr(0, 0), cr * 64);
}

TEST(HdrConvert, RandomFramesWithinOneCodeOfTheReference) {
  std::mt19937 rng(7);
  // The range passes both ends of the curve: values below 0 meet the lower clamp and values above
  // 125.0 the 10000-nit one.
  std::uniform_real_distribution<float> dist(-0.5f, 130.0f);
  std::uniform_real_distribution<float> low(0.0f, 0.02f);  // the steep start of the curve
  Fp16Image src(64, 32);
  for (std::uint32_t y = 0; y < src.height; ++y)
    for (std::uint32_t x = 0; x < src.width; ++x) {
      if (x % 3 == 0) src.set(x, y, low(rng), low(rng), low(rng));
      else src.set(x, y, dist(rng), dist(rng), dist(rng));
    }
  P010Image out = convert(src);
  int worst = 0;
  for (std::uint32_t cy = 0; cy < src.height / 2; ++cy)
    for (std::uint32_t cx = 0; cx < src.width / 2; ++cx) {
      RefPq sum{0, 0, 0};
      for (std::uint32_t dy = 0; dy < 2; ++dy)
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          const std::uint32_t x = cx * 2 + dx, y = cy * 2 + dy;
          const RefPq p = ref_pixel(src.channel(x, y, 0), src.channel(x, y, 1), src.channel(x, y, 2));
          // One worst error is kept over luma and chroma, so a failure reports the largest
          // distance and not hundreds of pixels. One code of tolerance is allowed against the
          // double-precision result.
          worst = std::max(worst, std::abs(out.luma(x, y) / 64 - ref_luma(p)));
          // The low six bits of the word have to stay empty. The division by 64 above would hide
          // stray bits there.
          EXPECT_EQ(out.luma(x, y) % 64, 0);
          sum = {sum.r + p.r / 4, sum.g + p.g / 4, sum.b + p.b / 4};
        }
      const auto [cb, cr] = ref_chroma(sum);
      worst = std::max({worst, std::abs(out.cb(cx, cy) / 64 - cb), std::abs(out.cr(cx, cy) / 64 - cr)});
    }
  EXPECT_LE(worst, 1);
}

TEST(HdrConvert, CursorIsDrawnOverInLinearLight) {
  // Differs from convert()'s default of 3.0, so the test also shows that the scale given to the
  // converter reaches the cursor pixels.
  constexpr float kScale = 2.5f;
  // Four by two BGRA pixels in 16-byte rows. With the overlay at x -2 and y 1, cursor column c
  // lands on frame column c - 2 and cursor row r on frame row r + 1.
  std::vector<std::uint8_t> cursor(4 * 2 * 4, 0);
  auto set = [&](int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a) {
    std::uint8_t* p = &cursor[(y * 4 + x) * 4];
    p[0] = b, p[1] = g, p[2] = r, p[3] = a;
  };
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) set(x, y, 255, 255, 255, 255);
  set(3, 0, 0, 0, 255, 0);  // transparent red: invisible
  Fp16Image src(4, 4);
  src.fill(0.5f, 0.5f, 0.5f);
  // Hanging over the left edge: only the last two columns land on the frame, at x 0 and 1.
  dxgi::CursorOverlay overlay{cursor.data(), 16, -2, 1, 4, 2};
  P010Image out = convert(src, overlay, 1, kScale);
  Fp16Image white(2, 2);
  white.fill(kScale, kScale, kScale);  // sRGB white = the SDR white scale x 80 nits
  Fp16Image grey(2, 2);
  grey.fill(0.5f, 0.5f, 0.5f);
  // The expected codes come from uniform frames put through the same converter, so the comparison
  // can be exact and needs no tolerance for the curve.
  const std::uint16_t white_code = convert(white, std::nullopt, 1, kScale).luma(0, 0);
  const std::uint16_t grey_code = convert(grey, std::nullopt, 1, kScale).luma(0, 0);
  EXPECT_EQ(out.luma(0, 1), white_code);  // cursor column 2
  EXPECT_EQ(out.luma(1, 1), grey_code);   // cursor column 3 row 0: alpha 0
  EXPECT_EQ(out.luma(0, 2), white_code);
  EXPECT_EQ(out.luma(1, 2), white_code);
  EXPECT_EQ(out.luma(2, 1), grey_code);  // beside the cursor
  EXPECT_EQ(out.luma(0, 0), grey_code);  // above it
  EXPECT_EQ(out.luma(0, 3), grey_code);  // below it
}

// P010 shares one chroma pair between 2x2 pixels, so an odd width or an odd height is refused. 0x0
// is even and still refused.
TEST(HdrConvert, OddSizesAndMismatchedSourcesAreRefused) {
  auto odd = HdrConverter::create(1919, 1080, 3.0f, 1);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "P010 precisa de largura e altura pares (1919x1080)");
  EXPECT_FALSE(HdrConverter::create(4, 3, 3.0f, 1));
  EXPECT_FALSE(HdrConverter::create(0, 0, 3.0f, 1));

  // A converter is tied to the size it was created with: a 4x4 source is turned down by an 8x4
  // converter, and the message names both sizes.
  auto conv = HdrConverter::create(8, 4, 3.0f, 1);
  ASSERT_TRUE(conv);
  Fp16Image small(4, 4);
  P010Image out(8, 4);
  auto refused = hdr_convert_frame(**conv, small.view(), std::nullopt, out.planes());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a origem não é FP16 de 8x4 (4x4)");
  dxgi::FrameView bgra = small.view();
  bgra.format = platform::DuplicationFormat::Bgra8;
  EXPECT_FALSE(hdr_convert_frame(**conv, bgra, std::nullopt, out.planes()));
}

TEST(HdrConvert, ThreadedOutputIsByteIdenticalToOneThread) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(0.0f, 12.5f);
  // 70 rows are 35 chroma rows, which 2 or 4 threads cannot share evenly, so uneven bands are
  // covered too.
  Fp16Image src(96, 70);
  for (std::uint32_t y = 0; y < src.height; ++y)
    for (std::uint32_t x = 0; x < src.width; ++x) src.set(x, y, dist(rng), dist(rng), dist(rng));
  std::vector<std::uint8_t> cursor(32 * 32 * 4);
  for (auto& b : cursor) b = static_cast<std::uint8_t>(rng());
  // Placed to be cut at two edges: from x 70 only 26 of the 32 columns fit into 96, and the first
  // five rows lie above the frame. Random bytes give it many alpha values.
  dxgi::CursorOverlay overlay{cursor.data(), 32 * 4, 70, -5, 32, 32};
  P010Image one = convert(src, overlay, 1);
  for (unsigned threads : {2u, 4u, 7u}) {
    // The scale has to equal convert()'s default, or the cursor pixels would differ from the
    // single-threaded image for a reason other than threading.
    auto conv = HdrConverter::create(src.width, src.height, 3.0f, threads);
    ASSERT_TRUE(conv);
    EXPECT_EQ((*conv)->threads(), threads);
    P010Image many(src.width, src.height);
    for (int pass = 0; pass < 3; ++pass) {  // the thread set is reused from pass to pass
      ASSERT_TRUE(hdr_convert_frame(**conv, src.view(), overlay, many.planes()));
      EXPECT_EQ(many.y, one.y) << threads;
      EXPECT_EQ(many.uv, one.uv) << threads;
    }
  }
}

TEST(HdrConvert, HalfFloatsRoundTrip) {
  // Walks through every 16-bit pattern, so both zeros, subnormals and infinities are included. The
  // counter is wider than 16 bits, since a 16-bit one would wrap before reaching 65536.
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const float f = half_to_float(static_cast<std::uint16_t>(h));
    if (std::isnan(f)) {
      // A NaN only has to stay a NaN. Its exact bits may change on the way.
      EXPECT_TRUE(std::isnan(half_to_float(float_to_half(f))));
      continue;
    }
    ASSERT_EQ(float_to_half(f), h) << h;
  }
  EXPECT_EQ(half_to_float(0x3C00), 1.0f);
  // 65520 lies halfway between 65504, the largest finite half, and 65536, the next step, and the
  // tie goes upward. In the line below, halves near 1 are 1/1024 apart, so 1/2048 is a tie between
  // 0x3C00 and 0x3C01.
  EXPECT_EQ(float_to_half(65520.0f), 0x7C00);  // rounds to infinity
  EXPECT_EQ(float_to_half(1.0f + 1.0f / 2048), 0x3C00);  // a tie goes to even
}

}  // namespace
}  // namespace tavimo::capture
