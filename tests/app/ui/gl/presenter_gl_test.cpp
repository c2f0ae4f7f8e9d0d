// The video presenter on llvmpipe: a painter on an offscreen surface gives the GPU context, a frame slot fed
// by the test gives the frames.
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "app/decode/common/frame_slot.hpp"
#include "app/decode/common/latency_trace.hpp"
#include "app/decode/tone_map_reference.hpp"
#include "app/renderer/painter.hpp"
#include "app/ui/video_presenter.hpp"
#include "core/log.hpp"
#include "tests/support/gl_context.hpp"

namespace tavimo::app {
namespace {

using decode::DecodedFrame;
using decode::FramePixelFormat;
using decode::FrameSlot;
namespace log = core::log;

// Drives present_stream_frame() with frames from memory and from a shared GPU ring, and checks the
// textures it fills by reading their texels back. Frames built by the helpers go into a FrameSlot
// through store(). present() then runs the presenter with the fixture's texture table, colour pass
// and manual clock, which persist between calls as they would between UI frames. GPU tests add a
// second context that writes the ring, so the UI context must be current again before anything is
// presented. Counters, object labels and captured logs show whether work was done or skipped.
DecodedFrame cpu_frame(std::uint32_t width, std::uint32_t height, FramePixelFormat format,
                       std::vector<std::uint8_t> bytes = {}) {
  DecodedFrame f;
  if (bytes.empty()) bytes.assign(std::size_t{width} * height * decode::bytes_per_pixel(format), 0x40);
  f.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  f.width = width;
  f.height = height;
  f.format = format;
  return f;
}

// The four channel values repeat along the buffer, so {1, 2, 3, 255} is stored as 1, 2, 3, 255, 1,
// 2 and so on.
DecodedFrame solid_frame(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
  std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = rgba[i % 4];
  return cpu_frame(width, height, FramePixelFormat::Rgba8, std::move(bytes));
}

// The RGBA8 texels of a texture's level 0, rows as GL stores them.
std::vector<std::uint8_t> read_texture(unsigned texture, std::uint32_t width, std::uint32_t height) {
  GLuint fb = 0;
  // Attaches the texture to a temporary framebuffer to read it. The context that owns the texture,
  // or one sharing with it, must be current.
  glGenFramebuffers(1, &fb);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  std::vector<std::uint8_t> texels(std::size_t{width} * height * 4);
  // Rows are packed without padding, which is the layout the vector is sized for. The setting
  // stays in the context afterwards.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE,
               texels.data());
  // Unbound before deletion, so later reads start from the default framebuffer.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fb);
  return texels;
}

// The label is how the tests recognise which stream a GL texture was made for. GL returns the
// length without the terminator, and a texture without a label gives an empty string.
std::string label_of(unsigned texture) {
  char text[128] = {};
  GLsizei length = 0;
  glGetObjectLabel(GL_TEXTURE, texture, sizeof text, &length, text);
  return std::string(text, static_cast<std::size_t>(length));
}

// Sets up the GL context, the painter and the presenter's lasting state. Members are destroyed in
// reverse order, so gl_ and clock_, declared first, outlive the objects that use them.
class PresenterFixture : public ::testing::Test {
protected:
  void SetUp() override {
    TAVIMO_REQUIRE_GL_CONTEXT(made);
    gl_ = std::move(*made);
    painter_ = std::make_unique<renderer::Painter>(renderer::RendererConfig{}, clock_);
    // The surface exists to give the painter a GPU context. Its 64 x 32 size does not affect the
    // results, because the tests read the stream textures and not the surface.
    auto ok = painter_->set_surface([]() -> std::expected<std::unique_ptr<renderer::Surface>, std::string> {
      return std::make_unique<renderer::FboSurface>(std::vector{renderer::TextureFormat::Rgba8Unorm},
                                                    std::array<std::uint32_t, 2>{64, 32});
    });
    ASSERT_TRUE(ok) << ok.error();
    gpu_ = painter_->gpu_context();
    ASSERT_TRUE(gpu_);
    // Each record is copied into a string, since the view need not stay valid after the callback
    // returns.
    textures_.record_frame_rx = [this](std::string_view json) { frame_rx_.emplace_back(json); };
  }
  void TearDown() override {
    // Without a context nothing else was made, so there is nothing to release.
    if (!gl_) return;
    // Textures, colour pass and painter are released here, while the GL context still exists.
    textures_.entries.clear();
    sdr_pass_.reset();
    painter_.reset();
  }

