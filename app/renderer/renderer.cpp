/*
 * Draws Dear ImGui output with OpenGL, using one shader program and shared vertex, index and
 * uniform buffers. paint_jobs_of turns draw data into mesh and callback jobs that refer to ImGui's
 * own buffers. The caller applies texture changes, then update_buffers copies the jobs' geometry
 * into GL and records where lists and meshes begin. Afterwards render walks the jobs and looks
 * those positions up, so both calls need the same jobs in the same order. Textures are kept in a
 * map by id, and refused ids are remembered so their patches can be skipped.
 */
#include "app/renderer/renderer.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <fmt/format.h>
#include <imgui.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app/renderer/texts.hpp"
#include "core/log.hpp"

namespace tavimo::renderer {
namespace {

// The uniform buffer binding point that create() gives the Locals block and bind_state() attaches
// the buffer to; the two must agree.
constexpr GLuint kLocalsBinding = 0;
constexpr std::string_view kRenderBeforeUpdate = "You must call .update_buffers() before .render()";

// Source for both stages, split by VERTEX_STAGE; build_program adds the #version line and defines.
// Positions are in points from the top left: on a 400-point-wide screen x = 100 gives 2 * 100 /
// 400 - 1 = -0.5. The three pads bring the std140 block to 32 bytes and must stay matched by the
// C++ Locals. Predictable filtering blends four texels by hand, so results do not depend on the
// GPU's filter precision. Dithering shifts a colour by less than half of a 1/255 step.
constexpr const char* kUiShader = R"(
layout(std140) uniform Locals {
  vec2 screen_size;
  uint dithering;
  uint predictable_texture_filtering;
  float sdr_white_scale;
  uint pad0;
  uint pad1;
  uint pad2;
} locals;

#ifdef VERTEX_STAGE
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_tex_coord;
layout(location = 2) in vec4 a_color;
out vec2 v_tex_coord;
out vec4 v_color;

void main() {
  v_tex_coord = a_tex_coord;
  v_color = a_color;
  gl_Position = vec4(2.0 * a_pos.x / locals.screen_size.x - 1.0, 1.0 - 2.0 * a_pos.y / locals.screen_size.y,
                     0.0, 1.0);
}
#else
uniform sampler2D r_tex_color;
in vec2 v_tex_coord;
in vec4 v_color;
layout(location = 0) out vec4 frag_color;

vec4 sample_texture(vec2 uv) {
  if (locals.predictable_texture_filtering == 0u) return texture(r_tex_color, uv);
  ivec2 size = textureSize(r_tex_color, 0);
  vec2 p = uv * vec2(size) - 0.5;
  vec2 f = fract(p);
  ivec2 base = ivec2(floor(p));
  ivec2 hi = size - ivec2(1);
  vec4 t00 = texelFetch(r_tex_color, clamp(base, ivec2(0), hi), 0);
  vec4 t10 = texelFetch(r_tex_color, clamp(base + ivec2(1, 0), ivec2(0), hi), 0);
  vec4 t01 = texelFetch(r_tex_color, clamp(base + ivec2(0, 1), ivec2(0), hi), 0);
  vec4 t11 = texelFetch(r_tex_color, clamp(base + ivec2(1, 1), ivec2(0), hi), 0);
  return mix(mix(t00, t10, f.x), mix(t01, t11, f.x), f.y);
}

float interleaved_gradient_noise(vec2 n) {
  float f = 0.06711056 * n.x + 0.00583715 * n.y;
  return fract(52.9829189 * fract(f));
}

vec3 dither_interleaved(vec3 rgb, float levels) {
  float noise = interleaved_gradient_noise(gl_FragCoord.xy);
  noise = (noise - 0.5) * 0.95;
  return rgb + noise / (levels - 1.0);
}

vec3 linear_from_gamma_rgb(vec3 srgb) {
  vec3 lower = srgb / 12.92;
  vec3 higher = pow((srgb + 0.055) / 1.055, vec3(2.4));
  return mix(higher, lower, vec3(lessThan(srgb, vec3(0.04045))));
}

void main() {
  vec4 c = v_color * sample_texture(v_tex_coord);
#if defined(FS_SCRGB_FRAMEBUFFER)
  frag_color = vec4(linear_from_gamma_rgb(c.rgb) * locals.sdr_white_scale, c.a);
#else
  if (locals.dithering == 1u) c.rgb = dither_interleaved(c.rgb, 256.0);
#if defined(FS_LINEAR_FRAMEBUFFER)
  frag_color = vec4(linear_from_gamma_rgb(c.rgb), c.a);
#else
  frag_color = c;
#endif
#endif
}
#endif
)";

// For broken calling rules and failed buffer mapping, where drawing cannot go on; it never
// returns.
[[noreturn]] void fatal(const std::string& message) {
  core::log::error(message);
  std::abort();
}

// Returns the shader, which the caller must delete, or the GL log as the error with the shader
// already deleted.
std::expected<GLuint, std::string> compile(GLenum stage, const std::string& source) {
  GLuint shader = glCreateShader(stage);
  const char* text = source.c_str();
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[1024] = {};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    glDeleteShader(shader);
    return std::unexpected(std::string("UI shader: ") + log);
  }
  return shader;
}

