// GPU frames on Mesa's llvmpipe: the mode decision, real receive pipelines whose GL frames go through
// the shared texture ring into a "renderer" context of the same share group, and the fall-backs.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "app/decode/decoded_sample.hpp"
#include "app/decode/gpu_frames.hpp"
#include "app/decode/receive_pipeline.hpp"
#include "app/decode/texture_ring.hpp"
#include "core/log.hpp"
#include "tests/app/decode/fakes/fake_elements.hpp"
#include "tests/integration/gst/rtp_recording.hpp"
#include "tests/support/gl_context.hpp"

namespace tavimo::decode {
namespace {

GpuShare good_share() {
  GpuShare s;
  s.egl_display = reinterpret_cast<void*>(0x10);
  s.egl_context = reinterpret_cast<void*>(0x20);
  s.gl_major = 4;
  s.gl_minor = 5;
  s.copy_image = true;
  return s;
}

// One row: good_share() altered by change when that is set, whether it is passed at all, the
// variable's value, and the expected outcome. motivo is the exact text of the log field, so
// rewording a reason breaks its row.
struct ModeCase {
  const char* what;
  bool with_share;
  std::function<void(GpuShare&)> change;
  std::optional<std::string> env;
  bool on;
  const char* motivo;
  bool sixteen;
};

// Each row departs from a usable share in one point, so the logged reason has a single cause. The
// last row keeps GPU frames on: lacking 16-bit textures only clears the 16-bit flag.
TEST(GpuFramesMode, DecisionTable) {
  const ModeCase cases[] = {
      {"a shareable context", true, {}, std::nullopt, true, "OpenGL", true},
      {"other values leave the decision", true, {}, "1", true, "OpenGL", true},
      {"00 is not 0", true, {}, "00", true, "OpenGL", true},
      {"switched off", true, {}, "0", false, "TAVIMO_GPU_FRAMES=0", true},
      {"no context", false, {}, std::nullopt, false, "sem renderizador na GPU", true},
      {"not on OpenGL", true, [](GpuShare& s) { s.backend = GpuBackend::Other; }, std::nullopt, false,
       "o back end da abstração de GPU não é OpenGL", true},
      {"no EGL context", true, [](GpuShare& s) { s.egl_context = nullptr; }, std::nullopt, false,
       "sem contexto EGL para compartilhar", true},
      {"OpenGL 3.2", true, [](GpuShare& s) { s.gl_major = 3, s.gl_minor = 2; }, std::nullopt, false,
       "OpenGL 3.2: é preciso 3.3 ou mais", true},
      {"no image copies", true, [](GpuShare& s) { s.copy_image = false; }, std::nullopt, false,
       "sem glCopyImageSubData (OpenGL 4.3 ou ARB_copy_image)", true},
      {"no 16-bit textures", true, [](GpuShare& s) { s.sixteen_bit_textures = false; }, std::nullopt, true, "OpenGL",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GpuShare share = good_share();
    if (c.change) c.change(share);
    GpuFramesMode mode;
    // The mode starts out wrong on purpose: LUID 77 must become 0 and the 16-bit flag is the
    // opposite of the expected one, so a call that leaves either untouched fails.
    mode.adapter_luid = 77;
    mode.sixteen_bit_textures = !c.sixteen;
    core::log::Capture logs;
    select_gpu_frames_mode(c.with_share ? &share : nullptr, mode, c.env);
    EXPECT_EQ(mode.gpu_frames(), c.on);
    EXPECT_EQ(mode.ui_luid(), 0u);
    EXPECT_EQ(mode.sixteen_bit(), c.sixteen);
    auto lines = logs.find("quadros decodificados na GPU");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].field("motivo"), c.motivo);
    EXPECT_EQ(*lines[0].field("on"), c.on ? "true" : "false");
    EXPECT_EQ(*lines[0].field("backend"), c.with_share ? std::string(debug_text(share.backend)) : "None");
    // The missing 16-bit format has a line of its own, apart from the decision's, because the
    // decision itself is still a yes.
    EXPECT_EQ(logs.find("TEXTURE_FORMAT_16BIT_NORM").size(), c.sixteen ? 0u : 1u);
  }
}

// Values such as 0 and yes, or no value at all, must leave the mode off; 1 turns it on. The LUID
// then becomes kAnyAdapterLuid, not the 0 that select_gpu_frames_mode leaves.
TEST(GpuFramesMode, HeadlessSwitchTurnsOnTheDecoderSideForAnyAdapter) {
  for (const char* other : {"0", "yes", ""}) {
    GpuFramesMode mode;
    core::log::Capture logs;
    EXPECT_FALSE(set_headless_gpu_frames(mode, std::string(other)));
    EXPECT_FALSE(mode.gpu_frames());
    EXPECT_TRUE(logs.records().empty());
  }
  GpuFramesMode unset;
  EXPECT_FALSE(set_headless_gpu_frames(unset, std::nullopt));
  GpuFramesMode mode;
  core::log::Capture logs;
  EXPECT_TRUE(set_headless_gpu_frames(mode, std::string("1")));
  EXPECT_TRUE(mode.gpu_frames());
  EXPECT_EQ(mode.ui_luid(), kAnyAdapterLuid);
  EXPECT_EQ(logs.find("quadros decodificados na GPU (headless: só o lado do decodificador, sem importação)").size(), 1u);
}

// The share must carry the very handles of the current context, and llvmpipe must draw no refusal;
// the fixture's tests build on both.
TEST(GpuFramesMode, LlvmpipeContextCanShare) {
  TAVIMO_REQUIRE_GL_CONTEXT(ui);
  const GpuShare share = gl_share_of_current_context();
  EXPECT_EQ(share.egl_context, (*ui)->egl_context());
  EXPECT_EQ(share.egl_display, (*ui)->egl_display());
  EXPECT_EQ(share_refusal(share), std::nullopt) << (*ui)->renderer();
}

// The lookup returns a reference that has to be given back; after that the pointer is only
// compared with null, never followed.
bool have_factory(const char* name) {
  GstElementFactory* f = gst_element_factory_find(name);
  if (f) gst_object_unref(f);
  return f != nullptr;
}

// Polls every 5 ms on the steady clock, which changes of the wall clock do not move. A timeout is
// only a false result, so the caller decides whether it is a failure.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds{20}) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  // One more look after the deadline, so a condition met during the last sleep still counts.
  return done();
}