  // Calls the presenter with the fixture's state. By default there is no latency trace and the
  // colour inputs keep their own defaults.
  std::optional<ui::TextureId> present(std::uint64_t key, const FrameSlot& slot, decode::VideoColorInputs inputs = {},
                                       decode::ReceiverLatencyTrace* trace = nullptr) {
    return present_stream_frame(&*gpu_, textures_, sdr_pass_, clock_, key, slot, trace, inputs);
  }
  void store(FrameSlot& slot, DecodedFrame frame) { slot.store(std::move(frame), clock_.now()); }
  renderer::Renderer& renderer() { return *gpu_->renderer->renderer; }
  // Uses at(), so a missing stream throws instead of quietly adding an entry that would disturb
  // later checks.
  StreamTexture& entry(std::uint64_t key) { return textures_.entries.at(key); }

  std::unique_ptr<decode::HeadlessGlContext> gl_;
  core::ManualClock clock_;
  std::unique_ptr<renderer::Painter> painter_;
  std::optional<renderer::GpuContext> gpu_;
  StreamTextures textures_;
  // Empty until a frame needs conversion for an SDR display; the tests use that to tell which path
  // ran.
  std::optional<decode::VideoColorPass> sdr_pass_;
  std::vector<std::string> frame_rx_;
};

class PresenterGl : public PresenterFixture {};

TEST_F(PresenterGl, UnchangedCountReturnsTheSameIdWithoutReadingTheSlot) {
  FrameSlot slot;
  EXPECT_FALSE(present(5, slot)) << "an empty slot";
  store(slot, solid_frame(16, 8, {1, 2, 3, 255}));
  // Taken after the empty-slot call, so only the two calls below count. Together they may read the
  // slot once.
  const std::uint64_t reads = textures_.slot_reads;
  auto first = present(5, slot);
  ASSERT_TRUE(first);
  auto second = present(5, slot);
  EXPECT_EQ(second, first);
  EXPECT_EQ(textures_.slot_reads, reads + 1) << "the second call never locked the slot";
  EXPECT_EQ(textures_.texel_uploads, 1u);

  log::Capture logs;
  // The slot holds a frame and stream 5 has a texture, yet without a renderer the result is still
  // none.
  EXPECT_FALSE(present_stream_frame(nullptr, textures_, sdr_pass_, clock_, 5, slot, nullptr, {}));
  EXPECT_TRUE(logs.records().empty()) << "no renderer: none, silently";
}

TEST_F(PresenterGl, FormatChangeFreesTheOldTextureAndItsBinding) {
  FrameSlot slot;
  store(slot, cpu_frame(1920, 1080, FramePixelFormat::Rgba8));
  auto old_id = present(5, slot);
  ASSERT_TRUE(old_id);
  EXPECT_EQ(label_of(entry(5).display_texture.name()), "stream-5");
  // An 8-bit frame goes straight into the display texture and needs no 16-bit source.
  EXPECT_FALSE(entry(5).source16);
  {
    // An HDR binding left from an earlier picture of the stream.
    auto pass = decode::VideoColorPass::create();
    ASSERT_TRUE(pass) << pass.error();
    // Builds by hand what an HDR frame would have left in the renderer's store: a pass and a
    // binding of stream 5 to the texture about to be replaced.
    auto binding = decode::bind_texture(*pass, entry(5).display_texture.name());
    ASSERT_TRUE(binding);
    decode::VideoColorResources resources{std::move(*pass), {}};
    resources.bindings.emplace(5, std::move(*binding));
    renderer().callback_store().insert(std::move(resources));
  }

  // The size is unchanged, so the format alone must cause the new texture.
  store(slot, cpu_frame(1920, 1080, FramePixelFormat::Rgba16));
  auto new_id = present(5, slot);
  ASSERT_TRUE(new_id);
  EXPECT_NE(*new_id, *old_id);
  EXPECT_FALSE(renderer().has_texture(*old_id));
  EXPECT_TRUE(renderer().has_texture(*new_id));
  // The shared resources stay in the store; only the binding of stream 5 goes, because it refers
  // to the freed texture.
  EXPECT_FALSE(renderer().callback_store().get<decode::VideoColorResources>()->bindings.contains(5));
  ASSERT_TRUE(entry(5).source16);
  // A 16-bit stream has two textures, told apart by the "-16" suffix.
  EXPECT_EQ(label_of(entry(5).source16.name()), "stream-5-16");
  EXPECT_EQ(entry(5).format, FramePixelFormat::Rgba16);

  release_stream_texture(&*gpu_, textures_, 5);
  EXPECT_FALSE(renderer().has_texture(*new_id));
  EXPECT_TRUE(textures_.entries.empty());
  release_stream_texture(&*gpu_, textures_, 5);  // a missing entry is a no-op
}

TEST_F(PresenterGl, DebugLineOnceEveryHundredFramesAndThePreviewLabel) {
  FrameSlot slot;
  log::Capture logs;
  std::vector<std::string> counts;
  // A frame is stored on each pass, so each present sees a new count. 101 passes are the fewest
  // that reach the second line, since lines come at counts 1 and 101.
  for (int n = 1; n <= 101; ++n) {
    store(slot, solid_frame(4, 4, {200, 100, 50, 255}));
    ASSERT_TRUE(present(kLocalPreviewKey, slot));
  }
  for (const auto& r : logs.find("quadro enviado à GPU")) {
    EXPECT_EQ(r.level, log::Level::Debug);
    counts.push_back(*r.field("count"));
    EXPECT_EQ(*r.field("gpu"), "false");
    // Brightness is the mean of red, green and blue without alpha: 350 / 3, about 116.67.
    EXPECT_NEAR(std::stod(*r.field("brightness")), (200 + 100 + 50) / 3.0, 1e-9);
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "101"}));
  // The preview keys take the top two 64-bit values, 2^64 - 1 and 2^64 - 2, and the label prints
  // the key as unsigned.
  EXPECT_EQ(label_of(entry(kLocalPreviewKey).display_texture.name()), "stream-18446744073709551615");
  EXPECT_EQ(kCameraPreviewKey, 18446744073709551614ull);
}