// Compiles kUiShader twice and links the result. The entry's define selects how the fragment stage
// writes its colour. On each failure the shaders and program made so far are deleted before the
// error is returned.
std::expected<GLuint, std::string> build_program(FragmentEntry entry) {
  std::string head = "#version 330 core\n";
  auto vs = compile(GL_VERTEX_SHADER, head + "#define VERTEX_STAGE 1\n" + kUiShader);
  if (!vs) return std::unexpected(vs.error());
  auto fs = compile(GL_FRAGMENT_SHADER, head + "#define " + std::string(fragment_define(entry)) + " 1\n" + kUiShader);
  if (!fs) {
    glDeleteShader(*vs);
    return std::unexpected(fs.error());
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, *vs);
  glAttachShader(program, *fs);
  glLinkProgram(program);
  // After linking the shaders are no longer needed by name; GL keeps them until the program goes.
  glDeleteShader(*vs);
  glDeleteShader(*fs);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    char log[1024] = {};
    glGetProgramInfoLog(program, sizeof log, nullptr, log);
    glDeleteProgram(program);
    return std::unexpected(std::string("UI program: ") + log);
  }
  return program;
}

GLint gl_filter(ui::TextureFilter f) { return f == ui::TextureFilter::Nearest ? GL_NEAREST : GL_LINEAR; }
// Minification for mipmapped use: the filter applies within a level, and the nearest level is
// taken in both cases.
GLint gl_min_filter(ui::TextureFilter f) {
  return f == ui::TextureFilter::Nearest ? GL_NEAREST_MIPMAP_NEAREST : GL_LINEAR_MIPMAP_NEAREST;
}
GLint gl_wrap(ui::TextureWrap w) {
  switch (w) {
    case ui::TextureWrap::Repeat: return GL_REPEAT;
    case ui::TextureWrap::MirroredRepeat: return GL_MIRRORED_REPEAT;
    // Leaves the switch for the return below, which also covers a value outside the enum.
    case ui::TextureWrap::ClampToEdge: break;
  }
  return GL_CLAMP_TO_EDGE;
}

// A sampler object overrides the filter and wrap settings stored in the texture it is used with,
// so one texture's settings never need editing. The caller owns the name.
GLuint make_sampler(GLint mag, GLint min, GLint wrap_s, GLint wrap_t) {
  GLuint s = 0;
  glGenSamplers(1, &s);
  glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER, mag);
  glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, min);
  glSamplerParameteri(s, GL_TEXTURE_WRAP_S, wrap_s);
  glSamplerParameteri(s, GL_TEXTURE_WRAP_T, wrap_t);
  glSamplerParameteri(s, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  glSamplerParameterf(s, GL_TEXTURE_MIN_LOD, 0.0f);
  glSamplerParameterf(s, GL_TEXTURE_MAX_LOD, 32.0f);
  return s;
}

// Converts a box measured from the top left into GL's convention, where y is the distance of the
// lower edge from the bottom of the target.
decode::PixelRect gl_rect(const PixelBox& box, std::uint32_t target_height) {
  auto h = static_cast<std::int32_t>(box.height);
  return {static_cast<std::int32_t>(box.x), flipped_y(static_cast<std::int32_t>(box.y), h, target_height),
          static_cast<std::int32_t>(box.width), h};
}

}  // namespace

