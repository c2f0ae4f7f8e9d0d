// The colour pass on a real GL 3.3 core context, held to the CPU reference and to the pass's own formulas.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "app/decode/tone_map_reference.hpp"
#include "app/decode/video_color_pass.hpp"
#include "tests/support/gl_context.hpp"

using namespace tavimo;
using namespace tavimo::decode;

namespace {

using Rgba16 = std::array<std::uint16_t, 4>;

// A texture of `format` with level 0 only, filled from `pixels` when given.
struct Texture {
  GLuint name = 0;
  int width = 0, height = 0;
  Texture(int w, int h, GLenum format, const void* pixels = nullptr, GLenum type = GL_UNSIGNED_SHORT)
      : width(w), height(h) {
    // Construction leaves the new texture bound to GL_TEXTURE_2D, and it needs a current context.
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // With null pixels this only allocates storage, whose contents are undefined until something
    // is drawn into it.
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), w, h, 0, GL_RGBA, type, pixels);
    // The default minifying filter expects a full mipmap chain. Limiting the chain to level 0
    // keeps this one-level texture complete, so it can be sampled.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  }
  // Deleting needs the context still current, so a Texture must not outlive it. Copying is
  // disabled because two owners would delete the same name.
  ~Texture() { glDeleteTextures(1, &name); }
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;
};

// Reads the whole texture as RGBA by attaching it to a temporary framebuffer. T must match `type`,
// such as float with GL_FLOAT, because the buffer is sized in elements of T, four to a pixel.
template <class T>
std::vector<T> read_back(const Texture& t, GLenum type) {
  GLuint fb = 0;
  glGenFramebuffers(1, &fb);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.name, 0);
  std::vector<T> out(static_cast<std::size_t>(t.width) * t.height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, t.width, t.height, GL_RGBA, type, out.data());
  // Only the read binding is reset, to 0; a framebuffer bound for drawing stays bound. Code that
  // needs its own framebuffer for reading as well has to bind it again.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fb);
  return out;
}

// Writes each 16-bit value low byte first, the layout handed to the CPU reference. For example
// 38056 is 0x94A8 and becomes 168, then 148.
std::vector<std::uint8_t> as_bytes(const std::vector<Rgba16>& pixels) {
  std::vector<std::uint8_t> out;
  for (const auto& p : pixels)
    for (std::uint16_t v : p) {
      out.push_back(static_cast<std::uint8_t>(v & 0xFF));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  return out;
}

// Gives each test a fresh context and a pass made in it. The context is declared first, so it is
// also destroyed last.
struct ColourPassGl : ::testing::Test {
  std::unique_ptr<HeadlessGlContext> context;
  std::optional<VideoColorPass> pass;

  void SetUp() override {
    TAVIMO_REQUIRE_GL_CONTEXT(made);
    context = std::move(*made);
    auto p = VideoColorPass::create();
    ASSERT_TRUE(p) << p.error();
    pass.emplace(std::move(*p));
  }
  // The pass is dropped here, while the context it was created in still exists.
  void TearDown() override { pass.reset(); }

  // One 16-bit source through the pass into a target of `target_format`, read back as T.
  template <class T>
  std::vector<T> run(const std::vector<Rgba16>& source, int w, int h, const VideoColorInputs& inputs,
                     GLenum target_format, GLenum read_type, int tw = 0, int th = 0) {
    // GL_RGBA16 is normalised, so code 65535 reaches the shader as 1.0 and 0 as 0.0.
    Texture src(w, h, GL_RGBA16, source.data());
    // A target size of 0 means the size of the source. The pixel type passed here does not matter,
    // as no pixels are uploaded.
    Texture dst(tw ? tw : w, th ? th : h, target_format, nullptr, GL_UNSIGNED_BYTE);
    auto binding = bind_texture(*pass, src.name);
    EXPECT_TRUE(binding) << binding.error();
    // ASSERT cannot be used in a function that returns a value, so a failed binding is recorded by
    // EXPECT and ends in an empty vector.
    if (!binding) return {};
    auto r = render_to(*pass, dst.name, *binding, inputs);
    EXPECT_TRUE(r) << r.error();
    return read_back<T>(dst, read_type);
  }
  // Runs one pixel through the HDR output into a half-float target, which keeps values above 1 and
  // below 0. The inputs are taken by value so that hdr_output can be forced on without touching
  // the caller's copy. In the result 1.0 stands for 80 nits.
  std::array<float, 4> scrgb(Rgba16 code, VideoColorInputs inputs) {
    inputs.hdr_output = true;
    auto out = run<float>({code}, 1, 1, inputs, GL_RGBA16F, GL_FLOAT);
    return {out[0], out[1], out[2], out[3]};
  }
};

// Transfer 1 is PQ, the same number that video_color_inputs yields for a PQ stream in the test
// below.
VideoColorInputs pq2020(float peak) { return {.source_rect = std::nullopt, .peak_nits = peak, .bt2020 = true, .transfer = 1}; }

}  // namespace