TEST_F(PresenterGl, TwoPreviewSlotsKeepTheirOwnTexturesAndUploadOnlyNewFrames) {
  FrameSlot transmission, dialog;
  store(transmission, solid_frame(16, 9, {10, 10, 10, 255}));
  store(dialog, solid_frame(16, 9, {20, 20, 20, 255}));
  std::optional<ui::TextureId> local_id, dialog_id;
  for (int frame = 0; frame < 5; ++frame) {
    auto local = present(kLocalPreviewKey, transmission);
    // False selects the camera preview's own key; true would give the local preview's key and make
    // both slots share one texture.
    auto camera = present(camera_preview_key(false), dialog);
    ASSERT_TRUE(local && camera);
    if (frame == 0) local_id = local, dialog_id = camera;
    EXPECT_EQ(local, local_id);
    EXPECT_EQ(camera, dialog_id);
    // Stored after the present of pass 2, so pass 3 uploads it. Ten presents thus make three
    // uploads.
    if (frame == 2) store(dialog, solid_frame(16, 9, {30, 30, 30, 255}));
  }
  EXPECT_NE(local_id, dialog_id);
  EXPECT_EQ(textures_.texel_uploads, 3u) << "two first frames and the dialog's new one";
  EXPECT_EQ(read_texture(entry(kCameraPreviewKey).display_texture.name(), 16, 9)[0], 30);
  EXPECT_EQ(read_texture(entry(kLocalPreviewKey).display_texture.name(), 16, 9)[0], 10);
  EXPECT_EQ(camera_preview_key(true), kLocalPreviewKey) << "the transmission's slot shares the local preview's";
}