// Flattens the command lists into one job sequence in drawing order. Null data gives no jobs.
// Vertices and indices are referenced by pointer and length, so the draw data must stay alive and
// unchanged until update_buffers and render are done.
PaintJobs paint_jobs_of(const ImDrawData* data) {
  PaintJobs out;
  if (!data) return out;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    // The cast relies on Vertex having the same layout as ImDrawVert.
    out.lists.emplace_back(reinterpret_cast<const Vertex*>(list->VtxBuffer.Data),
                           static_cast<std::size_t>(list->VtxBuffer.Size));
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      // ImGui gives clip corners in its display space; subtracting DisplayPos makes them relative
      // to the target. With DisplayPos.x = 100, a left edge of 130 becomes 30.
      ClipRect clip{cmd.ClipRect.x - data->DisplayPos.x, cmd.ClipRect.y - data->DisplayPos.y,
                    cmd.ClipRect.z - data->DisplayPos.x, cmd.ClipRect.w - data->DisplayPos.y};
      // Tested before the element count, because a callback command carries no elements and would
      // be dropped as empty.
      if (cmd.UserCallback) {
        out.jobs.push_back({clip, CallbackJob{ui::paint_callback_of(cmd)}});
        continue;
      }
      if (cmd.ElemCount == 0) continue;
      MeshJob mesh;
      mesh.texture = ui::TextureId::from_imgui(cmd.GetTexID());
      mesh.list = static_cast<std::uint32_t>(l);
      mesh.indices = {list->IdxBuffer.Data + cmd.IdxOffset, cmd.ElemCount};
      // Indices count from this vertex of the list, not from the list's start, so write_buffer
      // needs it when copying them.
      mesh.vertex_offset = cmd.VtxOffset;
      out.jobs.push_back({clip, mesh});
    }
  }
  return out;
}

// Builds the program, buffers and vertex array for one output format. From the first line on the
// unique_ptr owns what has been made, so an early return lets the destructor clean up.
std::expected<std::unique_ptr<Renderer>, std::string> Renderer::create(TextureFormat output, RendererSettings settings,
                                                                       std::uint32_t max_texture_dimension) {
  std::unique_ptr<Renderer> r(new Renderer());
  r->format_ = output;
  r->settings_ = settings;
  r->max_texture_dimension_ = max_texture_dimension;
  auto choice = choose_fragment_entry(output);
  if (choice.warning) core::log::warn(*choice.warning);
  r->entry_ = choice.entry;
  auto program = build_program(choice.entry);
  if (!program) return std::unexpected(program.error());
  r->program_ = *program;
  // glUniform1i acts on the program in use. Texture unit 0 is the one bind_state activates.
  glUseProgram(r->program_);
  glUniform1i(glGetUniformLocation(r->program_, "r_tex_color"), 0);
  GLuint block = glGetUniformBlockIndex(r->program_, "Locals");
  if (block == GL_INVALID_INDEX) return std::unexpected(std::string("UI program: no Locals block"));
  glUniformBlockBinding(r->program_, block, kLocalsBinding);

  Locals initial;
  initial.dithering = settings.dithering ? 1 : 0;
  initial.predictable_texture_filtering = settings.predictable_texture_filtering ? 1 : 0;
  initial.sdr_white_scale = 1.0f;
  glGenBuffers(1, &r->uniform_buffer_);
  glBindBuffer(GL_UNIFORM_BUFFER, r->uniform_buffer_);
  glBufferData(GL_UNIFORM_BUFFER, sizeof(Locals), &initial, GL_DYNAMIC_DRAW);

  glGenVertexArrays(1, &r->vertex_array_);
  // Bound before the buffers because the vertex array records the index buffer binding, and
  // records the vertex buffer when the attribute pointers are set. Later growth keeps the buffer
  // names, so this setup stays valid.
  glBindVertexArray(r->vertex_array_);
  r->vertex_.capacity = kInitialVertexCapacity;
  r->index_.capacity = kInitialIndexCapacity;
  glGenBuffers(1, &r->vertex_.name);
  glBindBuffer(GL_ARRAY_BUFFER, r->vertex_.name);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(r->vertex_.capacity), nullptr, GL_STREAM_DRAW);
  glGenBuffers(1, &r->index_.name);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, r->index_.name);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(r->index_.capacity), nullptr, GL_STREAM_DRAW);
  glEnableVertexAttribArray(0);
  // Attribute offsets are in bytes: position takes 0 to 7, texture coordinates 8 to 15 and colour
  // 16 to 19. Colour is normalised, so a byte of 255 reaches the shader as 1.0.
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<const void*>(0));
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<const void*>(8));
  glEnableVertexAttribArray(2);
  glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex), reinterpret_cast<const void*>(16));
  // Unbound so that later index buffer bindings do not alter this vertex array.
  glBindVertexArray(0);
  r->index_ranges_.reserve(64);
  r->vertex_ranges_.reserve(64);
  return r;
}