// A texture the size of the ring and its pixels read back.
struct ReadTexture {
  GLuint name = 0;
  std::uint32_t width, height;
  ReadTexture(std::uint32_t w, std::uint32_t h) : width(w), height(h) {
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    // Only level 0 is allocated. With the default maximum level and mipmapping filter the texture
    // would be incomplete, and glCopyImageSubData refuses an incomplete texture.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, nullptr);
  }
  // Needs the creating context, or one of its share group, to be current; elsewhere the same
  // number could name another texture.
  ~ReadTexture() { glDeleteTextures(1, &name); }
  ReadTexture(const ReadTexture&) = delete;
  ReadTexture& operator=(const ReadTexture&) = delete;
  // Reads through a temporary framebuffer. glReadPixels returns after the earlier commands of this
  // context have taken effect, so a copy issued just before is in the result. A 320 x 240 texture
  // gives 307200 bytes.
  std::vector<std::uint8_t> pixels() const {
    GLuint fb = 0;
    glGenFramebuffers(1, &fb);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fb);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name, 0);
    std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
    // Without row padding the buffer size computed above is exact. An alignment of 8 left by other
    // code would pad rows of odd width and write past the end.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE,
                 out.data());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fb);
    return out;
  }
};

// The renderer's copy of a GPU frame, read back on the current (renderer's) context.
std::vector<std::uint8_t> renderer_copy(const GpuFrame& frame) {
  // Sized from the ring, so a frame of an earlier, larger ring gets a destination that fits it.
  ReadTexture dst(frame.ring->width, frame.ring->height);
  GlRingQueue queue;
  // A claim fails when the slot has been overwritten meanwhile. The empty result then fails the
  // callers' size check or all_pixels().
  if (!frame.ring->claim(queue, frame.seq, frame.slot, dst.name)) return {};
  return dst.pixels();
}

// Each test decides mode before it calls receive(), because start() passes its address on to the
// pipeline. ui has to outlive the frames a test reads back, since the copies are made on it.
struct GpuFramesPipeline : ::testing::Test {
  std::unique_ptr<HeadlessGlContext> ui;
  std::shared_ptr<GpuShare> share;
  GpuFramesMode mode;