TEST_F(PresenterGl, Rgba8FrameReadsBackEqual) {
  constexpr std::uint32_t w = 7, h = 5;  // odd width: rows are not 4-byte aligned in bytes of 16-bit frames
  std::vector<std::uint8_t> bytes(w * h * 4);
  // 37 is odd, so the value repeats only after 256 steps. All 140 bytes here differ, and a swapped
  // row or channel would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  FrameSlot slot;
  store(slot, cpu_frame(w, h, FramePixelFormat::Rgba8, bytes));
  auto id = present(9, slot);
  ASSERT_TRUE(id);
  // The id given to the UI must resolve to the same GL texture that received the texels.
  EXPECT_EQ(renderer().texture_of(*id), entry(9).display_texture.name());
  EXPECT_EQ(read_texture(entry(9).display_texture.name(), w, h), bytes);
}

TEST_F(PresenterGl, Rgba16PqFrameIsToneMappedLikeTheReference) {
  constexpr std::uint32_t w = 33, h = 9;
  std::vector<std::uint8_t> bytes(w * h * 8);
  // Each channel follows its own pattern over 297 pixels: red rises to 62456, green wraps many
  // times past 65535, and blue falls from 65535 to 36823. This covers many mixed colours, both
  // dark and bright.
  for (std::size_t i = 0; i < w * h; ++i) {
    const std::uint16_t code[4] = {static_cast<std::uint16_t>(i * 211), static_cast<std::uint16_t>(i * 7919u),
                                   static_cast<std::uint16_t>(65535 - i * 97), 65535};
    std::memcpy(&bytes[i * 8], code, 8);
  }
  FrameSlot slot;
  store(slot, cpu_frame(w, h, FramePixelFormat::Rgba16, bytes));
  // The peak of 1000 nits must equal the value given to tone_map_reference() below, or the two
  // results are not comparable.
  decode::VideoColorInputs pq{.source_rect = std::nullopt, .peak_nits = 1000, .bt2020 = true, .hdr_output = false,
                              .transfer = 1};
  ASSERT_TRUE(present(3, slot, pq));
  ASSERT_TRUE(sdr_pass_) << "made on first need";
  const auto got = read_texture(entry(3).display_texture.name(), w, h);
  const auto want = decode::tone_map_reference(bytes, 1000);
  ASSERT_EQ(got.size(), want.size());
  int worst = 0;
  // The casts to int keep the byte difference signed. One step is tolerated for rounding between
  // the shader and the CPU reference.
  for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
  EXPECT_LE(worst, 1);
}

TEST_F(PresenterGl, HdrOutputBindsSource16AndLeavesTheDisplayTexture) {
  FrameSlot slot;
  store(slot, solid_frame(8, 8, {9, 8, 7, 255}));
  // Starts the stream in SDR, so the HDR frame that follows also goes through the change of
  // format.
  ASSERT_TRUE(present(4, slot));
  store(slot, cpu_frame(8, 8, FramePixelFormat::Rgba16));
  decode::VideoColorInputs hdr{.source_rect = std::nullopt, .peak_nits = 1000, .bt2020 = true, .hdr_output = true,
                               .transfer = 1};
  auto id = present(4, slot, hdr);
  ASSERT_TRUE(id);
  // Cleared by nobody: a fresh display texture, never drawn into by the SDR pass.
  EXPECT_FALSE(sdr_pass_);
  auto* resources = renderer().callback_store().get<decode::VideoColorResources>();
  ASSERT_NE(resources, nullptr);
  ASSERT_TRUE(resources->bindings.contains(4));
  // In HDR output the binding reads the 16-bit source directly, with no tone-mapped copy in
  // between.
  EXPECT_EQ(resources->bindings.at(4).texture(), entry(4).source16.name());
  EXPECT_TRUE(entry(4).hdr_bound);
  const unsigned display = entry(4).display_texture.name();
  const auto before = read_texture(display, 8, 8);
  // A second HDR frame with every byte at 0xff. If anything drew it into the display texture, the
  // comparison with the earlier content would fail.
  store(slot, cpu_frame(8, 8, FramePixelFormat::Rgba16, std::vector<std::uint8_t>(8 * 8 * 8, 0xff)));
  EXPECT_EQ(present(4, slot, hdr), id);
  EXPECT_EQ(read_texture(display, 8, 8), before) << "the HDR path keeps the display texture's content";
  // The frame counts as shown even though the display texture was not touched.
  EXPECT_EQ(entry(4).last_count, slot.decoded_frames());
}