// Entries with a key borrow their sampler from `samplers_`, while entries without one have their
// own. The samplers are therefore deleted in two loops, and no name is deleted twice. Textures not
// marked as owned are left to whoever supplied them.
Renderer::~Renderer() {
  for (auto& [id, e] : textures_)
    if (e.owned) glDeleteTextures(1, &e.texture);
  for (auto& [key, s] : samplers_) glDeleteSamplers(1, &s);
  for (auto& [id, e] : textures_)
    if (!e.key && e.sampler) glDeleteSamplers(1, &e.sampler);
  glDeleteBuffers(1, &vertex_.name);
  glDeleteBuffers(1, &index_.name);
  glDeleteBuffers(1, &uniform_buffer_);
  glDeleteVertexArrays(1, &vertex_array_);
  glDeleteProgram(program_);
}

// Returns a cached sampler for this combination of options, making it on first use. The cache owns
// it until the renderer is destroyed, so callers must not delete it.
GlName Renderer::sampler_for(const ui::TextureOptions& o) {
  SamplerKey key{o.magnification, o.minification, o.wrap, o.mipmaps};
  auto it = samplers_.find(key);
  if (it != samplers_.end()) return it->second;
  // Without mipmaps a plain filter is used, so lower levels are never consulted.
  GLint min = o.mipmaps ? gl_min_filter(o.minification) : gl_filter(o.minification);
  GLuint s = make_sampler(gl_filter(o.magnification), min, gl_wrap(o.wrap), gl_wrap(o.wrap));
  samplers_.emplace(key, s);
  return s;
}

// Creates the texture for an id, replacing an earlier one with the same id. A refused image also
// removes the earlier texture, so the id then has none, and the refusal is remembered.
void Renderer::update_texture(const ui::TextureAddition& a) {
  const auto& img = a.image;
  if (auto refusal = texture_refusal(img.width, img.height, img.pixels.size(), max_texture_dimension_)) {
    core::log::warn(texts::kTextureRefused, {{"name", a.name}, {"id", a.id.bits()}, {"err", *refusal}});
    // Has to precede the insert, since free_texture also clears the refused mark.
    free_texture(a.id);
    refused_.insert(a.id.bits());
    return;
  }
  free_texture(a.id);
  refused_.erase(a.id.bits());
  Entry e;
  e.owned = true;
  e.width = img.width;
  e.height = img.height;
  e.name = a.name;
  e.key = a.options;
  glGenTextures(1, &e.texture);
  glBindTexture(GL_TEXTURE_2D, e.texture);
  // Rows are tightly packed; both values are set because other GL code may have changed them.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(img.width), static_cast<GLsizei>(img.height), 0,
               GL_RGBA, GL_UNSIGNED_BYTE, img.pixels.data());
  // A single level is uploaded. The cap keeps the texture complete even when its sampler uses a
  // mipmapped filter.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  e.sampler = sampler_for(a.options);
  textures_[a.id.bits()] = std::move(e);
}