  void SetUp() override {
    // Must come first: the factory lookups below search a registry that gst_init sets up.
    gst_init(nullptr, nullptr);
    TAVIMO_REQUIRE_COMPONENT(have_factory("glupload") && have_factory("x264enc") && have_factory("avdec_h264"),
                             "glupload, x264enc and avdec_h264");
    TAVIMO_REQUIRE_GL_CONTEXT(made);
    ui = std::move(*made);
    share = std::make_shared<GpuShare>(gl_share_of_current_context());
    // Puts the software decoder behind the name vah264dec, so tests can choose that name without
    // VA hardware.
    fakes::register_decoding_bin("vah264dec", "avdec_h264");
  }

  // Encoded on first use and then shared by the tests of this process. The payload type 96 has to
  // match the one given to start(). Twelve frames stay below the key frame interval of 30, so the
  // stream hangs on its first frame and no packet may be left out.
  static const std::vector<testing::RtpPacket>& packets() {
    static const auto recorded = testing::record_rtp(
        "videotestsrc num-buffers=12 pattern=smpte ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
        "x264enc tune=zerolatency key-int-max=30 speed-preset=ultrafast ! rtph264pay config-interval=-1 mtu=1200 "
        "pt=96 ! appsink name=out");
    return recorded;
  }

  // Every frame the pipeline stores, as it is stored.
  struct Seen {
    // Guards frames, which the pipeline's callback appends to while the test thread runs
    // receive().
    std::mutex mutex;
    std::vector<DecodedFrame> frames;
  };

  // slot_ref is a reference because the callback must exist before the pipeline, while the slot
  // comes out of the pipeline. The caller has to fill it before the first packet, or the callback
  // follows a null pointer.
  std::expected<VideoReceivePipeline, PipelineError> start(const DecoderChoice& decoder, Seen& seen,
                                                           std::shared_ptr<FrameSlot>& slot_ref,
                                                           const ReceiveElementProfile* profile = nullptr) {
    ReceiveHooks hooks;
    hooks.profile = profile ? profile : &linux_receive_profile();
    hooks.mode = &mode;
    hooks.gpu_share = share;
    return start_video_receive_pipeline(
        VideoCodec::H264, 96, decoder,
        [&seen, &slot_ref] {
          // The stored copy outlives the pipeline: tests read these frames after receive() has
          // dropped it.
          std::lock_guard lock(seen.mutex);
          if (auto f = slot_ref->latest()) seen.frames.push_back(*f);
        },
        LegClock(true), false, hooks);
  }

  // Runs the recorded stream through a pipeline and returns every stored frame.
  std::vector<DecodedFrame> receive(const DecoderChoice& decoder, const ReceiveElementProfile* profile = nullptr) {
    // Both are declared before the pipeline, whose callback refers to them, so they are destroyed
    // after it on each way out.
    Seen seen;
    std::shared_ptr<FrameSlot> slot;
    auto video = start(decoder, seen, slot, profile);
    EXPECT_TRUE(video) << video.error().text();
    if (!video) return {};
    slot = video->frame_slot;
    // A frame's packets at a time, with a breath between frames: the low-latency queue drops frames
    // that a loaded machine has not converted yet.
    const auto& all = packets();
    for (std::size_t i = 0; i < all.size(); ++i) {
      // Packets of one frame share an RTP timestamp, so a change marks the first packet of the
      // next frame. Twelve frames give eleven pauses, at least 110 ms in all.
      if (i > 0 && testing::rtp_timestamp(all[i]) != testing::rtp_timestamp(all[i - 1]))
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
      EXPECT_TRUE(testing::push_rtp(video->source, all[i]));
    }
    EXPECT_TRUE(wait_until([&] { return slot->decoded_frames() >= 2; }));
    // The stream's last frames, given a moment to drain.
    std::uint64_t last = 0;
    // Each round waits up to 2 s for the count to pass last. If it settles at 12, the round with
    // last = 12 times out and ends the loop, so a call costs at least those 2 s of silence.
    while (wait_until([&] { return slot->decoded_frames() > last; }, std::chrono::seconds{2}))
      last = slot->decoded_frames();
    // Drops the running pipeline before the list is read, so that it is complete and the
    // callback's references are no longer in use when they go out of scope.
    video.value() = VideoReceivePipeline();
    std::lock_guard lock(seen.mutex);
    return seen.frames;
  }
};