TEST_F(PresenterGl, TextureStampFinishesTheTracedFrame) {
  decode::ReceiverLatencyTrace trace;
  // Two frames are traced up to the jitter output, one for each setting of the trace flag. The
  // values 777 and 778 link them to the decoded frames by pts.
  trace.stamp_packet(90000, true, 1000, std::nullopt, clock_.now(), clock_.wall_now());
  trace.stamp_jitter_output(90000, 777, true, clock_.now());
  trace.stamp_packet(93000, true, 1000, std::nullopt, clock_.now(), clock_.wall_now());
  trace.stamp_jitter_output(93000, 778, true, clock_.now());
  FrameSlot slot;
  auto frame = solid_frame(4, 4, {1, 1, 1, 255});
  frame.pts = 777;
  store(slot, frame);
  decode::set_latency_trace(false);
  ASSERT_TRUE(present(6, slot, {}, &trace));
  EXPECT_TRUE(frame_rx_.empty()) << "trace flag off: no record";
  // False because present() already stamped pts 777: the trace is finished even when no record is
  // written.
  EXPECT_FALSE(trace.stamp_texture(777, clock_.now(), clock_.wall_now())) << "the frame was finished";

  frame.pts = 778;
  store(slot, frame);
  decode::set_latency_trace(true);
  ASSERT_TRUE(present(6, slot, {}, &trace));
  // The flag is global, so it is switched off again before the checks and later tests.
  decode::set_latency_trace(false);
  ASSERT_EQ(frame_rx_.size(), 1u);
  EXPECT_NE(frame_rx_[0].find("\"frame_rx\""), std::string::npos) << frame_rx_[0];
  EXPECT_NE(frame_rx_[0].find("\"stream\":6"), std::string::npos) << frame_rx_[0];
}

TEST_F(PresenterGl, MalformedFramesAreNeverUploaded) {
  FrameSlot slot;
  store(slot, solid_frame(4, 4, {5, 5, 5, 255}));
  auto id = present(8, slot);
  ASSERT_TRUE(id);
  // A valid picture has been shown first, so each refused frame below has something to leave in
  // place.
  const std::uint64_t uploads = textures_.texel_uploads;
  const std::uint32_t limit = gpu_->device.max_texture_dimension_2d;
  // Keeps the frame that is one past the limit small: at most 8193 x 1 pixels, or 32772 bytes.
  ASSERT_LE(limit, 8192u);

  struct Case {
    const char* name;
    DecodedFrame frame;
  };
  // A 64 x 64 frame at 8 bytes per pixel needs 32768 bytes; this one has 32767.
  auto short_frame = cpu_frame(64, 64, FramePixelFormat::Rgba16, std::vector<std::uint8_t>(64 * 64 * 8 - 1, 0));
  Case cases[] = {
      {"0 x 0", cpu_frame(0, 0, FramePixelFormat::Rgba8, {1})},
      {"one past the limit wide", cpu_frame(limit + 1, 1, FramePixelFormat::Rgba8)},
      {"a buffer one byte short", short_frame},
  };
  // Each frame is stored twice. The second store is a new count with the same size, so it is
  // refused again but must not add a second warning.
  for (auto& c : cases) {
    log::Capture logs;
    store(slot, c.frame);
    EXPECT_EQ(present(8, slot), id) << c.name << ": the previous picture stays";
    store(slot, c.frame);
    EXPECT_EQ(present(8, slot), id) << c.name;
    auto warns = logs.find("quadro recusado");
    ASSERT_EQ(warns.size(), 1u) << c.name << ": once per stream and size";
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    EXPECT_EQ(*warns[0].field("width"), std::to_string(c.frame.width));
    EXPECT_EQ(*warns[0].field("limit"), std::to_string(limit));
    EXPECT_EQ(textures_.texel_uploads, uploads) << c.name;
  }
  // The 0 x 0 frame again, on a stream never shown: it must not leave an entry behind either.
  FrameSlot fresh;
  store(fresh, cases[0].frame);
  EXPECT_FALSE(present(10, fresh)) << "no previous texture: none";
  EXPECT_FALSE(textures_.entries.contains(10));
}

