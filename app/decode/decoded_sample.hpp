#pragma once
// The video appsink's new-sample callback: the newest decoded picture into the stream's FrameSlot.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/decode/common/decoded_frame.hpp"
#include "app/decode/common/frame_slot.hpp"
#include "app/decode/common/latency_trace.hpp"
#include "core/clock.hpp"

typedef struct _GstBuffer GstBuffer;
typedef struct _GstAppSink GstAppSink;
typedef struct _GstVideoInfo GstVideoInfo;

namespace tavimo::decode {

// Tries to keep a sample on the GPU; none maps it on the CPU. Empty while GPU frames are off.
using GpuFrameSource =
    std::function<std::optional<GpuFrame>(GstBuffer* buffer, std::uint32_t width, std::uint32_t height,
                                          FramePixelFormat format)>;

struct SampleCallbackState {
  GpuFrameSource gpu;
  std::shared_ptr<FrameSlot> frame_slot;
  std::shared_ptr<ReceiverLatencyTrace> trace;
  std::function<void()> repaint;
  const core::Clock* clock = &core::system_clock();
};

enum class SampleFlow { Ok, Eos, Error };

SampleFlow on_decoded_sample(SampleCallbackState& state, GstAppSink* appsink);

// Plane 0 as tightly packed rows. Sizes come from the remote stream: zero sizes, a negative or short
// stride and a plane shorter than the rows need give none, never a read outside the buffer.
std::optional<CpuPixels> cpu_frame_pixels(GstBuffer* buffer, const GstVideoInfo* info);

// The plain size rule of cpu_frame_pixels: bytes plane 0 must hold, or none when the sizes cannot
// describe a picture (counted in 64 bits with overflow checks).
std::optional<std::uint64_t> plane_bytes_needed(std::uint32_t width, std::uint32_t height,
                                                std::uint32_t bytes_per_pixel, std::int64_t stride);

}  // namespace tavimo::decode