// Checks numbering and slots of the whole run, then one picture against a second run of the same
// packets decoded for the CPU.
TEST_F(GpuFramesPipeline, GpuFramesReachTheSlotInRingOrderAndShowTheCpuPicture) {
  select_gpu_frames_mode(share.get(), mode, std::nullopt);
  ASSERT_TRUE(mode.gpu_frames());
  core::log::Capture logs;
  auto gpu = receive({"vah264dec", true});
  ASSERT_GE(gpu.size(), 2u);
  for (std::size_t i = 0; i < gpu.size(); ++i) {
    ASSERT_TRUE(gpu[i].on_gpu()) << i;
    // Counting from 1 without a gap also shows that the callback saw each frame. Index 0 is frame
    // 1 in slot 1, index 2 is frame 3 in slot 0.
    EXPECT_EQ(gpu[i].gpu()->seq, i + 1);
    EXPECT_EQ(gpu[i].gpu()->slot, (i + 1) % 3);
  }
  EXPECT_EQ(gpu[0].gpu()->ring->share_context, ui->egl_context());
  EXPECT_EQ(logs.find("anel de texturas compartilhadas criado").size(), 1u);

  // The last frames of the two runs need not have the same number, since the bars stand still. The
  // noise patch of the smpte pattern does change, but the flatness test below leaves it out.
  auto cpu = receive({"avdec_h264", false});
  ASSERT_FALSE(cpu.empty());
  ASSERT_NE(cpu.back().cpu(), nullptr);
  const auto& want = *cpu.back().cpu();
  // Only the newest three frames are still in the ring, so the last one can be claimed; frame 1 is
  // gone once frame 4 is written.
  const auto got = renderer_copy(*gpu.back().gpu());
  ASSERT_EQ(got.size(), want.size());
  // The same picture (bar order, orientation, channels), converted from YUV by glcolorconvert on one
  // side and videoconvert on the other: their matrices differ by a few steps where the picture is flat.
  const std::uint32_t w = 320, h = 240;
  std::size_t compared = 0, off = 0;
  // Channel c of the CPU picture: red of pixel (3, 2) is at (2 * 320 + 3) * 4 = 2572.
  auto at = [&](std::uint32_t x, std::uint32_t y, int c) { return int{want[(std::size_t{y} * w + x) * 4 + c]}; };
  // The margin of two keeps the 5 x 5 neighbourhood inside the picture.
  for (std::uint32_t y = 2; y + 2 < h; ++y)
    for (std::uint32_t x = 2; x + 2 < w; ++x) {
      // Flat means that red, green and blue of the 25 pixels around stay within 2 of the centre.
      // Bar edges drop out, where the two converters may spread the subsampled colour differently.
      bool flat = true;
      for (int dy = -2; dy <= 2 && flat; ++dy)
        for (int dx = -2; dx <= 2 && flat; ++dx)
          for (int c = 0; c < 3 && flat; ++c) flat = std::abs(at(x + dx, y + dy, c) - at(x, y, c)) <= 2;
      if (!flat) continue;
      ++compared;
      // Alpha is compared too. The break makes a pixel count once however many channels differ,
      // and only the first three are printed.
      for (int c = 0; c < 4; ++c)
        if (std::abs(int{got[(std::size_t{y} * w + x) * 4 + c]} - at(x, y, c)) > 6) {
          if (off++ < 3)
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": gpu "
                          << int{got[(std::size_t{y} * w + x) * 4 + c]} << " cpu " << at(x, y, c);
          break;
        }
    }
  // Keeps the comparison from passing on nothing: more than 38400 of the 76800 pixels must have
  // been flat.
  EXPECT_GT(compared, std::size_t{w} * h / 2);
  EXPECT_EQ(off, 0u);
}

// The hooks carry the share and the decoder choice is the same in both rounds, so the mode alone
// has to keep frames on the CPU.
TEST_F(GpuFramesPipeline, WithoutGpuFramesEveryFrameIsACpuFrame) {
  GpuFramesMode& m = mode;
  for (bool switched_off : {true, false}) {
    SCOPED_TRACE(switched_off ? "TAVIMO_GPU_FRAMES=0" : "no context");
    select_gpu_frames_mode(switched_off ? share.get() : nullptr, m,
                           switched_off ? std::optional<std::string>("0") : std::nullopt);
    auto frames = receive({"vah264dec", true});
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames) EXPECT_FALSE(f.on_gpu());
  }
}

TEST_F(GpuFramesPipeline, MissingGlElementsGiveOneInfoAndCpuFrames) {
  select_gpu_frames_mode(share.get(), mode, std::nullopt);
  ReceiveElementProfile profile = linux_receive_profile();
  // Only the conversion names a missing element; the mode still says GPU, so the fall-back has to
  // happen while the pipeline is built.
  profile.gpu_convert = "glupload_absent ! glcolorconvert";
  core::log::Capture logs;
  for (int run = 0; run < 2; ++run) {
    auto frames = receive({"vah264dec", true}, &profile);
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames) EXPECT_FALSE(f.on_gpu());
  }
  // Two pipelines, one line: the second must not report it again. The field lists the absent
  // element alone, without glcolorconvert.
  auto lines = logs.find("elementos GL do GStreamer indisponíveis: quadros pela CPU");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].field("elements"), "glupload_absent");
}