// GPU frames: a "decoder" context in the UI's share group fills the ring with known colours.
class PresenterGpuFrames : public PresenterFixture {
protected:
  static constexpr std::uint32_t kSize = 8;
  void SetUp() override {
    PresenterFixture::SetUp();
    // A skip or a failed assertion returns only from the base SetUp, so it has to be tested here
    // before gl_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Created in the share group of gl_, so textures made by one context are visible in the other.
    auto shared = decode::HeadlessGlContext::create(gl_.get());
    ASSERT_TRUE(shared) << shared.error();
    decoder_ = std::move(*shared);
    glGenTextures(1, &source_);
    glBindTexture(GL_TEXTURE_2D, source_);
    // With level 0 as the last level the texture is complete without mipmaps.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSize, kSize, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // The presenter runs in the UI context, so each helper that switches to the decoder switches
    // back at the end.
    gl_->make_current();
  }
  void TearDown() override {
    // Null when SetUp stopped early. Otherwise the decoder's objects go first, with its own
    // context current, and then the base releases the rest in the UI context.
    if (decoder_) {
      decoder_->make_current();
      rings_.clear();
      glDeleteTextures(1, &source_);
      gl_->make_current();
    }
    PresenterFixture::TearDown();
  }
  // The ring is always made in the decoder context; share_context only states which context it is
  // meant to be shared with, and that is how a foreign ring is imitated. The UI context is
  // restored before the result is checked, so a failure does not leave the wrong one current.
  std::shared_ptr<decode::SharedTextureRing> new_ring(void* share_context) {
    decoder_->make_current();
    auto ring = decode::SharedTextureRing::create(kSize, kSize, FramePixelFormat::Rgba8, share_context);
    EXPECT_TRUE(ring) << ring.error();
    gl_->make_current();
    if (!ring) return nullptr;
    rings_.push_back(*ring);
    return *ring;
  }
  // The next frame of `ring` in one colour, stored in the slot.
  decode::GpuFrame write(FrameSlot& slot, decode::SharedTextureRing& ring, std::array<std::uint8_t, 4> rgba) {
    decoder_->make_current();
    std::vector<std::uint8_t> texels(kSize * kSize * 4);
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = rgba[i % 4];
    glBindTexture(GL_TEXTURE_2D, source_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    decode::GlRingQueue queue;
    // Copies the source texture into the ring's next slot and returns the handle of that frame.
    auto frame = ring.copy_in(queue, source_);
    EXPECT_TRUE(frame) << frame.error();
    // Waits until the copy is complete, because the other context reads the slot next and nothing
    // else here orders the two.
    glFinish();
    gl_->make_current();
    DecodedFrame decoded;
    decoded.pixels = *frame;
    decoded.width = decoded.height = kSize;
    store(slot, decoded);
    // Returned so that a test can store the same handle again after its slot has been reused.
    return *frame;
  }
  // One texel is enough, since each frame is a single colour. The finish lets the presenter's copy
  // complete first.
  std::array<std::uint8_t, 4> colour(std::uint64_t key) {
    glFinish();
    auto texels = read_texture(entry(key).display_texture.name(), kSize, kSize);
    return {texels[0], texels[1], texels[2], texels[3]};
  }

  std::unique_ptr<decode::HeadlessGlContext> decoder_;
  GLuint source_ = 0;
  std::vector<std::shared_ptr<decode::SharedTextureRing>> rings_;
};

TEST_F(PresenterGpuFrames, EachNewRingIsOpenedOnceAndShowsTheSlotColour) {
  FrameSlot slot;
  auto first_ring = new_ring(gl_->egl_context());
  ASSERT_TRUE(first_ring);
  log::Capture logs;
  write(slot, *first_ring, {10, 20, 30, 255});
  auto id = present(2, slot);
  ASSERT_TRUE(id);
  EXPECT_EQ(colour(2), (std::array<std::uint8_t, 4>{10, 20, 30, 255}));
  // The same ring again, so the frame is shown without a second opening line in the log.
  write(slot, *first_ring, {40, 50, 60, 255});
  EXPECT_EQ(present(2, slot), id);
  EXPECT_EQ(colour(2), (std::array<std::uint8_t, 4>{40, 50, 60, 255}));
  EXPECT_EQ(logs.find("anel do decodificador aberto").size(), 1u);
  EXPECT_EQ(textures_.texel_uploads, 0u) << "GPU frames are never uploaded";

  // A ring with the same size and format replaces only the import; the display texture and its id
  // stay.
  auto second_ring = new_ring(gl_->egl_context());
  write(slot, *second_ring, {70, 80, 90, 255});
  EXPECT_EQ(present(2, slot), id) << "same size and format: same texture";
  EXPECT_EQ(colour(2), (std::array<std::uint8_t, 4>{70, 80, 90, 255}));
  auto opened = logs.find("anel do decodificador aberto");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].level, log::Level::Info);
  EXPECT_EQ(entry(2).import->ring, second_ring);
}