TEST(ColourPassParams, FromInputsAndStreamColour) {
  // Without a source rectangle the whole picture is used: uv spans 0 to 1 and `sampled` stays 0.
  // Giving a rectangle sets `sampled` to 1, as checked further down.
  Params p = params_from({});
  EXPECT_EQ(p.transfer, 0u);
  EXPECT_EQ(p.sampled, 0u);
  EXPECT_EQ(p.uv, (std::array<float, 4>{0, 0, 1, 1}));
  p = params_from({.source_rect = std::array<float, 4>{0.5f, 0, 1, 0.5f}, .peak_nits = 4000, .bt2020 = true,
                   .hdr_output = true, .transfer = 2});
  EXPECT_EQ(p.transfer, 2u);
  EXPECT_EQ(p.primaries, 1u);
  EXPECT_EQ(p.mode, 1u);
  EXPECT_EQ(p.peak_nits, 4000.0f);
  EXPECT_EQ(p.uv, (std::array<float, 4>{0.5f, 0, 1, 0.5f}));
  EXPECT_EQ(p.sampled, 1u);
  // These offsets fit the std140 rule that a four-float vector starts on a multiple of 16: uv
  // takes bytes 16 to 31 and `sampled` follows at 32. Adding or reordering a field ahead of them
  // would break this.
  EXPECT_EQ(offsetof(Params, uv), 16u);
  EXPECT_EQ(offsetof(Params, sampled), 32u);

  protocol::ColorSpec hdr10{.primaries = protocol::ColorPrimaries::Bt2020, .transfer = protocol::ColorTransfer::Pq};
  EXPECT_EQ(stream_peak_nits(hdr10), 1000.0f) << "no mastering data";
  // A maximum of 0 counts as not given, so the 1000 nit default applies instead of a peak that
  // would leave no range.
  hdr10.mastering = protocol::MasteringDisplay{.max_luminance = 0};
  EXPECT_EQ(stream_peak_nits(hdr10), 1000.0f) << "a zero maximum";
  // Mastering luminance is in units of 0.0001 nit, so 40,000,000 / 10,000 gives the 4000 nits
  // expected below.
  hdr10.mastering->max_luminance = 40'000'000;
  auto in = video_color_inputs(hdr10, false);
  EXPECT_EQ(in.peak_nits, 4000.0f);
  EXPECT_EQ(in.transfer, 1);
  EXPECT_TRUE(in.bt2020);
  EXPECT_FALSE(in.source_rect);
  EXPECT_EQ(video_color_inputs({.transfer = protocol::ColorTransfer::Hlg}, true).transfer, 2);
  EXPECT_EQ(video_color_inputs({.transfer = protocol::ColorTransfer::Bt709}, true).transfer, 0);
}