// GL samples straight from a GL pipeline that shares with the renderer's context.
struct GlSamples {
  GstElement* pipeline = nullptr;
  GstElement* sink = nullptr;
  // The colour is packed as alpha, red, green, blue: 0xff2040c0 is red 0x20, green 0x40, blue
  // 0xc0, opaque.
  GlSamples(const GpuShare& share, std::uint32_t w, std::uint32_t h, std::uint32_t argb)
      : GlSamples(share, fmt::format("videotestsrc pattern=solid-color foreground-color={} ! "
                                     "video/x-raw,format=RGBA,width={},height={}",
                                     argb, w, h)) {}
  // `source` gives system-memory video.
  GlSamples(const GpuShare& share, const std::string& source) {
    // With sync=false the source runs as fast as it can, but a full appsink of two buffers blocks
    // it instead of dropping, so next() sees the samples without gaps.
    const std::string launch = source +
                               " ! glupload ! glcolorconvert ! "
                               "video/x-raw(memory:GLMemory),format=RGBA,texture-target=2D ! "
                               "appsink name=out sync=false max-buffers=2";
    GError* error = nullptr;
    pipeline = gst_parse_launch(launch.c_str(), &error);
    if (error) g_error_free(error);
    sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    // Has to precede the state change, because the GL elements settle on their context on the way
    // up from NULL.
    share_gl_contexts(pipeline, share);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  ~GlSamples() {
    // Stops the streaming threads first; an element must be back in NULL before its last reference
    // goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
  }
  GlSamples(const GlSamples&) = delete;
  GlSamples& operator=(const GlSamples&) = delete;
  // The next sample's frame through the ring; none when it stayed on the CPU. With `cpu`, also the
  // sample mapped on the CPU.
  std::optional<GpuFrame> next(GpuSourceState& state, std::uint32_t w = 0, std::uint32_t h = 0,
                               std::optional<CpuPixels>* cpu = nullptr) {
    // Blocks until a sample is there and returns null at the end of the stream.
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (!sample) return std::nullopt;
    // Borrowed from the sample, so it is not released here and must not be used after the sample
    // is.
    GstCaps* caps = gst_sample_get_caps(sample);
    GstStructure* s = gst_caps_get_structure(caps, 0);
    int width = 0, height = 0;
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);
    // A w or h of 0 means the size in the caps. Other values claim a size the sample does not
    // have, which is how the texture limit is tested.
    auto frame = gpu_frame_from_sample(state, gst_sample_get_buffer(sample), w ? w : static_cast<std::uint32_t>(width),
                                       h ? h : static_cast<std::uint32_t>(height), FramePixelFormat::Rgba8);
    if (cpu) {
      GstVideoInfo info;
      if (gst_video_info_from_caps(&info, caps)) *cpu = cpu_frame_pixels(gst_sample_get_buffer(sample), &info);
    }
    gst_sample_unref(sample);
    return frame;
  }
};

// The state a source keeps between samples: the current ring and whether it gave up. A test has to
// pass the same one to successive next() calls to see either take effect.
GpuSourceState gpu_state(const GpuShare& share) {
  GpuSourceState state;
  state.ui_adapter_luid = 0;
  state.share_context = share.egl_context;
  return state;
}

// Allows a rounding step of 1 per channel. No pixels count as a mismatch, so a failed
// renderer_copy() cannot pass.
bool all_pixels(const std::vector<std::uint8_t>& pixels, std::array<int, 4> rgba) {
  if (pixels.empty()) return false;
  for (std::size_t i = 0; i < pixels.size(); ++i)
    if (std::abs(int{pixels[i]} - rgba[i % 4]) > 1) return false;
  return true;
}

