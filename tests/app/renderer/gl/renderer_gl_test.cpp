// The renderer and the painter on a real GL 3.3 core context, drawing into framebuffers of chosen formats.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <cmath>

#include "app/decode/video_color_pass.hpp"
#include "app/renderer/painter.hpp"
#include "core/log.hpp"
#include "tests/support/gl_context.hpp"

namespace tavimo::renderer {
namespace {

using F = TextureFormat;
// Quads use this id unless told otherwise. Its texture is one opaque white texel, so sampling it
// leaves the vertex colour as given.
constexpr ui::TextureId kWhite = ui::TextureId::managed(1);

// Quads in points, each its own mesh job over one shared list.
struct Scene {
  std::vector<Vertex> vertices;
  // One index list per quad, so position n here, in clips and in textures describes the same mesh
  // job.
  std::vector<std::vector<std::uint16_t>> indices;
  std::vector<ClipRect> clips;
  std::vector<ui::TextureId> textures;
  // The pointers are borrowed, so a command must outlive the paint() that uses it. Null is allowed
  // and makes a job without a payload.
  std::vector<std::pair<std::size_t, const ui::PaintCallbackCommand*>> callbacks;  // before mesh n

  // Colours are packed with alpha in the top byte and red in the lowest, so 0x80'0000FF is red at
  // alpha 128. The default clip reaches far beyond the targets used here and cuts nothing.
  void quad(float x0, float y0, float x1, float y1, std::uint32_t color, ClipRect clip = {0, 0, 1e5f, 1e5f},
            ui::TextureId texture = kWhite) {
    // Indices count from the start of the shared list, so each quad begins at the current vertex
    // count. They are 16 bits wide, which limits a scene to 65,536 vertices.
    auto base = static_cast<std::uint16_t>(vertices.size());
    vertices.push_back({{x0, y0}, {0, 0}, color});
    vertices.push_back({{x1, y0}, {1, 0}, color});
    vertices.push_back({{x1, y1}, {1, 1}, color});
    vertices.push_back({{x0, y1}, {0, 1}, color});
    // Two triangles share the diagonal from corner 0 to corner 2. The second quad has base 4 and
    // gets 4, 5, 6, 4, 6, 7.
    indices.push_back({base, static_cast<std::uint16_t>(base + 1), static_cast<std::uint16_t>(base + 2), base,
                       static_cast<std::uint16_t>(base + 2), static_cast<std::uint16_t>(base + 3)});
    clips.push_back(clip);
    textures.push_back(texture);
  }
  // Stores how many quads exist so far, which places the callback after those quads and before the
  // next one. Call order is therefore draw order.
  void callback(const ui::PaintCallbackCommand* command) { callbacks.emplace_back(indices.size(), command); }

