#pragma once
// The video presenter: the newest decoded frame of a stream into a texture the UI draws, once per UI frame
// and stream. CPU frames are uploaded, GPU frames copied out of the decoder's ring, 16-bit frames run
// through the colour pass (or are bound for the HDR paint callback). UI thread only, renderer's GL
// context current.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "app/decode/common/frame_pixel_format.hpp"
#include "app/decode/ring_import.hpp"
#include "app/decode/video_color_pass.hpp"
#include "app/ui/toolkit/textures.hpp"
#include "core/clock.hpp"

namespace tavimo::decode {
class FrameSlot;
class ReceiverLatencyTrace;
}  // namespace tavimo::decode
namespace tavimo::renderer {
struct GpuContext;
}

namespace tavimo::app {

// Stream keys of the local previews: the own transmission and the transmit dialog's camera.
inline constexpr std::uint64_t kLocalPreviewKey = 18446744073709551615ull;
inline constexpr std::uint64_t kCameraPreviewKey = 18446744073709551614ull;
// The key of the transmit dialog's camera preview: its own pipeline's slot has a texture of its own; the
// transmission's slot is the local preview's, so both show it through one texture.
constexpr std::uint64_t camera_preview_key(bool transmission_slot) {
  return transmission_slot ? kLocalPreviewKey : kCameraPreviewKey;
}

// A GL texture name that is deleted with its owner (on the context current then).
class OwnedGlTexture {
public:
  OwnedGlTexture() = default;
  explicit OwnedGlTexture(unsigned name) : name_(name) {}
  OwnedGlTexture(OwnedGlTexture&& other) noexcept : name_(std::exchange(other.name_, 0)) {}
  OwnedGlTexture& operator=(OwnedGlTexture&& other) noexcept;
  ~OwnedGlTexture();
  unsigned name() const { return name_; }
  explicit operator bool() const { return name_ != 0; }

private:
  unsigned name_ = 0;
};

struct StreamTexture {
  ui::TextureId texture_id;                           // the display texture in the renderer
  std::optional<decode::RingImport> import;           // the decoder's ring, once a GPU frame came
  OwnedGlTexture display_texture;                     // GL_RGBA8, "stream-<key>"
  OwnedGlTexture source16;                            // GL_RGBA16 for 16-bit frames, "stream-<key>-16"
  std::optional<decode::VideoColorBinding> sdr_binding;  // source16 for the SDR pass
  std::uint64_t last_count = 0;                       // the slot's counter of the frame last presented
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  decode::FramePixelFormat format = decode::FramePixelFormat::Rgba8;
  bool hdr_bound = false;  // the renderer's VideoColorResources hold a binding of source16
};

// The App's textures of watched streams and previews, by stream key.
struct StreamTextures {
  std::unordered_map<std::uint64_t, StreamTexture> entries;
  // Refused frame sizes already warned about: (stream, width, height).
  std::set<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>> refused_sizes;
  // Where finished "frame_rx" records go (the telemetry log; tests capture them).
  std::function<void(std::string_view json)> record_frame_rx;
  // Times the presenter locked a frame slot and texel uploads it issued (glTexSubImage2D).
  std::uint64_t slot_reads = 0;
  std::uint64_t texel_uploads = 0;
};

// The presenter's step list; `gpu` null: no GPU renderer, none. The result is the texture to paint.
std::optional<ui::TextureId> present_stream_frame(const renderer::GpuContext* gpu, StreamTextures& textures,
                                                  std::optional<decode::VideoColorPass>& sdr_video_pass,
                                                  const core::Clock& clock, std::uint64_t key,
                                                  const decode::FrameSlot& slot, decode::ReceiverLatencyTrace* trace,
                                                  const decode::VideoColorInputs& inputs);

// Frees the stream's texture and its colour binding; a missing entry is a no-op.
void release_stream_texture(const renderer::GpuContext* gpu, StreamTextures& textures, std::uint64_t key);

}  // namespace tavimo::app