// Overwrites a rectangle of an existing toolkit texture. Patching an unknown id or a registered
// user texture aborts, while an unsuitable image or position is logged and the texture stays as it
// was.
void Renderer::update_texture(const ui::TexturePatch& p) {
  // Checked before the lookup: a refused id has no entry, and its patches would otherwise reach
  // the abort below.
  if (refused_.contains(p.id.bits())) {
    core::log::warn(texts::kTextureRefused, {{"id", p.id.bits()}, {"err", "patch of a refused texture"}});
    return;
  }
  auto it = textures_.find(p.id.bits());
  if (it == textures_.end()) fatal(std::string(texts::kPatchUnknown));
  Entry& e = it->second;
  // Entries without sampling options come from register_user_texture, and their contents are not
  // the toolkit's to change.
  if (!e.key) fatal(std::string(texts::kPatchUser));
  const auto& img = p.image;
  auto refusal = texture_refusal(img.width, img.height, img.pixels.size(), max_texture_dimension_);
  // The sum is made in 64 bits. In 32 bits an x of 4294967295 plus a width of 1 would wrap to 0
  // and pass the test.
  if (!refusal && (std::uint64_t{p.x} + img.width > e.width || std::uint64_t{p.y} + img.height > e.height))
    refusal = fmt::format("patch {} × {} at {}, {} lies outside {} × {}", img.width, img.height, p.x, p.y, e.width,
                          e.height);
  if (refusal) {
    core::log::warn(texts::kTextureRefused, {{"name", e.name}, {"id", p.id.bits()}, {"err", *refusal}});
    return;
  }
  // Patches carry no sampling options: the binding is kept.
  glBindTexture(GL_TEXTURE_2D, e.texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(p.x), static_cast<GLint>(p.y), static_cast<GLsizei>(img.width),
                  static_cast<GLsizei>(img.height), GL_RGBA, GL_UNSIGNED_BYTE, img.pixels.data());
}

// Forgets an id and its refused mark; an unknown id is ignored. Deletes the sampler when the entry
// has its own, as a cached one may serve other textures.
void Renderer::free_texture(ui::TextureId id) {
  refused_.erase(id.bits());
  auto it = textures_.find(id.bits());
  if (it == textures_.end()) return;
  if (it->second.owned) glDeleteTextures(1, &it->second.texture);
  if (!it->second.key && it->second.sampler) glDeleteSamplers(1, &it->second.sampler);
  textures_.erase(it);
}

// Gives a foreign GL texture an id for use in draw data. The entry has no key, so it gets its own
// sampler and refuses patches. The minification filter is a mipmapped one, so the texture must be
// complete: either a full set of levels or a lowered maximum level.
ui::TextureId Renderer::register_user_texture(GlName texture, ui::TextureFilter filter) {
  // Id 0 is the toolkit's "no texture": user ids start at 1.
  ui::TextureId id = ui::TextureId::user(++next_user_id_);
  Entry e;
  e.texture = texture;
  e.sampler = make_sampler(gl_filter(filter), gl_min_filter(filter), GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE);
  textures_[id.bits()] = std::move(e);
  return id;
}

GlName Renderer::sampler_of(ui::TextureId id) const {
  auto it = textures_.find(id.bits());
  return it == textures_.end() ? 0 : it->second.sampler;
}

GlName Renderer::texture_of(ui::TextureId id) const {
  auto it = textures_.find(id.bits());
  return it == textures_.end() ? 0 : it->second.texture;
}

// Fills one GL buffer from the jobs and notes the start positions for render. `needed` is in bytes
// and must not be zero, since GL refuses to map an empty range. `count` serves the error text
// alone.
void Renderer::write_buffer(Buffer& buffer, unsigned target, std::uint64_t needed, bool vertices, std::uint64_t count,
                            const PaintJobs& jobs) {
  // Buffers grow and never shrink. The old contents are lost, which is fine because the used range
  // is rewritten in full.
  if (needed > buffer.capacity) {
    buffer.capacity = grown_capacity(buffer.capacity, needed);
    glBindBuffer(target, buffer.name);
    glBufferData(target, static_cast<GLsizeiptr>(buffer.capacity), nullptr, GL_STREAM_DRAW);
  }
  glBindBuffer(target, buffer.name);
  // Invalidating lets the driver hand out fresh memory instead of waiting for draws that still
  // read the previous frame's data.
  void* mapped = glMapBufferRange(target, 0, static_cast<GLsizeiptr>(needed),
                                  GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT);
  if (!mapped)
    fatal(fmt::format(fmt::runtime(vertices ? texts::kVertexStaging : texts::kIndexStaging), count, needed, 0,
                      buffer.capacity));
  if (vertices) {
    auto* out = static_cast<Vertex*>(mapped);
    for (const auto& list : jobs.lists) {
      // Start of each list, counted in vertices: lists of 4 and 6 vertices give 0 and 4. render
      // passes it as the base vertex.
      vertex_ranges_.push_back(static_cast<std::int32_t>(out - static_cast<Vertex*>(mapped)));
      for (const Vertex& v : list) {
        *out = v;
        // bind_state's blending expects colours already multiplied by their alpha.
        out->color = premultiply_color(v.color);
        ++out;
      }
    }
  } else {
    auto* out = static_cast<std::uint32_t*>(mapped);
    std::uint64_t offset = 0;
    for (const auto& job : jobs.jobs) {
      const auto* mesh = std::get_if<MeshJob>(&job.primitive);
      // Callbacks get no range, so `index_ranges_` counts meshes, and render advances through it
      // in the same way.
      if (!mesh) continue;
      // Stored in bytes, as the draw call wants: after a mesh of 6 indices the next one starts at
      // 6 * 4 = 24.
      index_ranges_.push_back(offset * 4);
      // Takes the command's vertex offset into account here, because the draw call adds just the
      // start of the list.
      widen_indices(mesh->indices, mesh->vertex_offset, out + offset);
      offset += mesh->indices.size();
    }
  }
  glUnmapBuffer(target);
}