TEST_F(PresenterGpuFrames, ForeignRingIsRejectedAndCpuFramesFillTheSameTexture) {
  FrameSlot slot;
  store(slot, solid_frame(kSize, kSize, {1, 2, 3, 255}));
  auto id = present(7, slot);
  ASSERT_TRUE(id);
  // Created without a parent, so it shares nothing with the UI context.
  auto foreign_context = decode::HeadlessGlContext::create();
  ASSERT_TRUE(foreign_context) << foreign_context.error();
  // The presenter's context is made current again after creating another one.
  gl_->make_current();
  auto foreign = new_ring((*foreign_context)->egl_context());
  ASSERT_TRUE(foreign);
  write(slot, *foreign, {99, 99, 99, 255});
  log::Capture logs;
  EXPECT_EQ(present(7, slot), id);
  auto warns = logs.find("importação falhou");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_TRUE(warns[0].field("err")->starts_with("contextos diferentes")) << *warns[0].field("err");
  // The mark is kept on the ring itself, while the stream keeps no import of it.
  EXPECT_TRUE(foreign->rejected);
  EXPECT_FALSE(entry(7).import);
  EXPECT_EQ(colour(7), (std::array<std::uint8_t, 4>{1, 2, 3, 255})) << "the texture keeps its content";

  // A frame from memory must still reach the same texture after the rejection.
  store(slot, solid_frame(kSize, kSize, {4, 5, 6, 255}));
  EXPECT_EQ(present(7, slot), id);
  EXPECT_EQ(colour(7), (std::array<std::uint8_t, 4>{4, 5, 6, 255}));
}

TEST_F(PresenterGpuFrames, OverwrittenSlotKeepsThePreviousPicture) {
  FrameSlot slot;
  auto ring = new_ring(gl_->egl_context());
  ASSERT_TRUE(ring);
  write(slot, *ring, {11, 11, 11, 255});
  auto id = present(1, slot);
  ASSERT_TRUE(id);
  // Frame 2 reaches the slot, then frames 3, 4 and 5 (5 overwrites 2's slot) before the UI looks.
  const auto two = write(slot, *ring, {22, 22, 22, 255});
  // Frame 5 lands where frame 2 was, three writes later, so the handle kept in `two` now points at
  // a slot with newer pixels.
  for (std::uint8_t c : {33, 44, 55}) write(slot, *ring, {c, c, c, 255});
  // Puts the old handle back as the slot's latest frame, which imitates a UI that looks too late.
  DecodedFrame stale;
  stale.pixels = two;
  stale.width = stale.height = kSize;
  store(slot, stale);
  log::Capture logs;
  EXPECT_EQ(present(1, slot), id);
  // Neither 22, the colour the handle stood for, nor 55, the colour now in that slot, may appear.
  EXPECT_EQ(colour(1), (std::array<std::uint8_t, 4>{11, 11, 11, 255}));
  EXPECT_EQ(logs.find("já substituído").size(), 1u);
  EXPECT_EQ(entry(1).last_count, slot.decoded_frames()) << "the counter still advances";
  // Since the count advanced, the next present returns at once and does not try the lost frame
  // again.
  const std::uint64_t reads = textures_.slot_reads;
  EXPECT_EQ(present(1, slot), id);
  EXPECT_EQ(textures_.slot_reads, reads);
}

}  // namespace
}  // namespace tavimo::app
