#pragma once
// The renderer's half of GPU frames: opening a decoder's texture ring on the renderer's GL context
// and copying a frame's slot into the renderer's own texture. Both on the UI thread, with the
// renderer's context current. No GStreamer here.
//
//   auto import = open_ring(share, frame.ring);   // once per ring; on error mark the ring rejected
//   copy_gpu_frame(*import, share, frame, texture); // per presented frame; false keeps the old picture
#include <array>
#include <expected>
#include <memory>
#include <string>

#include "app/decode/common/gpu_frame.hpp"
#include "app/decode/gpu_share.hpp"
#include "app/decode/texture_ring.hpp"

namespace tavimo::decode {

struct RingImport {
  // The ring's texture names in slot order; names of the renderer's share group.
  std::array<unsigned, SharedTextureRing::kSlots> slot_textures{};
  // Its identity tells which frames belong to this import; it also holds the slots' syncs.
  std::shared_ptr<SharedTextureRing> ring;
};

// Fails with the reason when the renderer is not on OpenGL or the ring was made in a context that
// does not share with the renderer's.
std::expected<RingImport, std::string> open_ring(const GpuShare& share, std::shared_ptr<SharedTextureRing> ring);

// Claims the frame and, when its slot still holds it, queues on the current context: a wait for the
// slot's "ida" sync, the copy into `destination` (a texture of the ring's size and format), a fresh
// "volta" sync, a flush. True when the copy was queued; a GL error goes to the share's `on_error` and
// counts as not copied. Nothing waits on the CPU.
bool copy_gpu_frame(const RingImport& import, const GpuShare& share, const GpuFrame& frame, unsigned destination);

}  // namespace tavimo::decode