TEST_F(ColourPassGl, SdrMatchesTheReference) {
  // 256 x 256 is 65536 pixels, one for each 16-bit code.
  constexpr int kSize = 256;
  // Every code on every channel (three different orders), with the edge colours first.
  std::vector<Rgba16> source(kSize * kSize);
  // Multiplying by an odd number modulo 65536 only reorders the codes, so green and blue run
  // through the same set as red in another order. At i = 10, green is 79190 - 65536 = 13654. The
  // 32-bit product may wrap for large i, which is harmless because the cast keeps only the low 16
  // bits.
  for (std::uint32_t i = 0; i < source.size(); ++i)
    source[i] = {static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(i * 7919u),
                 static_cast<std::uint16_t>(i * 104729u), 0};
  const Rgba16 edges[] = {{0, 0, 0, 0},          {65535, 65535, 65535, 0}, {38056, 38056, 38056, 0},
                          {65535, 0, 0, 0},      {0, 65535, 0, 0},         {0, 0, 65535, 0},
                          {65535, 65535, 0, 0},  {0, 65535, 65535, 0},     {1, 1, 1, 0},
                          {32768, 32768, 32768, 0}};
  // Overwrites the first ten pixels, so a difference reported at pixels 0 to 9 belongs to an edge
  // colour.
  std::copy(std::begin(edges), std::end(edges), source.begin());
  const auto bytes = as_bytes(source);
  int largest = 0;
  for (float peak : {203.0f, 1000.0f, 4000.0f}) {
    // The target has 8 bits per channel, like the reference's output, so the two buffers are
    // compared byte by byte, alpha included.
    auto gpu = run<std::uint8_t>(source, kSize, kSize, pq2020(peak), GL_RGBA8, GL_UNSIGNED_BYTE);
    auto cpu = tone_map_reference(bytes, peak);
    ASSERT_EQ(gpu.size(), cpu.size());
    int worst = 0;
    // This is an index into channels, not pixels. Dividing it by 4 gives the pixel, and the
    // remainder gives the channel.
    std::size_t worst_at = 0;
    for (std::size_t i = 0; i < cpu.size(); ++i) {
      int d = std::abs(int(gpu[i]) - int(cpu[i]));
      if (d > worst) {
        worst = d;
        worst_at = i;
      }
    }
    std::printf("colour pass vs reference, peak %g: largest channel difference %d (pixel %zu)\n", peak, worst,
                worst_at / 4);
    // One 8-bit step is tolerated, which covers a value close to a rounding boundary landing on
    // the other side of it.
    EXPECT_LE(worst, 1) << "peak " << peak << " pixel " << worst_at / 4 << " gpu " << int(gpu[worst_at]) << " cpu "
                        << int(cpu[worst_at]);
    largest = std::max(largest, worst);
  }
  std::printf("colour pass vs reference: largest channel difference %d\n", largest);
}

TEST_F(ColourPassGl, ScrgbValues) {
  // PQ code 1.0 is 10,000 nits whatever the peak, and the HDR output is expected to keep it rather
  // than cut it at the 1000 nits given here. Between 64 and 128 half floats lie 64 / 1024 = 0.0625
  // apart, hence the tolerance.
  auto white_pq = scrgb({65535, 65535, 65535, 65535}, pq2020(1000));
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(white_pq[c], 125.0f, 0.0625f) << "10000 / 80, within one half-float step";
  EXPECT_EQ(white_pq[3], 1.0f);
  auto black = scrgb({0, 0, 0, 0}, pq2020(1000));
  for (int c = 0; c < 3; ++c) EXPECT_EQ(black[c], 0.0f);
  // Gamma-coded white is placed at 203 nits, and 203 / 80 = 2.5375. The peak of 1000 does not
  // scale it.
  auto white_gamma = scrgb({65535, 65535, 65535, 0}, {.source_rect = std::nullopt, .peak_nits = 1000, .bt2020 = false, .transfer = 0});
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(white_gamma[c], 2.5375f, 0.002f) << "203 / 80";
  // Pure BT.2020 green lies outside BT.709, so the matrix gives it negative red and blue. Clamping
  // to zero anywhere in the HDR path would fail here.
  auto green = scrgb({0, 40000, 0, 0}, pq2020(1000));
  EXPECT_LT(green[0], 0.0f) << "outside BT.709 stays negative";
  EXPECT_GT(green[1], 0.0f);
  EXPECT_LT(green[2], 0.0f);

  // HLG: a neutral code 0.5 is scene light 1/12; the OOTF's gamma is 1.2 at 1000 nits and grows with the peak.
  auto hlg = [&](float peak) { return scrgb({32768, 32768, 32768, 0}, {.source_rect = std::nullopt, .peak_nits = peak, .bt2020 = true, .transfer = 2}); };
  // The lower part of the HLG curve is code squared over 3. Code 32768 is a hair above 0.5, where
  // the two parts of the curve meet, so the formula still holds within the tolerance. At 1000 nits
  // the result is about 0.634.
  double s = std::pow(32768.0 / 65535.0, 2) / 3.0;
  EXPECT_NEAR(hlg(1000)[1], 1000.0 * std::pow(s, 1.2) / 80.0, 0.002);
  // Each doubling of the peak over 1000 nits multiplies gamma by 1.111. 4000 nits is two
  // doublings, so gamma is 1.2 x 1.234 = 1.481 and the expected value is about 1.26.
  double gamma_4000 = 1.2 * std::pow(1.111, std::log2(4.0));
  EXPECT_NEAR(hlg(4000)[1], 4000.0 * std::pow(s, gamma_4000) / 80.0, 0.01);
}

