// The video presenter on EGL without a window: a 1920 x 1080 Rgba8 CPU frame with a new count each
// iteration, glFinish after each, in ms per frame. The limit, measured in the same run: glTexSubImage2D of
// the same bytes into a texture of that size, glFinish after each. Goal: within 10 % of the limit.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "app/decode/common/frame_slot.hpp"
#include "app/decode/gl_context.hpp"
#include "app/renderer/painter.hpp"
#include "app/ui/video_presenter.hpp"
#include "core/clock.hpp"

namespace {

// These are 32-bit, so the buffer size below widens the first factor to size_t before multiplying.
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
// Runs before the clock starts in each measurement, so first-use costs stay out of the mean.
constexpr int kWarmup = 10;
constexpr int kFrames = 500;

using Seconds = std::chrono::duration<double>;

// Builds one tightly packed frame of 1920 * 1080 * 4 = 8,294,400 bytes; both measurements take it
// as input, so they work on equal data.
tavimo::decode::DecodedFrame test_frame() {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{kWidth} * kHeight * 4);
  // The cast keeps the value modulo 256, and the shifted term moves the pattern on by one every
  // 4096 bytes: byte 0 is 0 and byte 4096 is 1.
  for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  tavimo::decode::DecodedFrame frame;
  frame.pixels = std::shared_ptr<const std::vector<std::uint8_t>>(std::move(bytes));
  frame.width = kWidth;
  frame.height = kHeight;
  return frame;
}

// Starts with empty textures and a new slot on each call, which is why the warm-up is repeated per
// call. The release at the end has to use the same id, 5, as the present call.
double presenter_ms(const tavimo::renderer::GpuContext& gpu, const tavimo::decode::DecodedFrame& frame) {
  tavimo::app::StreamTextures textures;
  std::optional<tavimo::decode::VideoColorPass> sdr_pass;
  tavimo::decode::FrameSlot slot;
  const auto& clock = tavimo::core::system_clock();
  auto step = [&] {
    // Storing again before each present gives the presenter a newly stored frame every time, not
    // one it was already handed.
    slot.store(frame, clock.now());
    (void)tavimo::app::present_stream_frame(&gpu, textures, sdr_pass, clock, 5, slot, nullptr, {});
    // Waits until the GL work is complete; without it the loop would mostly time the queueing of
    // commands.
    glFinish();
  };
  for (int i = 0; i < kWarmup; ++i) step();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) step();
  const double s = Seconds(std::chrono::steady_clock::now() - start).count();
  tavimo::app::release_stream_texture(&gpu, textures, 5);
  return s * 1000.0 / kFrames;
}

// Needs a current GL context. Storage is allocated once, before the loop, so the timed part is
// only the transfer into the texture that stays bound.
double upload_ms(const tavimo::decode::DecodedFrame& frame) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  // Limits the texture to level 0, the only level given storage, so it counts as complete without
  // mipmaps.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  const auto* bytes = frame.cpu()->data();
  auto step = [&] {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, bytes);
    glFinish();
  };
  for (int i = 0; i < kWarmup; ++i) step();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) step();
  const double s = Seconds(std::chrono::steady_clock::now() - start).count();
  glDeleteTextures(1, &texture);
  // Total seconds become milliseconds per frame: 2 s over 500 frames gives 4 ms.
  return s * 1000.0 / kFrames;
}

}  // namespace

int main() {
  // Declared before the painter, so it is destroyed after it and the context outlives the painter.
  auto gl = tavimo::decode::HeadlessGlContext::create();
  if (!gl) {
    std::fprintf(stderr, "video presenter: no GL context: %s\n", gl.error().c_str());
    return 1;
  }
  tavimo::renderer::Painter painter(tavimo::renderer::RendererConfig{}, tavimo::core::system_clock());
  auto surface = painter.set_surface([]() -> std::expected<std::unique_ptr<tavimo::renderer::Surface>, std::string> {
    return std::make_unique<tavimo::renderer::FboSurface>(
        std::vector{tavimo::renderer::TextureFormat::Rgba8Unorm}, std::array<std::uint32_t, 2>{64, 64});
  });
  auto gpu = painter.gpu_context();
  if (!surface || !gpu) {
    std::fprintf(stderr, "video presenter: no painter: %s\n", surface ? "no GPU context" : surface.error().c_str());
    return 1;
  }
  const auto frame = test_frame();
  // Alternating, so a warming machine does not favour one side.
  double presented = 0, limit = 0;
  // Each round adds half its result, so the sums are means: 2.0 and 2.4 ms give 1.0 + 1.2 = 2.2
  // ms.
  for (int round = 0; round < 2; ++round) {
    limit += upload_ms(frame) / 2;
    presented += presenter_ms(*gpu, frame) / 2;
  }
  std::printf("video presenter on %s\n", (*gl)->renderer().c_str());
  std::printf("present_stream_frame 1920x1080 Rgba8: %.3f ms per frame\n", presented);
  std::printf("glTexSubImage2D 1920x1080 RGBA8 (limit): %.3f ms per frame\n", limit);
  std::printf("ratio: %.3f (goal: at most 1.10)\n", presented / limit);
  return 0;
}