// The decoded stream's GL sample, once through the ring and the renderer's copy and once mapped on the CPU.
TEST_F(GpuFramesPipeline, GpuFramePictureEqualsTheCpuMappingOfTheSameSample) {
  // Both pictures come from one buffer after its conversion, so the tolerance is 1 here and not
  // the 6 needed between two converters.
  GpuSourceState state = gpu_state(*share);
  GlSamples decoded(*share,
                    "videotestsrc num-buffers=3 pattern=smpte ! video/x-raw,format=I420,width=320,height=240 ! "
                    "x264enc tune=zerolatency speed-preset=ultrafast ! h264parse ! avdec_h264");
  for (int i = 0; i < 3; ++i) {
    std::optional<CpuPixels> cpu;
    auto frame = decoded.next(state, 0, 0, &cpu);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(cpu && *cpu);
    // Read before the next sample is pulled, while the frame is still in its slot.
    const auto got = renderer_copy(*frame);
    ASSERT_EQ(got.size(), (*cpu)->size());
    std::size_t off = 0;
    for (std::size_t b = 0; b < got.size(); ++b) off += std::abs(int{got[b]} - int{(**cpu)[b]}) > 1;
    EXPECT_EQ(off, 0u) << "frame " << frame->seq;
  }
}

TEST_F(GpuFramesPipeline, SizeChangeMakesASecondRingWhileFramesOfTheFirstStayValid) {
  GpuSourceState state = gpu_state(*share);
  std::optional<GpuFrame> large;
  {
    // The block ends this pipeline before its frame is read, so the frame must not depend on its
    // producer.
    GlSamples big(*share, 1280, 720, 0xff2040c0);
    large = big.next(state);
  }
  ASSERT_TRUE(large);
  GlSamples small(*share, 640, 360, 0xffc04020);
  auto little = small.next(state);
  ASSERT_TRUE(little);
  // A new size starts a new ring, whose numbering begins at 1 again. From here on the state holds
  // the new ring, and the old one has to live through the large frame.
  EXPECT_NE(little->ring, large->ring);
  EXPECT_EQ(little->ring->width, 640u);
  EXPECT_EQ(little->seq, 1u);
  EXPECT_EQ(state.ring, little->ring);
  EXPECT_TRUE(all_pixels(renderer_copy(*large), {0x20, 0x40, 0xc0, 0xff}));
  EXPECT_TRUE(all_pixels(renderer_copy(*little), {0xc0, 0x40, 0x20, 0xff}));
}

TEST_F(GpuFramesPipeline, SystemMemorySampleIsACpuFrameWithoutGivingUp) {
  GpuSourceState state = gpu_state(*share);
  // Plain memory of the right size, 1024 bytes, but without a GL texture to copy from.
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 16 * 16 * 4, nullptr);
  EXPECT_FALSE(gpu_frame_from_sample(state, buffer, 16, 16, FramePixelFormat::Rgba8));
  gst_buffer_unref(buffer);
  // A sample of the wrong kind is passed over for this time only; the GL sample that follows must
  // still get a frame.
  EXPECT_FALSE(state.gave_up);
  GlSamples gl(*share, 64, 64, 0xff102030);
  EXPECT_TRUE(gl.next(state));
}

TEST_F(GpuFramesPipeline, RejectedRingGivesOneWarningThenCpuFrames) {
  GpuSourceState state = gpu_state(*share);
  GlSamples gl(*share, 64, 64, 0xff102030);
  auto first = gl.next(state);
  ASSERT_TRUE(first);
  // What the renderer does when it cannot open a ring. The next sample must notice it, warn and
  // give up; the one after is refused silently.
  first->ring->rejected = true;
  core::log::Capture logs;
  EXPECT_FALSE(gl.next(state));
  EXPECT_FALSE(gl.next(state));
  EXPECT_TRUE(state.gave_up);
  EXPECT_EQ(logs.find("quadros na GPU: a interface recusou o anel; quadros pela CPU daqui em diante").size(), 1u);
}

TEST_F(GpuFramesPipeline, SizeAboveTheTextureLimitGivesTheWarningAndCpuFrames) {
  GLint limit = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
  GpuSourceState state = gpu_state(*share);
  GlSamples gl(*share, 64, 64, 0xff102030);
  core::log::Capture logs;
  // Only the stated width is one above the limit; the sample itself stays 64 x 64.
  EXPECT_FALSE(gl.next(state, static_cast<std::uint32_t>(limit) + 1, 64));
  EXPECT_TRUE(state.gave_up);
  auto lines = logs.find("quadros na GPU indisponíveis; quadros pela CPU");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].field("err")->find("acima do limite"), std::string::npos);
  // Giving up lasts: this sample would fit, yet it gets no frame either.
  EXPECT_FALSE(gl.next(state));
}

}  // namespace
}  // namespace tavimo::decode