TEST_F(ColourPassGl, SampledDrawsTheChosenQuarter) {
  constexpr int kSize = 64;
  // Quarters of the picture (row 0 is its top): red, green / blue, white, as gamma codes.
  std::vector<Rgba16> source(kSize * kSize);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      bool right = x >= kSize / 2, bottom = y >= kSize / 2;
      source[y * kSize + x] = !bottom ? (right ? Rgba16{0, 65535, 0, 0} : Rgba16{65535, 0, 0, 0})
                                      : (right ? Rgba16{65535, 65535, 65535, 0} : Rgba16{0, 0, 65535, 0});
    }
  // `rect` is left, top, right, bottom as fractions of the picture. {0.5, 0, 1, 0.5} is thus the
  // top right quarter, which is green.
  struct Case {
    std::array<float, 4> rect;
    std::array<float, 3> colour;
  } cases[] = {
      {{0.0f, 0.0f, 0.5f, 0.5f}, {1, 0, 0}},
      {{0.5f, 0.0f, 1.0f, 0.5f}, {0, 1, 0}},
      {{0.0f, 0.5f, 0.5f, 1.0f}, {0, 0, 1}},
      {{0.5f, 0.5f, 1.0f, 1.0f}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    VideoColorInputs in{.source_rect = c.rect, .peak_nits = 1000, .bt2020 = false, .hdr_output = true, .transfer = 0};
    // A 32 x 32 quarter shrinks into 16 x 16, so target pixel i samples at texel position 2i + 1.
    // That runs from 1 to 31, and even linear filtering stays inside the quarter. No target pixel
    // may therefore show a neighbour's colour.
    auto out = run<float>(source, kSize, kSize, in, GL_RGBA16F, GL_FLOAT, 16, 16);
    ASSERT_EQ(out.size(), 16u * 16u * 4u);
    for (std::size_t i = 0; i < out.size(); i += 4)
      for (int ch = 0; ch < 3; ++ch)
        ASSERT_NEAR(out[i + ch], c.colour[ch] * 2.5375f, 0.01f) << "rect " << c.rect[0] << "," << c.rect[1]
                                                                << " pixel " << i / 4 << " channel " << ch;
  }
}

