/*
 * Connects the renderer to a decoder's texture ring. Opening it checks that both sides use one GL
 * context and notes the texture names. Each frame copy then goes through the ring's claim, which
 * does the waiting and fencing, while the queue object carries back any GL error.
 */
#include "app/decode/ring_import.hpp"

#include <fmt/format.h>

#include "app/decode/texts.hpp"
#include "core/log.hpp"

namespace tavimo::decode {

std::expected<RingImport, std::string> open_ring(const GpuShare& share, std::shared_ptr<SharedTextureRing> ring) {
  if (share.backend != GpuBackend::OpenGl) return std::unexpected(std::string(texts::kRingNotGl));
  // Two null contexts would compare equal, so the last test refuses them separately.
  if (!ring || ring->share_context != share.egl_context || !share.egl_context)
    return std::unexpected(fmt::format(fmt::runtime(texts::kRingOtherContext),
                                       fmt::ptr(ring ? ring->share_context : nullptr), fmt::ptr(share.egl_context)));
  RingImport import;
  for (std::uint32_t i = 0; i < SharedTextureRing::kSlots; ++i) import.slot_textures[i] = ring->slots[i].texture;
  import.ring = std::move(ring);
  return import;
}

bool copy_gpu_frame(const RingImport& import, const GpuShare& share, const GpuFrame& frame, unsigned destination) {
  if (frame.slot >= SharedTextureRing::kSlots || frame.slot >= import.slot_textures.size()) return false;
  // Without GL nothing is claimed, so the decoder never waits for this renderer.
  if (share.backend != GpuBackend::OpenGl || !import.ring || frame.ring != import.ring) return false;
  GlRingQueue queue;
  const bool copied = import.ring->claim(queue, frame.seq, frame.slot, destination);
  // A frame already overwritten also gives false, but leaves last_error at 0 and so is not
  // reported.
  if (queue.last_error != 0) {
    const std::string text = fmt::format(fmt::runtime(texts::kRingImportCopy), frame.slot, queue.last_error);
    if (share.on_error)
      share.on_error(text);
    else
      core::log::warn(text);
    return false;
  }
  return copied;
}

}  // namespace tavimo::decode
