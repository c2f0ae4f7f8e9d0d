#pragma once
// Whether hardware-decoded frames may stay on the GPU, decided once per process before anything is
// received. Written with release ordering, read with acquire ordering.
#include <atomic>
#include <cstdint>

namespace tavimo::decode {

// The UI adapter is unknown / any adapter will do (headless viewer).
inline constexpr std::uint64_t kAnyAdapterLuid = ~std::uint64_t{0};

struct GpuFramesMode {
  std::atomic<bool> enabled{false};
  std::atomic<std::uint64_t> adapter_luid{0};
  std::atomic<bool> sixteen_bit_textures{true};

  bool gpu_frames() const { return enabled.load(std::memory_order_acquire); }
  std::uint64_t ui_luid() const { return adapter_luid.load(std::memory_order_acquire); }
  bool sixteen_bit() const { return sixteen_bit_textures.load(std::memory_order_acquire); }
};

// The process-wide values.
GpuFramesMode& gpu_frames_mode();

}  // namespace tavimo::decode