TEST_F(ColourPassGl, CallbackDrawsOnlyWithItsBindingAndInsideTheViewport) {
  constexpr int kW = 8, kH = 4;
  std::vector<Rgba16> code(4 * 4, Rgba16{65535, 65535, 65535, 0});
  Texture src(4, 4, GL_RGBA16, code.data());
  Texture target(kW, kH, GL_RGBA16F, nullptr, GL_UNSIGNED_BYTE);
  GLuint fb = 0;
  glGenFramebuffers(1, &fb);
  glBindFramebuffer(GL_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target.name, 0);
  auto clear = [&] {
    // glClear obeys the scissor rectangle, so the test is switched off first; otherwise only part
    // of the target might be reset.
    glDisable(GL_SCISSOR_TEST);
    // These fractions are exact in half floats, which lets `unchanged` compare with equality
    // instead of a tolerance.
    glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  };
  // What the renderer does around a callback: viewport and scissor on the callback's rectangle.
  auto paint = [&](PaintCallback& cb, CallbackStore& store) {
    // Both prepare steps run before painting. The framebuffer is bound again afterwards because
    // the previous read_back left the read binding at 0.
    cb.prepare(store, {kW, kH});
    cb.finish_prepare(store);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    // The callback gets the left 4 x 4 half of the 8 x 4 target. The right half keeps the clear
    // colour and shows any drawing that spills over.
    PaintCallbackInfo info{.viewport = {0, 0, kW / 2, kH}, .clip = {0, 0, kW / 2, kH}, .target_size = {kW, kH}};
    glViewport(0, 0, kW / 2, kH);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, kW / 2, kH);
    glEnable(GL_BLEND);
    cb.paint(info, store);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    return read_back<float>(target, GL_FLOAT);
  };
  // Checks columns x0 up to but not including x1, over the full height. Alpha is not compared.
  auto unchanged = [](const std::vector<float>& px, int x0, int x1) {
    for (int y = 0; y < kH; ++y)
      for (int x = x0; x < x1; ++x) {
        const float* p = &px[(y * kW + x) * 4];
        if (p[0] != 0.25f || p[1] != 0.5f || p[2] != 0.75f) return false;
      }
    return true;
  };
  VideoColorInputs inputs{.source_rect = std::array<float, 4>{0, 0, 1, 1}, .peak_nits = 1000, .bt2020 = false,
                          .hdr_output = true, .transfer = 0};
  CallbackStore store;
  // The key 7 is how the callback finds its binding in the stored resources. The store is still
  // empty for the first paint, which must then be a no-op.
  VideoColorCallback callback(7, inputs);

  clear();
  auto px = paint(callback, store);
  EXPECT_TRUE(unchanged(px, 0, kW)) << "no resources: nothing drawn";

  auto resources_pass = VideoColorPass::create();
  ASSERT_TRUE(resources_pass);
  // The returned reference points into the store, so the bindings added and removed below are seen
  // by the next paint. It must not be used after the erase at the end.
  auto& resources = store.insert(VideoColorResources{std::move(*resources_pass), {}});
  auto binding = bind_texture(resources.pass, src.name);
  ASSERT_TRUE(binding);
  resources.bindings.emplace(7, std::move(*binding));
  clear();
  px = paint(callback, store);
  EXPECT_NEAR(px[0], 2.5375f, 0.01f) << "drawn in the viewport, no blending";
  // With x = 3 and y = 3 the index is (3 x 8 + 3) x 4 + 2 = 110, the blue of the viewport's last
  // pixel. Together with pixel 0 this checks two opposite corners.
  EXPECT_NEAR(px[((kH - 1) * kW + kW / 2 - 1) * 4 + 2], 2.5375f, 0.01f);
  EXPECT_TRUE(unchanged(px, kW / 2, kW)) << "nothing outside the viewport";

  VideoColorCallback other(8, inputs);
  clear();
  EXPECT_TRUE(unchanged(paint(other, store), 0, kW)) << "another key has no binding";
  resources.bindings.erase(7);
  clear();
  EXPECT_TRUE(unchanged(paint(callback, store), 0, kW)) << "a removed binding draws nothing";
  // GL keeps an error flag until it is read, so this one check covers the earlier calls too,
  // including the paints that drew nothing.
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  store.erase<VideoColorResources>();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fb);
}

TEST_F(ColourPassGl, ReportsGlFailures) {
  std::vector<Rgba16> px(1, Rgba16{0, 0, 0, 0});
  Texture src(1, 1, GL_RGBA16, px.data());
  auto binding = bind_texture(*pass, src.name);
  ASSERT_TRUE(binding);
  // Texture name 0 means no texture, so there is nothing to render into. The pass must return an
  // error rather than silently draw nowhere.
  auto r = render_to(*pass, 0, *binding, {});
  ASSERT_FALSE(r) << "no target texture";
  EXPECT_NE(r.error().find("video-color"), std::string::npos) << r.error();
  std::optional<VideoColorBinding> slot;
  ASSERT_TRUE(ensure_binding(slot, *pass, src.name));
  GLuint first = slot->uniform();
  // The slot is already filled, so 12345, a name this test never created, is ignored and the call
  // still succeeds. The unchanged uniform and texture show that nothing was rebuilt. A caller that
  // wants another texture must empty the slot first.
  ASSERT_TRUE(ensure_binding(slot, *pass, 12345));
  EXPECT_EQ(slot->uniform(), first) << "a filled slot is kept";
  EXPECT_EQ(slot->texture(), src.name);
}