// Prepares one frame: uniforms, index and vertex data, then the callbacks' own preparation. It
// changes the ranges that render reads, so it must not overlap with a render.
void Renderer::update_buffers(const PaintJobs& jobs, TargetSize target) {
  Locals locals;
  // Size in points, the unit of the vertex positions: 800 pixels at 2 pixels per point are 400.
  locals.screen_size[0] = static_cast<float>(target.width) / target.pixels_per_point;
  locals.screen_size[1] = static_cast<float>(target.height) / target.pixels_per_point;
  locals.dithering = settings_.dithering ? 1 : 0;
  locals.predictable_texture_filtering = settings_.predictable_texture_filtering ? 1 : 0;
  locals.sdr_white_scale = sdr_white_scale;
  // The uniforms seldom change between frames, so the upload is skipped when they are equal.
  if (!(locals == previous_locals_)) {
    glBindBuffer(GL_UNIFORM_BUFFER, uniform_buffer_);
    glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof(Locals), &locals);
    previous_locals_ = locals;
  }

  std::uint64_t index_count = 0, vertex_count = 0;
  std::vector<decode::PaintCallback*> callbacks;
  for (const auto& job : jobs.jobs) {
    if (const auto* mesh = std::get_if<MeshJob>(&job.primitive)) {
      index_count += mesh->indices.size();
    } else if (const auto* cb = std::get_if<CallbackJob>(&job.primitive)) {
      if (cb->command && cb->command->callback) callbacks.push_back(cb->command->callback.get());
      else core::log::warn(texts::kUnknownCallback);
    }
  }
  for (const auto& list : jobs.lists) vertex_count += list.size();

  // The index buffer binding belongs to the bound vertex array; with none bound, write_buffer
  // cannot disturb one left over from other code.
  glBindVertexArray(0);
  // With nothing to write the call is skipped, as write_buffer cannot map zero bytes.
  if (index_count != 0) {
    index_ranges_.clear();
    write_buffer(index_, GL_ELEMENT_ARRAY_BUFFER, index_count * 4, false, index_count, jobs);
  }
  if (vertex_count != 0) {
    vertex_ranges_.clear();
    write_buffer(vertex_, GL_ARRAY_BUFFER, vertex_count * sizeof(Vertex), true, vertex_count, jobs);
  }
  std::array<std::uint32_t, 2> size{target.width, target.height};
  // The prepare calls all finish before the first finish_prepare, so a callback can rely on the
  // others having prepared. They run even for callbacks that render later skips as clipped.
  for (auto* cb : callbacks) cb->prepare(callback_store_, size);
  for (auto* cb : callbacks) cb->finish_prepare(callback_store_);
}

// Sets the GL state the UI needs from scratch, assuming nothing about what ran before, so it can
// be repeated after a callback.
void Renderer::bind_state(TargetSize target) {
  glViewport(0, 0, static_cast<GLsizei>(target.width), static_cast<GLsizei>(target.height));
  glUseProgram(program_);
  glBindVertexArray(vertex_array_);
  glBindBufferBase(GL_UNIFORM_BUFFER, kLocalsBinding, uniform_buffer_);
  glActiveTexture(GL_TEXTURE0);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  // Blending for premultiplied colours: source 0.5 with alpha 0.5 over 0.2 gives 0.5 + 0.2 * 0.5 =
  // 0.6. The alpha factors keep an opaque target opaque: 0.5 * (1 - 1) + 1 = 1.
  glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE_MINUS_DST_ALPHA, GL_ONE);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glEnable(GL_SCISSOR_TEST);
  // The linear entry writes linear colour and leaves encoding to GL. For other entries the
  // shader's values must be stored unchanged.
  if (entry_ == FragmentEntry::Linear) glEnable(GL_FRAMEBUFFER_SRGB);
  else glDisable(GL_FRAMEBUFFER_SRGB);
}

