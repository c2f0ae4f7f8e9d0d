#pragma once
// Three GL textures in the renderer's share group that decoded frames are copied into, and the two
// halves of their hand-over: the decoder copies frame n into slot n mod 3 ("ida" sync after it), the
// renderer claims a frame and copies it out ("volta" sync after it). Every wait is queued on the GPU
// (glWaitSync); no CPU thread waits on a sync. No GStreamer here: the renderer includes it.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/decode/common/frame_pixel_format.hpp"
#include "app/decode/common/gpu_frame.hpp"

namespace tavimo::decode {

// A GL sync object (GLsync); null: none.
using RingSync = void*;

// The GPU work of one side, queued on that side's context in call order. Nothing here blocks the CPU.
class RingQueue {
public:
  virtual ~RingQueue() = default;
  // The queue waits on the GPU until `sync` is signalled.
  virtual void wait(RingSync sync) = 0;
  // Copies width x height texels of level 0 from texture `from` to texture `to`; false on a GL error.
  virtual bool copy(unsigned from, unsigned to, std::uint32_t width, std::uint32_t height) = 0;
  // A sync signalled once everything queued so far is done; the queue is flushed so others can wait on it.
  virtual RingSync signal() = 0;
  virtual void release(RingSync sync) = 0;
};

// The queue of the GL context current on the calling thread.
class GlRingQueue final : public RingQueue {
public:
  void wait(RingSync sync) override;
  bool copy(unsigned from, unsigned to, std::uint32_t width, std::uint32_t height) override;
  RingSync signal() override;
  void release(RingSync sync) override;
  // The GL error of the last failed copy (0 when none failed).
  unsigned last_error = 0;
};

struct RingSlot {
  unsigned texture = 0;                   // GL texture name in the share group
  std::atomic<std::uint64_t> written{0};  // frame last copied in (0 = never)
  std::atomic<std::uint64_t> taken{0};    // frame the renderer last claimed (0 = never)
  // Guarded by the ring's mutex: the newest sync after a copy into the slot, and after a claim of it.
  RingSync ida = nullptr;
  RingSync volta = nullptr;
};

// Runs GL work on a context of the ring's share group and returns when it is done.
using RingContextRunner = std::function<void(const std::function<void()>&)>;

// Shared by the decoder's pipeline, every GpuFrame in flight and the renderer's import.
struct SharedTextureRing : std::enable_shared_from_this<SharedTextureRing> {
  static constexpr std::uint32_t kSlots = 3;

  std::array<RingSlot, kSlots> slots;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  FramePixelFormat format = FramePixelFormat::Rgba8;
  // The renderer's EGLContext the ring's context shares with; null when it shares with none.
  void* share_context = nullptr;
  std::uint64_t count = 0;          // the last frame copied in; decoder thread only
  std::atomic<bool> rejected{false};  // set by the renderer when it cannot use the ring
  // The claim and copy-in steps of both sides, with their syncs; held only while GL commands are queued.
  std::mutex mutex;
  // Deletes the textures and syncs when the last share goes; empty for rings without GL objects.
  std::function<void(SharedTextureRing&)> release_gl;

  SharedTextureRing() = default;
  SharedTextureRing(const SharedTextureRing&) = delete;
  SharedTextureRing& operator=(const SharedTextureRing&) = delete;
  ~SharedTextureRing();

  // Three textures of `format` on the current context; sizes above GL_MAX_TEXTURE_SIZE or a GL error
  // fail with the text. `runner` deletes them later (empty: on whatever context is current then).
  static std::expected<std::shared_ptr<SharedTextureRing>, std::string> create(std::uint32_t width,
                                                                                std::uint32_t height,
                                                                                FramePixelFormat format,
                                                                                void* share_context,
                                                                                RingContextRunner runner = {});

  // The decoder's step, on its context: frame count + 1 into slot (count + 1) mod 3, after the
  // renderer's copy of the frame it overwrites when that frame was claimed.
  std::expected<GpuFrame, std::string> copy_in(RingQueue& queue, unsigned source_texture);

  // The renderer's step, on its context: claims frame `seq` of `slot`; when the slot still holds it,
  // copies it into `destination` after its "ida" sync. Either way a fresh "volta" sync follows.
  // True when the copy was queued.
  bool claim(RingQueue& queue, std::uint64_t seq, std::uint32_t slot, unsigned destination);
};

// GL_RGBA8 or GL_RGBA16.
unsigned ring_internal_format(FramePixelFormat format);

}  // namespace tavimo::decode
