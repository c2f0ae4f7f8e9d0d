#pragma once
// A decoded frame that stays on the GPU: one slot of the decoder's shared texture ring.
#include <cstdint>
#include <memory>

namespace tavimo::decode {

// Defined with the GPU frame path; frames only hold a share of it.
struct SharedTextureRing;

struct GpuFrame {
  std::shared_ptr<SharedTextureRing> ring;  // kept alive while the frame is in flight
  std::uint64_t seq = 0;                    // 1, 2, 3, ... within the ring
  std::uint32_t slot = 0;                   // seq mod 3
};

}  // namespace tavimo::decode
