#pragma once
// The UI renderer on OpenGL 3.3 core: one program for the output format, growing vertex and index buffers,
// the 32-byte Locals block, managed and user textures with cached samplers, and the paint callbacks'
// store. It draws into the framebuffer bound when `render` runs, with the GL context current.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "app/decode/paint_callback.hpp"
#include "app/renderer/rules.hpp"
#include "app/ui/toolkit/painter.hpp"
#include "app/ui/toolkit/textures.hpp"

namespace tavimo::renderer {

using GlName = unsigned int;  // GLuint

// ImGui's vertex, byte for byte: position in points, texture coordinate, straight-alpha colour (r lowest).
struct Vertex {
  float pos[2];
  float uv[2];
  std::uint32_t color;
};
static_assert(sizeof(Vertex) == 20);

struct MeshJob {
  ui::TextureId texture;
  std::uint32_t list = 0;                  // index into PaintJobs::lists
  std::span<const std::uint16_t> indices;  // into that list's vertices, before vertex_offset
  std::uint32_t vertex_offset = 0;
};
struct CallbackJob {
  const ui::PaintCallbackCommand* command = nullptr;  // null: a payload that is not ours
};
struct PaintJob {
  ClipRect clip;  // points, origin top left
  std::variant<MeshJob, CallbackJob> primitive;
};
// One frame's draw lists: vertices per list, jobs in paint order. Spans stay valid for the frame.
struct PaintJobs {
  std::vector<std::span<const Vertex>> lists;
  std::vector<PaintJob> jobs;
};
// ImGui's draw data as paint jobs (clip rectangles relative to its display position).
PaintJobs paint_jobs_of(const ImDrawData* data);

struct TargetSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float pixels_per_point = 1.0f;
};

struct RendererSettings {
  bool dithering = true;
  bool predictable_texture_filtering = false;
};

class Renderer {
public:
  static std::expected<std::unique_ptr<Renderer>, std::string> create(TextureFormat output, RendererSettings settings,
                                                                      std::uint32_t max_texture_dimension);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Outside sizes are checked: too large or too few bytes is refused with a WARN, never uploaded.
  void update_texture(const ui::TextureAddition& addition);
  void update_texture(const ui::TexturePatch& patch);
  void free_texture(ui::TextureId id);
  // A texture the caller owns; ids count from 0 and are never reused.
  ui::TextureId register_user_texture(GlName texture, ui::TextureFilter filter);

  void update_buffers(const PaintJobs& jobs, TargetSize target);
  void render(const PaintJobs& jobs, TargetSize target);

  decode::CallbackStore& callback_store() { return callback_store_; }
  float sdr_white_scale = 1.0f;

  TextureFormat format() const { return format_; }
  FragmentEntry fragment_entry() const { return entry_; }
  std::uint32_t max_texture_dimension() const { return max_texture_dimension_; }
  std::uint64_t vertex_capacity() const { return vertex_.capacity; }
  std::uint64_t index_capacity() const { return index_.capacity; }
  bool has_texture(ui::TextureId id) const { return textures_.contains(id.bits()); }
  // The sampler object bound with a texture; 0 for an unknown id.
  GlName sampler_of(ui::TextureId id) const;
  GlName texture_of(ui::TextureId id) const;

private:
  struct Buffer {
    GlName name = 0;
    std::uint64_t capacity = 0;
  };
  struct Entry {
    GlName texture = 0;
    bool owned = false;  // managed: deleted with the entry
    GlName sampler = 0;
    std::optional<ui::TextureOptions> key;  // none for user textures
    std::uint32_t width = 0, height = 0;
    std::string name;
  };
  using SamplerKey = std::tuple<ui::TextureFilter, ui::TextureFilter, ui::TextureWrap, bool>;

  Renderer() = default;
  GlName sampler_for(const ui::TextureOptions& options);
  void bind_state(TargetSize target);
  void write_buffer(Buffer& buffer, unsigned target, std::uint64_t needed, bool vertices, std::uint64_t count,
                    const PaintJobs& jobs);

  TextureFormat format_ = TextureFormat::Rgba8Unorm;
  FragmentEntry entry_ = FragmentEntry::Gamma;
  RendererSettings settings_;
  std::uint32_t max_texture_dimension_ = 8192;
  GlName program_ = 0;
  GlName vertex_array_ = 0;
  GlName uniform_buffer_ = 0;
  Buffer vertex_;
  Buffer index_;
  std::vector<std::uint64_t> index_ranges_;   // byte offset per mesh job
  std::vector<std::int32_t> vertex_ranges_;   // first vertex per list
  Locals previous_locals_{};
  std::unordered_map<std::uint64_t, Entry> textures_;
  std::unordered_set<std::uint64_t> refused_;  // managed ids whose image was refused: their patches are too
  std::uint64_t next_user_id_ = 0;
  std::map<SamplerKey, GlName> samplers_;
  decode::CallbackStore callback_store_;
};

}  // namespace tavimo::renderer