// Draws the jobs in order into the framebuffer bound by the caller. update_buffers must have run
// with these jobs first; if the recorded ranges are too few, it aborts.
void Renderer::render(const PaintJobs& jobs, TargetSize target) {
  const std::uint32_t w = target.width, h = target.height;
  bool rebind_needed = true;
  std::size_t mesh_index = 0;
  for (const auto& job : jobs.jobs) {
    if (rebind_needed) {
      bind_state(target);
      rebind_needed = false;
    }
    auto scissor = scissor_of(job.clip, target.pixels_per_point, w, h);
    if (const auto* mesh = std::get_if<MeshJob>(&job.primitive)) {
      if (mesh_index >= index_ranges_.size() || mesh->list >= vertex_ranges_.size())
        fatal(std::string(kRenderBeforeUpdate));
      // Advanced before any skip. If a clipped mesh did not use up its range, each later mesh
      // would be drawn with the indices of the one before it.
      std::uint64_t index_offset = index_ranges_[mesh_index++];
      if (!scissor) continue;
      auto gl = gl_rect(*scissor, h);
      glScissor(gl.x, gl.y, gl.width, gl.height);
      auto it = textures_.find(mesh->texture.bits());
      // An unknown or refused texture loses this mesh with a warning, and the rest of the frame is
      // still drawn.
      if (it == textures_.end()) {
        core::log::warn(fmt::format(fmt::runtime(texts::kMissingTexture), mesh->texture.bits()));
        continue;
      }
      glBindTexture(GL_TEXTURE_2D, it->second.texture);
      glBindSampler(0, it->second.sampler);
      // The index offset is in bytes into the shared index buffer; the last argument is added to
      // each index to reach this list's vertices.
      glDrawElementsBaseVertex(GL_TRIANGLES, static_cast<GLsizei>(mesh->indices.size()), GL_UNSIGNED_INT,
                               reinterpret_cast<const void*>(static_cast<std::uintptr_t>(index_offset)),
                               vertex_ranges_[mesh->list]);
      continue;
    }
    const auto& cb = std::get<CallbackJob>(job.primitive);
    if (!scissor || !cb.command || !cb.command->callback) continue;
    auto gl_clip = gl_rect(*scissor, h);
    glScissor(gl_clip.x, gl_clip.y, gl_clip.width, gl_clip.height);
    const auto& r = cb.command->rect;
    float ppp = target.pixels_per_point;
    // The edges are rounded, not the size, so neighbouring rectangles meet without a gap. At 1.5
    // pixels per point, 1 to 3 becomes 2 to 5, and a neighbour starting at 3 begins at 5.
    auto left = static_cast<std::int32_t>(std::round(r.min.x * ppp));
    auto top = static_cast<std::int32_t>(std::round(r.min.y * ppp));
    auto width = static_cast<std::int32_t>(std::round(r.max.x * ppp)) - left;
    auto height = static_cast<std::int32_t>(std::round(r.max.y * ppp)) - top;
    if (width <= 0 || height <= 0) continue;
    decode::PaintCallbackInfo info;
    // The viewport covers the callback's whole rectangle, even where it is clipped, so its picture
    // is cut off and not squeezed; the scissor box does the cutting.
    info.viewport = {left, flipped_y(top, height, h), width, height};
    info.clip = gl_clip;
    info.target_size = {w, h};
    glViewport(info.viewport.x, info.viewport.y, info.viewport.width, info.viewport.height);
    cb.command->callback->paint(info, callback_store_);
    // A callback may leave any GL state behind, so the next job, or the end of the loop, sets it
    // up again.
    rebind_needed = true;
  }
  // Reached when the last job drawn was a callback, so that the caller gets known state back.
  if (rebind_needed && !jobs.jobs.empty()) bind_state(target);
  // Scissoring stays enabled, so the box is opened to the whole target.
  glScissor(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
  // A sampler left bound would override the settings of textures that later code puts on this
  // unit.
  glBindSampler(0, 0);
  glBindVertexArray(0);
}

}  // namespace tavimo::renderer
