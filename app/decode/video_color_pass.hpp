#pragma once
// The "video-color" pass on OpenGL 3.3 core: 16-bit PQ, HLG or gamma codes of a video texture to SDR sRGB
// (mode 0, BT.2390 tone mapping) or to linear scRGB (mode 1, 1.0 = 80 nits). It draws with the GL context
// that is current on the calling thread and makes none itself.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "app/decode/paint_callback.hpp"
#include "protocol/color.hpp"

namespace tavimo::decode {

using GlName = unsigned int;  // GLuint

// The shader's std140 uniform block, byte for byte.
struct Params {
  std::uint32_t transfer = 0;   // 0 gamma (1.0 = 203 nits), 1 PQ, 2 HLG
  std::uint32_t primaries = 0;  // 0 BT.709, 1 BT.2020
  std::uint32_t mode = 0;       // 0 SDR, 1 scRGB
  float peak_nits = 1000.0f;
  std::array<float, 4> uv{0.0f, 0.0f, 1.0f, 1.0f};  // x0, y0, x1, y1
  std::uint32_t sampled = 0;  // 1: sample through uv; 0: the texel at the fragment's pixel
  std::uint32_t pad0 = 0;
  std::uint32_t pad1 = 0;
  std::uint32_t pad2 = 0;
};
static_assert(sizeof(Params) == 48);

struct VideoColorInputs {
  std::optional<std::array<float, 4>> source_rect;  // normalised x0, y0, x1, y1
  float peak_nits = 1000.0f;
  bool bt2020 = false;
  bool hdr_output = false;
  std::uint8_t transfer = 0;  // 0 gamma, 1 PQ, 2 HLG
};

Params params_from(const VideoColorInputs& inputs);

// The mastering display's maximum luminance in nits when known and above 0, else 1000.
float stream_peak_nits(const protocol::ColorSpec& color);
// The inputs of a stream's colour description (transfer PQ 1, HLG 2, else 0; BT.2020 primaries).
VideoColorInputs video_color_inputs(const protocol::ColorSpec& color, bool hdr_output,
                                    std::optional<std::array<float, 4>> source_rect = std::nullopt);

// Program, sampler (clamp to edge, linear, nearest mips), the empty vertex array and a framebuffer for render_to.
class VideoColorPass {
public:
  static std::expected<VideoColorPass, std::string> create();
  VideoColorPass(VideoColorPass&& other) noexcept;
  VideoColorPass& operator=(VideoColorPass&& other) noexcept;
  ~VideoColorPass();

  GlName program() const { return program_; }
  GlName sampler() const { return sampler_; }
  GlName vertex_array() const { return vertex_array_; }
  GlName framebuffer() const { return framebuffer_; }

private:
  VideoColorPass() = default;
  void release();
  GlName program_ = 0;
  GlName sampler_ = 0;
  GlName vertex_array_ = 0;
  GlName framebuffer_ = 0;
};

// One source texture with its own 48-byte uniform buffer; the texture is not owned.
class VideoColorBinding {
public:
  VideoColorBinding(VideoColorBinding&& other) noexcept;
  VideoColorBinding& operator=(VideoColorBinding&& other) noexcept;
  ~VideoColorBinding();

  GlName texture() const { return texture_; }
  GlName uniform() const { return uniform_; }
  void write_params(const Params& params) const;
  // Program, vertex array, texture, sampler and uniform bound; three vertices drawn.
  void draw(const VideoColorPass& pass) const;

private:
  friend std::expected<VideoColorBinding, std::string> bind_texture(const VideoColorPass&, GlName);
  VideoColorBinding(GlName texture, GlName uniform) : texture_(texture), uniform_(uniform) {}
  GlName texture_ = 0;
  GlName uniform_ = 0;
};

std::expected<VideoColorBinding, std::string> bind_texture(const VideoColorPass& pass, GlName source_texture);
// Fills an empty slot with a binding of the texture; a filled slot is left as it is.
std::expected<void, std::string> ensure_binding(std::optional<VideoColorBinding>& slot, const VideoColorPass& pass,
                                                GlName source_texture);

// Renders the binding's source into level 0 of the target texture, cleared to (0, 0, 0, 1) first. With
// `sampled` 0 the target must have the source's size (texels are addressed by pixel position; rows keep
// their order). GL errors come back as the error text.
std::expected<void, std::string> render_to(const VideoColorPass& pass, GlName target_texture,
                                           const VideoColorBinding& binding, const VideoColorInputs& inputs);

// What the renderer keeps in its callback store for HDR windows: the pass for its surface, and a binding
// per stream key.
struct VideoColorResources {
  VideoColorPass pass;
  std::map<std::uint64_t, VideoColorBinding> bindings;
};

// Draws a stream's 16-bit texture straight onto the renderer's target, inside the viewport it set.
class VideoColorCallback final : public PaintCallback {
public:
  VideoColorCallback(std::uint64_t key, VideoColorInputs inputs) : key_(key), inputs_(inputs) {}
  void prepare(CallbackStore& store, std::array<std::uint32_t, 2> target_size) override;
  void paint(const PaintCallbackInfo& info, CallbackStore& store) override;

private:
  const VideoColorBinding* binding(CallbackStore& store, const VideoColorPass** pass) const;
  std::uint64_t key_;
  VideoColorInputs inputs_;
};

}  // namespace tavimo::decode