  PaintJobs jobs() const {
    PaintJobs out;
    out.lists.emplace_back(vertices);
    std::size_t next_cb = 0;
    // Runs one step past the last quad so that callbacks added after it are still emitted. The
    // break below ends that extra step before a quad is read.
    for (std::size_t i = 0; i <= indices.size(); ++i) {
      // The stored positions never decrease, because indices only grows, so one forward cursor
      // finds them all. Callbacks at the same position keep the order they were added in.
      while (next_cb < callbacks.size() && callbacks[next_cb].first == i) {
        const auto* c = callbacks[next_cb++].second;
        ClipRect clip{0, 0, 1e5f, 1e5f};
        // A null command has no rectangle to read, so its job keeps the wide clip and is not
        // dropped for lying outside the target.
        if (c) clip = {c->rect.min.x, c->rect.min.y, c->rect.max.x, c->rect.max.y};
        out.jobs.push_back({clip, CallbackJob{c}});
      }
      if (i == indices.size()) break;
      out.jobs.push_back({clips[i], MeshJob{textures[i], 0, indices[i], 0}});
    }
    return out;
  }
};

ui::TexturesDelta white_texture() {
  ui::TexturesDelta d;
  d.additions.push_back({kWhite, "white", {1, 1, {255, 255, 255, 255}}, {}});
  return d;
}

// Gives each test a headless GL context, a painter on an offscreen surface, and helpers that draw
// a scene and compare pixels. renderer() needs a painter that already has a surface, so open()
// comes first, then paint(), then a read from the surface that open() returned.
class RendererFixture : public ::testing::Test {
protected:
  void SetUp() override {
    gl_ = decode::HeadlessGlContext::create();
    // error() may only be read when creation failed, hence the conditional around it.
    TAVIMO_REQUIRE_COMPONENT(gl_.has_value(), "OpenGL 3.3 core through EGL: " + (gl_ ? std::string() : gl_.error()));
  }
  // A painter on an FBO surface offering `formats`, the white texture uploaded.
  FboSurface& open(std::vector<F> formats, std::optional<F> preferred = std::nullopt,
                   std::array<std::uint32_t, 2> size = {64, 32}, bool dithering = false) {
    RendererConfig config;
    config.preferred_format = preferred;
    config.dithering = dithering;
    // Replaces the painter of an earlier open(), so a reference returned by that call must not be
    // used again.
    painter_ = std::make_unique<Painter>(config, clock_);
    FboSurface* made = nullptr;
    auto ok = painter_->set_surface([&]() -> std::expected<std::unique_ptr<Surface>, std::string> {
      auto s = std::make_unique<FboSurface>(formats, size);
      // The address is taken before ownership moves to the painter. It stays good because moving a
      // unique_ptr leaves the object where it is.
      made = s.get();
      return s;
    });
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error());
    auto delta = white_texture();
    // A frame without jobs carries the white texture to the renderer, so later scenes can use
    // kWhite without a delta of their own.
    painter_->paint_and_update_textures(1.0f, {0, 0, 0, 0}, {}, delta);
    return *made;
  }
  Renderer& renderer() { return *painter_->gpu_context()->renderer->renderer; }
  void paint(const Scene& scene, std::array<float, 4> clear, ui::TexturesDelta delta = {}) {
    auto jobs = scene.jobs();
    painter_->paint_and_update_textures(1.0f, clear, jobs, delta);
    // Waits until the GPU has completed the frame, so the checks that follow look at finished
    // work.
    glFinish();
  }
  static std::array<int, 4> at(const std::vector<std::uint8_t>& px, std::uint32_t width, std::uint32_t x,
                               std::uint32_t y) {
    // Four bytes per pixel in tightly packed rows: pixel (10, 10) of a 64-pixel-wide image starts
    // at byte (10 * 64 + 10) * 4 = 2,600.
    const auto* p = px.data() + (std::size_t{y} * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
  // The default tolerance of one code absorbs rounding in blending and in 8-bit storage.
  static void expect_near(std::array<int, 4> got, std::array<int, 4> want, int tolerance = 1) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "channel " << i;
  }

  // Members are destroyed in reverse order, so the painter goes first, while the clock it was
  // built with and the GL context still exist. Keep painter_ last.
  std::expected<std::unique_ptr<decode::HeadlessGlContext>, std::string> gl_ =
      std::unexpected(std::string("not made"));
  core::ManualClock clock_;
  std::unique_ptr<Painter> painter_;
};

class RendererPixels : public RendererFixture {};

// Premultiplying turns the colour into (128, 0, 0, 128). Over blue, 255 * (1 - 128/255) = 127 of
// the ground remains, which gives (128, 0, 127) with alpha back at 255.
TEST_F(RendererPixels, HalfTransparentRedBlendsAsPremultiplied) {
  auto& surface = open({F::Rgba8Unorm});
  EXPECT_EQ(renderer().fragment_entry(), FragmentEntry::Gamma);
  Scene scene;
  scene.quad(0, 0, 32, 32, 0x80'0000FFu);
  paint(scene, {0, 0, 1, 1});
  auto px = surface.read_rgba8();
  expect_near(at(px, 64, 10, 10), {128, 0, 127, 255});
  // x = 50 lies right of the quad, so this pixel shows the clear colour alone.
  expect_near(at(px, 64, 50, 10), {0, 0, 255, 255});
}

// An sRGB target encodes on store, so the Linear entry has to hand it linear values, while the
// Gamma entry writes the coded values directly. Both must read back as the vertex colour.
TEST_F(RendererPixels, GammaOnRgba8AndLinearOnSrgbStoreTheSameCodes) {
  for (F format : {F::Rgba8Unorm, F::Rgba8UnormSrgb}) {
    auto& surface = open({format});
    EXPECT_EQ(renderer().fragment_entry(), format == F::Rgba8Unorm ? FragmentEntry::Gamma : FragmentEntry::Linear);
    Scene scene;
    scene.quad(0, 0, 64, 32, 0xFF'3264C8u);  // r 200, g 100, b 50
    paint(scene, {0, 0, 0, 1});
    expect_near(at(surface.read_rgba8(), 64, 5, 5), {200, 100, 50, 255});
  }
}

// Premultiplication happens on the coded values, before they are made linear. White at alpha 128
// becomes code 128, or 0.502, whose linear value is 0.2158, and scale 2.5 makes that about 0.54.
// Decoding first and multiplying by alpha afterwards would give 0.502 * 2.5 instead.
TEST_F(RendererPixels, ScrgbScalesLinearColourButNotAlpha) {
  struct Case {
    float scale;
    std::uint32_t color;
    std::array<float, 4> want;
  } cases[] = {
      {2.5f, 0xFF'FFFFFFu, {2.5f, 2.5f, 2.5f, 1.0f}},
      {2.5f, 0x80'FFFFFFu, {0.2158f * 2.5f, 0.2158f * 2.5f, 0.2158f * 2.5f, 0.502f}},
      {0.0f, 0xFF'FFFFFFu, {0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    auto& surface = open({F::Rgba8Unorm, F::Rgba16Float}, F::Rgba16Float);
    ASSERT_EQ(painter_->gpu_context()->target_format, F::Rgba16Float);
    // Set after open(), because each case gets a new painter and with it a new renderer.
    renderer().sdr_white_scale = c.scale;
    Scene scene;
    scene.quad(0, 0, 64, 32, c.color);
    // The transparent clear adds nothing, so the alpha read back is the quad's own.
    paint(scene, {0, 0, 0, 0});
    auto px = surface.read_rgba_float();
    // Looks only at the first pixel, which is enough because the quad covers the whole target.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(px[i], c.want[i], 0.01f) << "scale " << c.scale << " channel " << i;
  }
}

// Fills its viewport with green and leaves GL state the renderer must restore.
class FillCallback final : public decode::PaintCallback {
public:
  void prepare(decode::CallbackStore&, std::array<std::uint32_t, 2>) override { ++prepared; }
  // Copies the count instead of adding to one of its own, so finished is 1 only if prepare() ran
  // before this call. In the opposite order it would stay 0.
  void finish_prepare(decode::CallbackStore&) override { finished = prepared; }
  void paint(const decode::PaintCallbackInfo& i, decode::CallbackStore&) override {
    info = i;
    glClearColor(0, 1, 0, 1);
    // glClear ignores the viewport and obeys the scissor box. The green therefore stays inside the
    // callback's rectangle only if the renderer has set the scissor beforehand.
    glClear(GL_COLOR_BUFFER_BIT);
    // From here on the callback drops the program and the vertex array, turns blending off and
    // shrinks the viewport to one pixel. A following mesh comes out right only if the renderer
    // sets all of these again.
    glUseProgram(0);
    glBindVertexArray(0);
    glDisable(GL_BLEND);
    glViewport(0, 0, 1, 1);
  }
  int prepared = 0, finished = 0;
  decode::PaintCallbackInfo info;
};

TEST_F(RendererPixels, CallbackFillsItsViewportAndTheNextMeshDrawsNormally) {
  auto& surface = open({F::Rgba8Unorm});
  auto cb = std::make_shared<FillCallback>();
  // The scene keeps only the address of this command, so it has to live until paint() returns.
  ui::PaintCallbackCommand command{cb, ui::Rect{{0, 0}, {16, 8}}};
  Scene scene;
  scene.quad(0, 0, 64, 32, 0xFF'FF0000u);  // blue ground
  scene.callback(&command);
  scene.quad(32, 0, 64, 32, 0x80'0000FFu);  // half red
  paint(scene, {0, 0, 0, 1});
  EXPECT_EQ(cb->prepared, 1);
  EXPECT_EQ(cb->finished, 1);
  EXPECT_EQ(cb->info.viewport.x, 0);
  EXPECT_EQ(cb->info.viewport.y, 24);  // top 0, height 8 in a 32-pixel target: GL's origin is bottom left
  EXPECT_EQ(cb->info.viewport.width, 16);
  EXPECT_EQ(cb->info.viewport.height, 8);
  auto px = surface.read_rgba8();
  expect_near(at(px, 64, 4, 4), {0, 255, 0, 255});
  // Outside the callback's 16 × 8 rectangle the ground is still blue, so the clear was confined.
  expect_near(at(px, 64, 20, 20), {0, 0, 255, 255});
  // Half red over blue comes out mixed only with program, vertex array, viewport and blending all
  // back in place.
  expect_near(at(px, 64, 48, 20), {128, 0, 127, 255});
}

TEST_F(RendererPixels, VideoCallbackWithoutItsBindingDrawsNothing) {
  auto& surface = open({F::Rgba8Unorm});
  auto pass = decode::VideoColorPass::create();
  ASSERT_TRUE(pass.has_value()) << pass.error();
  // The resources go into the store with an empty second member, so the callback made with 7 below
  // finds the colour pass but nothing bound for itself. The insert follows open() because the
  // store belongs to the renderer.
  renderer().callback_store().insert(decode::VideoColorResources{std::move(*pass), {}});
  auto cb = std::make_shared<decode::VideoColorCallback>(7, decode::VideoColorInputs{});
  ui::PaintCallbackCommand command{cb, ui::Rect{{0, 0}, {64, 32}}};
  Scene scene;
  scene.quad(0, 0, 64, 32, 0xFF'FF0000u);
  scene.callback(&command);
  paint(scene, {0, 0, 0, 1});
  // The blue ground shows through, so the callback neither drew nor cleared its rectangle.
  expect_near(at(surface.read_rgba8(), 64, 30, 15), {0, 0, 255, 255});
}

TEST_F(RendererPixels, ClipOutsideTheTargetSkipsOnlyItsJob) {
  auto& surface = open({F::Rgba8Unorm});
  Scene scene;
  // The clip begins at x = 100 and the target is 64 wide, so nothing of this job is visible
  // although the quad itself is inside.
  scene.quad(0, 0, 32, 32, 0xFF'0000FFu, ClipRect{100, 0, 200, 32});
  scene.quad(32, 0, 64, 32, 0xFF'00FF00u);
  paint(scene, {0, 0, 0, 1});
  auto px = surface.read_rgba8();
  expect_near(at(px, 64, 10, 10), {0, 0, 0, 255});
  expect_near(at(px, 64, 50, 10), {0, 255, 0, 255});
}

TEST_F(RendererPixels, UnknownPayloadIsWarnedAndSkipped) {
  auto& surface = open({F::Rgba8Unorm});
  // Starts capturing after open(), so only lines from the frame under test are counted.
  core::log::Capture logs;
  Scene scene;
  scene.callback(nullptr);
  scene.quad(0, 0, 64, 32, 0xFF'00FF00u);
  paint(scene, {0, 0, 0, 1});
  EXPECT_EQ(logs.find("Unknown paint callback").size(), 1u);
  expect_near(at(surface.read_rgba8(), 64, 10, 10), {0, 255, 0, 255});
}

class RendererTextures : public RendererFixture {};

// A patch must write into the existing texture, so the sampler name stays the same. Images that
// are too large or have the wrong byte count are logged and left out, without disturbing the rest
// of the delta.
TEST_F(RendererTextures, PatchKeepsBindingAndOutsideSizesAreRefused) {
  auto& surface = open({F::Rgba8Unorm});
  EXPECT_EQ(painter_->max_texture_dimension(), 8192u);
  constexpr auto kTile = ui::TextureId::managed(2);
  ui::TexturesDelta add;
  add.additions.push_back({kTile, "tile", {2, 2, std::vector<std::uint8_t>(16, 255)}, {}});
  paint({}, {0, 0, 0, 1}, std::move(add));
  GlName sampler = renderer().sampler_of(kTile);
  ASSERT_NE(sampler, 0u);

  core::log::Capture logs;
  ui::TexturesDelta patch;
  // Covers the whole 2 × 2 tile with opaque blue in place of white, so the colour drawn later
  // tells whether the patch arrived.
  patch.patches.push_back({kTile, 0, 0, {2, 2, {0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255}}});
  // A 2 × 2 RGBA image needs 16 bytes and this one has 15.
  patch.patches.push_back({kTile, 0, 0, {2, 2, std::vector<std::uint8_t>(15, 0)}});  // short: refused
  // The byte count is right, 9,000 * 1 * 4 = 36,000, so the width beyond 8,192 is the only reason
  // to refuse it.
  patch.additions.push_back({ui::TextureId::managed(3), "wide", {9000, 1, std::vector<std::uint8_t>(36'000, 9)}, {}});
  Scene scene;
  scene.quad(0, 0, 32, 32, 0xFF'FFFFFFu, {0, 0, 1e5f, 1e5f}, kTile);
  scene.quad(32, 0, 64, 32, 0xFF'FFFFFFu, {0, 0, 1e5f, 1e5f}, ui::TextureId::managed(99));
  paint(scene, {0, 0, 0, 1}, std::move(patch));

  EXPECT_EQ(renderer().sampler_of(kTile), sampler);
  EXPECT_FALSE(renderer().has_texture(ui::TextureId::managed(3)));
  auto refused = logs.find("texture refused");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(*refused[0].field("name"), "wide");  // additions before patches
  EXPECT_EQ(*refused[1].field("name"), "tile");
  EXPECT_EQ(logs.find("Missing texture").size(), 1u);
  // Read before the next paint(), whose empty scene clears the surface again.
  auto px = surface.read_rgba8();
  // A later patch of the refused texture is refused as well, not taken for an unknown texture.
  ui::TexturesDelta wide_patch;
  // The patch itself is well formed, one pixel with four bytes, so only the earlier refusal of its
  // texture can cause this one. The capture keeps its lines, hence a total of three.
  wide_patch.patches.push_back({ui::TextureId::managed(3), 0, 0, {1, 1, {1, 2, 3, 4}}});
  paint({}, {0, 0, 0, 1}, std::move(wide_patch));
  EXPECT_EQ(logs.find("texture refused").size(), 3u);
  expect_near(at(px, 64, 10, 10), {0, 0, 255, 255});  // the first patch landed, the short one did not
  expect_near(at(px, 64, 50, 10), {0, 0, 0, 255});    // unknown texture: nothing drawn
}

TEST_F(RendererTextures, VertexBufferGrowsAndUserIdsAreFresh) {
  open({F::Rgba8Unorm});
  EXPECT_EQ(renderer().vertex_capacity(), 20'480u);
  EXPECT_EQ(renderer().index_capacity(), 12'288u);
  Scene scene;
  // 1250 / 4 + 1 is 313 quads. Their 1,252 vertices take 20 bytes each, more than the initial
  // 20,480 bytes, so the capacity doubles.
  for (int i = 0; i < 1250 / 4 + 1; ++i) scene.quad(0, 0, 1, 1, 0xFF'FFFFFFu);  // 1,252 vertices: 25,040 bytes
  paint(scene, {0, 0, 0, 1});
  EXPECT_EQ(renderer().vertex_capacity(), 40'960u);
  // An empty frame needs no vertex space at all, yet the buffer keeps its grown size.
  paint({}, {0, 0, 0, 1});
  EXPECT_EQ(renderer().vertex_capacity(), 40'960u);

  auto a = renderer().register_user_texture(renderer().texture_of(kWhite), ui::TextureFilter::Linear);
  auto b = renderer().register_user_texture(renderer().texture_of(kWhite), ui::TextureFilter::Linear);
  // The same GL texture registered twice gets two ids, so each registration can be freed on its
  // own.
  EXPECT_NE(a, b);
  EXPECT_FALSE(a.is_managed());
  renderer().free_texture(a);
  // This id was never registered. Freeing it must leave the other textures alone.
  renderer().free_texture(ui::TextureId::user(12345));
  auto c = renderer().register_user_texture(renderer().texture_of(kWhite), ui::TextureFilter::Nearest);
  // A freed id is not handed out again, so a stale copy of it cannot come to mean a newer texture.
  EXPECT_NE(c, a);
  EXPECT_TRUE(renderer().has_texture(b));
}

class RendererScreenshot : public RendererFixture {};

// A row of 1,000 pixels is 4,000 bytes, which is not a multiple of 256, so padding in the readback
// would show up here. The event must hold tight rows: 1,000 * 4 * 4 = 16,000 bytes.
TEST_F(RendererScreenshot, WideCaptureMatchesTheSurfaceTopRowFirst) {
  auto& surface = open({F::Rgba8Unorm}, std::nullopt, {1000, 4});
  Scene scene;
  scene.quad(0, 0, 1000, 2, 0xFF'0000FFu);  // top half red
  // The request applies to a frame painted after it, so it has to come before paint().
  painter_->request_screenshot();
  paint(scene, {0, 0, 1, 1});
  EXPECT_EQ(painter_->capture_size(), (std::array<std::uint32_t, 2>{1000, 4}));
  std::vector<ui::RawEvent> events;
  painter_->drain_screenshots(events);
  ASSERT_EQ(events.size(), 1u);
  const auto& shot = std::get<ui::ScreenshotEvent>(events[0]);
  EXPECT_EQ(shot.width, 1000u);
  ASSERT_EQ(shot.rgba.size(), 1000u * 4 * 4);
  // The last pixel of the top row is red and the first of the bottom row blue. An upside-down
  // image would swap them.
  expect_near(at(shot.rgba, 1000, 999, 0), {255, 0, 0, 255});
  expect_near(at(shot.rgba, 1000, 0, 3), {0, 0, 255, 255});
  EXPECT_EQ(shot.rgba, surface.read_rgba8());  // the blit put the same picture on the surface
  events.clear();
  // Draining hands over each capture once, so a second call adds nothing.
  painter_->drain_screenshots(events);
  EXPECT_TRUE(events.empty());
}

TEST_F(RendererScreenshot, ResizeBetweenRequestsRebuildsTheCaptureTexture) {
  auto& surface = open({F::Bgra8Unorm}, std::nullopt, {32, 16});
  Scene scene;
  scene.quad(0, 0, 8, 8, 0xFF'0000FFu);
  painter_->request_screenshot();
  paint(scene, {0, 0, 0, 1});
  // The size is unchanged, so this request reuses the texture built for the first one.
  painter_->request_screenshot();
  paint(scene, {0, 0, 0, 1});
  EXPECT_EQ(painter_->capture_builds(), 1);
  surface.resize({48, 20});
  painter_->request_screenshot();
  paint(scene, {0, 0, 0, 1});
  EXPECT_EQ(painter_->capture_builds(), 2);
  EXPECT_EQ(painter_->capture_size(), (std::array<std::uint32_t, 2>{48, 20}));
  std::vector<ui::RawEvent> events;
  painter_->drain_screenshots(events);
  // Events queue up until drained, oldest first, so the capture after the resize is the third.
  ASSERT_EQ(events.size(), 3u);
  const auto& last = std::get<ui::ScreenshotEvent>(events[2]);
  EXPECT_EQ(last.width, 48u);
  expect_near(at(last.rgba, 48, 2, 2), {255, 0, 0, 255});  // BGRA read back as RGBA
}

TEST_F(RendererScreenshot, ScrgbSurfaceRefusesWithTheErrorLine) {
  auto& surface = open({F::Rgba16Float}, F::Rgba16Float);
  core::log::Capture logs;
  Scene scene;
  scene.quad(0, 0, 64, 32, 0xFF'FFFFFFu);
  painter_->request_screenshot();
  paint(scene, {0, 0, 0, 1});
  EXPECT_EQ(logs.find("Screen can't be captured unless the surface format is Rgba8Unorm or Bgra8Unorm. Current "
                      "surface format is Rgba16Float")
                .size(),
            1u);
  std::vector<ui::RawEvent> events;
  painter_->drain_screenshots(events);
  EXPECT_TRUE(events.empty());
  EXPECT_NEAR(surface.read_rgba_float()[0], 1.0f, 0.01f);  // drawn all the same
}

// Acquisition scripted per frame; counts configurations.
class ScriptedSurface final : public Surface {
public:
  // One entry per acquire() call, where nullopt means success. Calls beyond the end succeed too,
  // so an empty script never fails.
  std::vector<std::optional<SurfaceFailure>> script;
  int configures = 0, presents = 0, acquires = 0;
  std::vector<TextureFormat> formats() const override { return {F::Rgba8Unorm}; }
  void configure(TextureFormat, std::uint32_t, std::uint32_t, PresentMode) override { ++configures; }
  std::expected<GlName, SurfaceFailure> acquire() override {
    auto step = acquires < static_cast<int>(script.size()) ? script[static_cast<std::size_t>(acquires)] : std::nullopt;
    ++acquires;
    if (step) return std::unexpected(*step);
    return 0u;
  }
  void present() override { ++presents; }
  std::array<std::uint32_t, 2> current_size() const override { return {16, 16}; }
};

TEST_F(RendererScreenshot, SurfaceFailuresFollowTheTable) {
  painter_ = std::make_unique<Painter>(RendererConfig{}, clock_);
  std::vector<ScriptedSurface*> made;
  auto ok = painter_->set_surface([&]() -> std::expected<std::unique_ptr<Surface>, std::string> {
    auto s = std::make_unique<ScriptedSurface>();
    // Only the first surface gets failures. The one made after the loss has an empty script and
    // works from its first frame.
    if (made.empty()) s->script = {SurfaceFailure::Occluded, SurfaceFailure::Outdated, std::nullopt,
                                   SurfaceFailure::Lost};
    made.push_back(s.get());
    return s;
  });
  ASSERT_TRUE(ok.has_value());
  int repaints = 0;
  // Counts the frames the painter asks to have repeated: the outdated and the lost one do so, the
  // occluded one does not.
  painter_->set_repaint_request([&] { ++repaints; });
  auto& first = *made[0];
  EXPECT_EQ(first.configures, 1);
  ui::TexturesDelta none;
  painter_->paint_and_update_textures(1, {0, 0, 0, 1}, {}, none);  // occluded: skipped
  EXPECT_EQ(first.presents, 0);
  EXPECT_EQ(first.configures, 1);
  EXPECT_EQ(repaints, 0);
  painter_->paint_and_update_textures(1, {0, 0, 0, 1}, {}, none);  // outdated: configured at once
  EXPECT_EQ(first.configures, 2);
  EXPECT_EQ(repaints, 1);
  painter_->paint_and_update_textures(1, {0, 0, 0, 1}, {}, none);
  EXPECT_EQ(first.presents, 1);
  // The changed mode alone causes the third configure(). It happens even though the acquisition
  // that follows reports the surface as lost.
  painter_->config().present_mode = PresentMode::AutoNoVsync;  // reconfigured before the next acquisition
  painter_->paint_and_update_textures(1, {0, 0, 0, 1}, {}, none);  // lost: made again next frame
  EXPECT_EQ(first.configures, 3);
  EXPECT_EQ(repaints, 2);
  // The lost frame itself makes no new surface. The factory runs again in the next frame, and from
  // then on only the new surface is checked.
  ASSERT_EQ(made.size(), 1u);
  painter_->paint_and_update_textures(1, {0, 0, 0, 1}, {}, none);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1]->presents, 1);
}

}  // namespace
}  // namespace tavimo::renderer
