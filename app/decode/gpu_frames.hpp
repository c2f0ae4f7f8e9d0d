#pragma once
// GPU frames: whether decoded frames may stay in GL textures (decided once per process), and the
// decoder side of a pipeline on the GPU row, which copies each GL sample into the shared texture ring.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/decode/common/frame_pixel_format.hpp"
#include "app/decode/common/gpu_frame.hpp"
#include "app/decode/common/gpu_frames_mode.hpp"
#include "app/decode/gpu_share.hpp"
#include "app/decode/receive_element_profile.hpp"

typedef struct _GstBuffer GstBuffer;
typedef struct _GstElement GstElement;

namespace tavimo::decode {

// Sets `mode` from the renderer's context (none: no GPU renderer) and `tavimo_gpu_frames`, the value
// of TAVIMO_GPU_FRAMES ("0" turns GPU frames off), and logs the decision. The adapter LUID is 0: a GL
// context has none.
void select_gpu_frames_mode(const GpuShare* share, GpuFramesMode& mode,
                            const std::optional<std::string>& tavimo_gpu_frames);
// With the process's mode and environment.
void select_gpu_frames_mode(const GpuShare* share);

// The headless viewer's switch: TAVIMO_GPU_FRAMES exactly "1" turns the decoder side on for any
// adapter and logs it; true when it did.
bool set_headless_gpu_frames(GpuFramesMode& mode, const std::optional<std::string>& tavimo_gpu_frames);

// The decoder side of one pipeline on the GPU row; touched only on its streaming thread.
struct GpuSourceState {
  std::optional<std::uint64_t> ui_adapter_luid;  // present: GPU frames wanted
  std::shared_ptr<SharedTextureRing> ring;
  bool gave_up = false;  // CPU frames for the rest of the pipeline's life
  void* share_context = nullptr;  // the renderer's EGLContext GStreamer shares with; null headless
};

// Copies a GL sample into the ring; none maps the sample on the CPU.
std::optional<GpuFrame> gpu_frame_from_sample(GpuSourceState& state, GstBuffer* buffer, std::uint32_t width,
                                              std::uint32_t height, FramePixelFormat format);

// Whether the elements of the profile's GPU row exist; the first miss of a row logs one INFO.
bool gpu_row_available(const ReceiveElementProfile& profile);

// Hands the renderer's EGL display and context to the pipeline's GL elements, so the context GStreamer
// makes shares with the renderer's. Before the pipeline starts.
void share_gl_contexts(GstElement* pipeline, const GpuShare& share);

}  // namespace tavimo::decode
