// The renderer's import of GPU frames on llvmpipe: two contexts in one share group, one filling the
// ring's slots with known colours (the decoder's side), one copying them out (the UI's).
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <GL/glcorearb.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "app/decode/common/frame_slot.hpp"
#include "app/decode/gpu_frames.hpp"
#include "app/decode/receive_pipeline.hpp"
#include "app/decode/ring_import.hpp"
#include "core/log.hpp"
#include "tests/app/decode/fakes/fake_elements.hpp"
#include "tests/integration/gst/rtp_recording.hpp"
#include "tests/support/gl_context.hpp"

namespace tavimo::decode {
namespace {

// Paints each frame in a colour computed from its number, sends it through the ring and reads the
// renderer's copy, so a stale or half-written slot shows in the pixels. The fixture holds a UI
// context and a decoder context of one share group; single-threaded tests switch between them and
// end on the UI's. The pipeline test replaces the painted frames with a real stream whose ring
// belongs to another share group, and the last test gives each side a thread of its own. GL calls
// of either side need that side's context current on the calling thread.
constexpr std::uint32_t kImportSize = 8;

// Red and green carry the low 16 bits, so colours repeat only after 65536 frames. Frame 258 gives
// 2, 1, 0x5a, 0xff. The fixed blue and alpha tell a frame from a zeroed texture.
std::array<std::uint8_t, 4> colour_of(std::uint64_t seq) {
  return {static_cast<std::uint8_t>(seq & 0xff), static_cast<std::uint8_t>((seq >> 8) & 0xff), 0x5a, 0xff};
}

// An RGBA8 texture of the ring's size.
struct ImportTexture {
  GLuint name = 0;
  ImportTexture() {
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    // Together with the filter below this makes a texture with one level complete, as an image
    // copy requires.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kImportSize, kImportSize, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  }
  ~ImportTexture() { glDeleteTextures(1, &name); }
  ImportTexture(const ImportTexture&) = delete;
  ImportTexture& operator=(const ImportTexture&) = delete;

  // Uploads 256 bytes into the existing storage. It leaves the texture bound and changes the
  // unpack alignment of the current context.
  void fill(std::array<std::uint8_t, 4> rgba) {
    std::vector<std::uint8_t> texels(std::size_t{kImportSize} * kImportSize * 4);
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = rgba[i % 4];
    glBindTexture(GL_TEXTURE_2D, name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kImportSize, kImportSize, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
  }
  // The colour when every texel has the same one; none otherwise.
  std::optional<std::array<std::uint8_t, 4>> colour() const {
    GLuint fb = 0;
    glGenFramebuffers(1, &fb);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fb);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name, 0);
    std::vector<std::uint8_t> texels(std::size_t{kImportSize} * kImportSize * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kImportSize, kImportSize, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fb);
    std::array<std::uint8_t, 4> first{texels[0], texels[1], texels[2], texels[3]};
    // A mixture of two frames gives none, which equals no expected colour, so a torn copy fails
    // the same comparison as a wrong one.
    for (std::size_t i = 0; i < texels.size(); ++i)
      if (texels[i] != first[i % 4]) return std::nullopt;
    return first;
  }
};

// A context can be current on one thread at a time, so it has to be let go here before another
// thread can take it.
void release_current() {
  eglMakeCurrent(eglGetCurrentDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

// The decoder's side on its own context: frames of known colours into the ring.
struct ColourDecoder {
  std::unique_ptr<HeadlessGlContext> context;
  std::shared_ptr<SharedTextureRing> ring;
  std::unique_ptr<ImportTexture> source;

  // Needs the decoder's context to be current. The colour is chosen from count + 1, the number
  // copy_in is about to give: after six frames it paints frame 7, which goes to slot 1.
  std::optional<GpuFrame> write_next() {
    source->fill(colour_of(ring->count + 1));
    GlRingQueue queue;
    auto frame = ring->copy_in(queue, source->name);
    // The error is only evaluated when the check fails, so a good frame is never asked for one.
    EXPECT_TRUE(frame) << frame.error();
    if (!frame) return std::nullopt;
    return *frame;
  }
};

// Declares ui before decoder, so the decoder's context is destroyed first. errors collects what
// the import reports through share.on_error, for tests that expect silence.
struct RingImportGl : ::testing::Test {
  std::unique_ptr<HeadlessGlContext> ui;
  GpuShare share;
  ColourDecoder decoder;
  std::vector<std::string> errors;

  void SetUp() override {
    TAVIMO_REQUIRE_GL_CONTEXT(made);
    ui = std::move(*made);
    // Has to be read while the UI's context is current, before the decoder's one is made.
    share = gl_share_of_current_context();
    share.on_error = [this](std::string_view e) { errors.emplace_back(e); };
    // The new context shares with ui and is current from here on, so the ring and the source
    // texture are made on the decoder's side. The UI's becomes current again at the end.
    auto shared = HeadlessGlContext::create(ui.get());
    ASSERT_TRUE(shared) << shared.error();
    decoder.context = std::move(*shared);
    // The ring records the UI's context as its share context; open_ring() compares that with the
    // renderer's.
    auto ring = SharedTextureRing::create(kImportSize, kImportSize, FramePixelFormat::Rgba8, ui->egl_context());
    ASSERT_TRUE(ring) << ring.error();
    decoder.ring = *ring;
    decoder.source = std::make_unique<ImportTexture>();
    ui->make_current();
  }
  // Textures and syncs have to be deleted with a context of their share group current, so they go
  // before the members are destroyed. Without a decoder context the set-up stopped early and there
  // is nothing to delete.
  void TearDown() override {
    if (!decoder.context) return;
    decoder.context->make_current();
    decoder.source.reset();
    decoder.ring.reset();
    ui->make_current();
  }

  // n frames on the decoder's context, then back to the UI's.
  std::vector<GpuFrame> write(int n) {
    decoder.context->make_current();
    std::vector<GpuFrame> out;
    // A failed write is left out of the result, so callers check the size before they index it.
    for (int i = 0; i < n; ++i)
      if (auto f = decoder.write_next()) out.push_back(*f);
    ui->make_current();
    return out;
  }
};

TEST_F(RingImportGl, CopiesTheSlotColourAndLeavesVoltaForEveryClaim) {
  auto import = open_ring(share, decoder.ring);
  ASSERT_TRUE(import) << import.error();
  // Texture names are common to a share group, so the import can use the ring's own names.
  EXPECT_EQ(import->slot_textures[1], decoder.ring->slots[1].texture);
  // Four frames fill slots 1, 2, 0 and 1 again: frame 4 has replaced frame 1.
  auto frames = write(4);
  ASSERT_EQ(frames.size(), 4u);
  ImportTexture dst;
  ASSERT_EQ(frames[3].slot, 1u);
  EXPECT_TRUE(copy_gpu_frame(*import, share, frames[3], dst.name));
  EXPECT_EQ(dst.colour(), colour_of(4));
  EXPECT_EQ(decoder.ring->slots[1].taken.load(), 4u);
  RingSync volta4 = decoder.ring->slots[1].volta;
  // The claim must leave a fence that GL still knows, for the decoder to wait on before it writes
  // slot 1 again.
  ASSERT_NE(volta4, nullptr);
  EXPECT_TRUE(glIsSync(static_cast<GLsync>(volta4)));

  frames = write(3);  // 5, 6, 7: frame 7 overwrites the claimed frame 4 after its volta
  ASSERT_EQ(frames.back().seq, 7u);
  EXPECT_TRUE(copy_gpu_frame(*import, share, frames.back(), dst.name));
  EXPECT_EQ(dst.colour(), colour_of(7));
  // taken moves on to the newest claimed frame of the slot, and a live fence must be there again
  // after frame 4's was used.
  EXPECT_EQ(decoder.ring->slots[1].taken.load(), 7u);
  EXPECT_NE(decoder.ring->slots[1].volta, nullptr);
  EXPECT_TRUE(glIsSync(static_cast<GLsync>(decoder.ring->slots[1].volta)));
  EXPECT_TRUE(errors.empty());
}

TEST_F(RingImportGl, ClaimAfterAnOverwriteCopiesNothingButStillLeavesVolta) {
  auto import = open_ring(share, decoder.ring);
  ASSERT_TRUE(import);
  auto frames = write(7);
  const GpuFrame seven = frames.back();
  write(3);  // 8, 9, 10: slot 1 now holds frame 10
  ImportTexture dst;
  // A known colour in the destination, so that a copy made by mistake would show.
  dst.fill({1, 2, 3, 4});
  EXPECT_FALSE(copy_gpu_frame(*import, share, seven, dst.name));
  EXPECT_EQ(dst.colour(), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  // Frame 7 is marked as taken although nothing was copied. The decoder waits when it overwrites a
  // claimed frame, so a claim without a fence could leave it with nothing to wait on.
  EXPECT_EQ(decoder.ring->slots[1].taken.load(), 7u);
  ASSERT_NE(decoder.ring->slots[1].volta, nullptr);
  EXPECT_TRUE(glIsSync(static_cast<GLsync>(decoder.ring->slots[1].volta)));
}

TEST_F(RingImportGl, NoClaimForABadSlotOrARendererOffGl) {
  auto import = open_ring(share, decoder.ring);
  ASSERT_TRUE(import);
  auto frames = write(1);
  ImportTexture dst;
  GpuFrame bad = frames[0];
  // The ring has slots 0 to 2, so 3 is the first invalid one.
  bad.slot = 3;
  EXPECT_FALSE(copy_gpu_frame(*import, share, bad, dst.name));
  GpuShare other = share;
  other.backend = GpuBackend::Other;
  EXPECT_FALSE(copy_gpu_frame(*import, other, frames[0], dst.name));
  // Frame 1 sits in slot 1. A zero taken and a null fence show that both refusals came before the
  // slot was marked.
  EXPECT_EQ(decoder.ring->slots[1].taken.load(), 0u);
  EXPECT_EQ(decoder.ring->slots[1].volta, nullptr);
  EXPECT_FALSE(open_ring(other, decoder.ring));
}

TEST_F(RingImportGl, RingOfAnotherShareGroupIsRefusedWithBothContexts) {
  // Created without a partner, so it has a share group of its own; it is also current afterwards,
  // and the ring is made on it.
  auto foreign = HeadlessGlContext::create();
  ASSERT_TRUE(foreign) << foreign.error();
  auto ring = SharedTextureRing::create(kImportSize, kImportSize, FramePixelFormat::Rgba8, (*foreign)->egl_context());
  ASSERT_TRUE(ring) << ring.error();
  ui->make_current();
  auto opened = open_ring(share, *ring);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), fmt::format("contextos diferentes: anel {}, interface {}",
                                        fmt::ptr((*foreign)->egl_context()), fmt::ptr(ui->egl_context())));
  (*foreign)->make_current();
  // The ring's textures belong to the foreign context. Left to the end of the scope they would be
  // deleted with the UI's context current, where the same numbers may name other textures.
  ring->reset();
  ui->make_current();
}

// The presenter's side in a test: opens each new ring, marks it rejected when it cannot.
TEST(RingImportPipeline, ForeignRingIsRejectedAndTheStreamGoesOnWithCpuFrames) {
  gst_init(nullptr, nullptr);
  GstElementFactory* upload = gst_element_factory_find("glupload");
  TAVIMO_REQUIRE_COMPONENT(upload != nullptr, "glupload");
  gst_object_unref(upload);
  TAVIMO_REQUIRE_GL_CONTEXT(ui);
  // Read now, because creating the foreign context below changes which one is current.
  const GpuShare ui_share = gl_share_of_current_context();
  // GStreamer shares with a context outside the UI's share group.
  auto foreign = HeadlessGlContext::create();
  ASSERT_TRUE(foreign) << foreign.error();
  auto foreign_share = std::make_shared<GpuShare>(gl_share_of_current_context());
  // Leaves no context current on the test thread while GStreamer's threads work with the foreign
  // one.
  release_current();
  fakes::register_decoding_bin("vah264dec", "avdec_h264");
  const auto packets = testing::record_rtp(
      "videotestsrc num-buffers=20 pattern=ball ! video/x-raw,format=I420,width=160,height=96,framerate=30/1 ! "
      "x264enc tune=zerolatency key-int-max=30 speed-preset=ultrafast ! rtph264pay config-interval=-1 mtu=1200 "
      "pt=96 ! appsink name=out");
  ASSERT_GT(packets.size(), 10u);

  GpuFramesMode mode;
  select_gpu_frames_mode(foreign_share.get(), mode, std::nullopt);
  ASSERT_TRUE(mode.gpu_frames());
  ReceiveHooks hooks;
  hooks.profile = &linux_receive_profile();
  hooks.mode = &mode;
  hooks.gpu_share = foreign_share;
  // These are declared before the pipeline because its callback refers to them. slot is filled
  // after the start but before the first packet, so the callback finds it set.
  std::shared_ptr<FrameSlot> slot;
  std::mutex mutex;
  std::vector<bool> on_gpu;
  std::vector<std::string> refusals;
  core::log::Capture logs;
  auto video = start_video_receive_pipeline(
      VideoCodec::H264, 96, {"vah264dec", true},
      [&] {
        auto frame = slot->latest();
        std::lock_guard lock(mutex);
        on_gpu.push_back(frame->on_gpu());
        if (!frame->on_gpu()) return;
        auto opened = open_ring(ui_share, frame->gpu()->ring);
        if (!opened) {
          refusals.push_back(opened.error());
          // Set while the frame is being delivered, so the decoder's side sees it before its next
          // frame: the second frame is already a CPU frame, and the ring is refused just once.
          frame->gpu()->ring->rejected = true;
        }
      },
      LegClock(true), false, hooks);
  ASSERT_TRUE(video) << video.error().text();
  slot = video->frame_slot;
  // A frame at a time, so a loaded machine's low-latency queue keeps most of them.
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i > 0 && testing::rtp_timestamp(packets[i]) != testing::rtp_timestamp(packets[i - 1]))
      std::this_thread::sleep_for(std::chrono::milliseconds{10});
    ASSERT_TRUE(testing::push_rtp(video->source, packets[i]));
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{20};
  // Three frames are one on the GPU and at least two after the refusal. If they do not come within
  // 20 s, the size check below fails.
  while (slot->decoded_frames() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  // Ends the pipeline before the lists and the log are examined, so they no longer grow.
  video.value() = VideoReceivePipeline();
  std::lock_guard lock(mutex);
  ASSERT_GE(on_gpu.size(), 3u);
  EXPECT_TRUE(on_gpu[0]);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_TRUE(refusals[0].starts_with("contextos diferentes: anel ")) << refusals[0];
  for (std::size_t i = 1; i < on_gpu.size(); ++i) EXPECT_FALSE(on_gpu[i]) << i;
  EXPECT_EQ(logs.find("a interface recusou o anel").size(), 1u);
}

// Both sides on their own threads, with random pauses: every copy shows its own frame's colour.
TEST_F(RingImportGl, TenThousandFramesOnTwoThreadsNeverShowAnotherFramesColour) {
  constexpr std::uint64_t kFrames = 10000;
  auto import = open_ring(share, decoder.ring);
  ASSERT_TRUE(import);
  // Holds only the newest frame, so the renderer may skip many. The last one stays available,
  // which lets the copy loop reach frame 10000.
  FrameSlot latest;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> progress{0};  // frames written plus frames copied
  std::atomic<bool> stalled{false};
  release_current();

  std::thread decoder_thread([&] {
    decoder.context->make_current();
    // Fixed seeds repeat the choice of pauses; how the threads interleave still varies from run to
    // run.
    std::mt19937 random(7);
    for (std::uint64_t n = 1; n <= kFrames && !stop; ++n) {
      auto frame = decoder.write_next();
      if (!frame) break;
      DecodedFrame decoded;
      decoded.pixels = *frame;
      decoded.width = decoded.height = kImportSize;
      latest.store(std::move(decoded), core::Instant{});
      ++progress;
      // About one frame in eight is followed by a pause of up to 199 microseconds, which shifts
      // the two sides against each other.
      if (random() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
    }
    // TearDown makes this context current on the test thread, which fails while it is still held
    // here.
    release_current();
  });
  // Turns a deadlock into a failure: when neither side has finished a frame for 10 s, it records
  // the stall and asks both loops to stop.
  std::thread watchdog([&] {
    std::uint64_t seen = progress;
    auto last_change = std::chrono::steady_clock::now();
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds{50});
      if (progress != seen) {
        seen = progress;
        last_change = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_change > std::chrono::seconds{10}) {
        stalled = true;
        stop = true;
      }
    }
  });

  ui->make_current();
  ImportTexture dst;
  std::mt19937 random(11);
  std::uint64_t last = 0, copied = 0, wrong = 0;
  while (!stop && last < kFrames) {
    auto frame = latest.latest();
    // Nothing is stored before the first frame, and a frame already handled must not be claimed
    // twice.
    if (!frame || frame->gpu()->seq == last) {
      std::this_thread::yield();
      continue;
    }
    last = frame->gpu()->seq;
    // False is normal here: the decoder may have overwritten the slot between latest() and the
    // claim. Such a frame counts as neither copied nor wrong.
    if (copy_gpu_frame(*import, share, *frame->gpu(), dst.name)) {
      ++copied;
      if (dst.colour() != colour_of(last) && wrong++ < 3) ADD_FAILURE() << "frame " << last << " shows another colour";
      ++progress;
    }
    if (random() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
  }
  // Must be set before the joins. Otherwise the watchdog would keep running after the last frame
  // and report the silence as a stall.
  stop = true;
  decoder_thread.join();
  watchdog.join();
  EXPECT_FALSE(stalled) << "no frame completed for 10 s";
  EXPECT_EQ(last, kFrames);
  EXPECT_EQ(wrong, 0u);
  // If each claim came too late, no colour would have been checked and zero wrong ones would mean
  // nothing.
  EXPECT_GT(copied, 0u);
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace tavimo::decode
