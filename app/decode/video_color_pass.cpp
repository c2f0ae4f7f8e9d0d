/*
 * Draws a video texture through a shader that decodes its transfer curve to nits, brings it to
 * BT.2020, and outputs either linear BT.709 for HDR or tone-mapped sRGB. VideoColorPass holds the
 * GL objects that do not depend on the source, while a VideoColorBinding pairs one source texture
 * with its own uniform buffer. Parameters must be written to that buffer before the draw that uses
 * them. render_to does both steps into a texture; VideoColorCallback splits them between prepare
 * and paint and draws into the framebuffer already bound. The GL calls, destructors included, need
 * a current context that owns these objects.
 */
#include "app/decode/video_color_pass.hpp"

// Must come before the GL header, which declares the function prototypes only when this is
// defined.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <fmt/format.h>
#include <utility>

namespace tavimo::decode {
namespace {

// Used both when create wires up the program and when draw binds the buffer; the two must agree.
constexpr GLuint kParamsBinding = 1;
constexpr GLint kSourceUnit = 0;

// Makes one oversized triangle from the vertex index alone, with no vertex buffer. Indices 0, 1
// and 2 give uv (0,0), (2,0) and (0,2), hence positions (-1,1), (3,1) and (-1,-3), which cover the
// whole viewport. Across the visible part v_uv runs from 0 to 1, with y = 0 at the top of clip
// space.
constexpr const char* kVertexShader = R"(#version 330 core
out vec2 v_uv;

void main() {
  int i = gl_VertexID;
  vec2 uv = vec2(float((i << 1) & 2), float(i & 2));
  gl_Position = vec4(uv.x * 2.0 - 1.0, uv.y * -2.0 + 1.0, 0.0, 1.0);
  v_uv = uv;
}
)";

// With sampled = 1 the uv rectangle (two corners) is stretched over the viewport; otherwise each
// fragment reads the texel at its own framebuffer coordinates, with no scaling or flip. Transfer 1
// is PQ, 2 is HLG, and other values are sRGB with white at 203 nits. Mode 1 divides by 80, so 203
// nits comes out as 2.5375 and values outside 0 to 1 are kept; other modes tone map and encode
// sRGB. The Params block must match the C++ struct field by field.
constexpr const char* kFragmentShader = R"(#version 330 core
layout(std140) uniform Params {
  uint transfer;
  uint primaries;
  uint mode;
  float peak_nits;
  vec4 uv;
  uint sampled;
  uint pad0;
  uint pad1;
  uint pad2;
} params;

uniform sampler2D source;
in vec2 v_uv;
out vec4 frag_color;

const float PQ_M1 = 0.1593017578125;
const float PQ_M2 = 78.84375;
const float PQ_C1 = 0.8359375;
const float PQ_C2 = 18.8515625;
const float PQ_C3 = 18.6875;
const float HLG_A = 0.17883277;
const float HLG_B = 0.28466892;
const float HLG_C = 0.55991073;
const float KR = 0.2627;
const float KB = 0.0593;
const float KG = 1.0 - KR - KB;
const float SDR_WHITE_NITS = 203.0;
const float SCRGB_WHITE_NITS = 80.0;

// Rows of y = M x as columns, so that x * M is M x.
const mat3 BT709_TO_BT2020 = mat3(vec3(0.6274, 0.3293, 0.0433), vec3(0.0691, 0.9195, 0.0114),
                                  vec3(0.0164, 0.0880, 0.8956));
const mat3 BT2020_TO_BT709 = mat3(vec3(1.6605, -0.5876, -0.0728), vec3(-0.1246, 1.1329, -0.0083),
                                  vec3(-0.0182, -0.1006, 1.1187));

vec3 pq_eotf(vec3 v) {
  vec3 x = clamp(v, 0.0, 1.0);
  vec3 p = pow(x, vec3(1.0 / PQ_M2));
  vec3 num = max(p - PQ_C1, vec3(0.0));
  vec3 den = max(PQ_C2 - PQ_C3 * p, vec3(1e-6));
  return 10000.0 * pow(num / den, vec3(1.0 / PQ_M1));
}

float pq_eotf_1(float v) {
  float x = clamp(v, 0.0, 1.0);
  float p = pow(x, 1.0 / PQ_M2);
  float num = max(p - PQ_C1, 0.0);
  float den = max(PQ_C2 - PQ_C3 * p, 1e-6);
  return 10000.0 * pow(num / den, 1.0 / PQ_M1);
}

float pq_inverse_eotf_1(float nits) {
  float y = clamp(nits / 10000.0, 0.0, 1.0);
  float p = pow(y, PQ_M1);
  return pow((PQ_C1 + PQ_C2 * p) / (1.0 + PQ_C3 * p), PQ_M2);
}

vec3 hlg_inverse_oetf(vec3 v) {
  vec3 x = clamp(v, 0.0, 1.0);
  vec3 low = x * x / 3.0;
  vec3 high = (exp((x - HLG_C) / HLG_A) + HLG_B) / 12.0;
  return mix(high, low, lessThanEqual(x, vec3(0.5)));
}

vec3 hlg_to_nits(vec3 v, float lw) {
  vec3 s = hlg_inverse_oetf(v);
  float ys = max(KR * s.r + KG * s.g + KB * s.b, 1e-6);
  float gamma = 1.2 * pow(1.111, log2(lw / 1000.0));
  return lw * pow(ys, gamma - 1.0) * s;
}

vec3 srgb_eotf(vec3 v) {
  return mix(pow((v + 0.055) / 1.055, vec3(2.4)), v / 12.92, lessThanEqual(v, vec3(0.04045)));
}

vec3 srgb_oetf(vec3 l) {
  return mix(1.055 * pow(l, vec3(1.0 / 2.4)) - 0.055, l * 12.92, lessThanEqual(l, vec3(0.0031308)));
}

float bt2390_eetf(float nits, float source_peak, float target_peak) {
  if (source_peak <= target_peak) return clamp(nits, 0.0, target_peak);
  float lw = pq_inverse_eotf_1(source_peak);
  if (lw <= 0.0) return 0.0;
  float max_lum = pq_inverse_eotf_1(target_peak) / lw;
  float e1 = clamp(pq_inverse_eotf_1(nits) / lw, 0.0, 1.0);
  float ks = max(1.5 * max_lum - 0.5, 0.0);
  float e2 = e1;
  if (e1 >= ks) {
    float t = (e1 - ks) / max(1.0 - ks, 1e-6);
    float t2 = t * t;
    float t3 = t2 * t;
    e2 = (2.0 * t3 - 3.0 * t2 + 1.0) * ks + (t3 - 2.0 * t2 + t) * (1.0 - ks) + (-2.0 * t3 + 3.0 * t2) * max_lum;
  }
  return min(pq_eotf_1(clamp(e2, 0.0, max_lum) * lw), target_peak);
}

vec3 soft_clip(vec3 x) {
  vec3 r = max(x, vec3(0.0));
  float mx = max(r.r, max(r.g, r.b));
  if (mx <= 1.0) return r;
  float y = min(0.2126 * r.r + 0.7152 * r.g + 0.0722 * r.b, 1.0);
  float t = clamp((1.0 - y) / max(mx - y, 1e-6), 0.0, 1.0);
  return clamp(y + (r - y) * t, 0.0, 1.0);
}

vec3 tone_map_to_sdr(vec3 rgb, float source_peak) {
  float y = max(KR * rgb.r + KG * rgb.g + KB * rgb.b, 0.0);
  float mapped = bt2390_eetf(y, max(source_peak, SDR_WHITE_NITS), SDR_WHITE_NITS);
  float scale = y > 1e-6 ? mapped / y : 0.0;
  vec3 s = max(rgb, vec3(0.0)) * scale / SDR_WHITE_NITS;
  return soft_clip(s * BT2020_TO_BT709);
}

void main() {
  vec3 c;
  if (params.sampled == 1u) {
    vec2 p = params.uv.xy + (params.uv.zw - params.uv.xy) * v_uv;
    c = textureLod(source, p, 0.0).rgb;
  } else {
    c = texelFetch(source, ivec2(gl_FragCoord.xy), 0).rgb;
  }
  vec3 nits = srgb_eotf(c) * SDR_WHITE_NITS;
  if (params.transfer == 1u) {
    nits = pq_eotf(c);
  } else if (params.transfer == 2u) {
    nits = hlg_to_nits(c, params.peak_nits);
  }
  vec3 rgb2020 = nits;
  if (params.primaries == 0u) rgb2020 = nits * BT709_TO_BT2020;
  if (params.mode == 1u) {
    frag_color = vec4(rgb2020 * BT2020_TO_BT709 / SCRGB_WHITE_NITS, 1.0);
  } else {
    frag_color = vec4(srgb_oetf(tone_map_to_sdr(rgb2020, params.peak_nits)), 1.0);
  }
}
)";

// Returns the first pending error as text, or an empty string when there is none. It is also
// called just to discard earlier errors, so that they are not blamed on the work that follows.
std::string gl_error_text(const char* step) {
  GLenum first = glGetError();
  if (first == GL_NO_ERROR) return {};
  // GL can hold more than one error flag, and one left behind would be reported by the next check.
  while (glGetError() != GL_NO_ERROR) {
  }
  return fmt::format("{}: erro GL 0x{:04x}", step, first);
}

// On success the caller owns the shader and must delete it; on failure it is already deleted and
// the driver's log is in the error.
std::expected<GLuint, std::string> compile(GLenum kind, const char* source) {
  GLuint shader = glCreateShader(kind);
  if (shader == 0) return std::unexpected(std::string("glCreateShader"));
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[2048] = {};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    glDeleteShader(shader);
    return std::unexpected(fmt::format("shader video-color: {}", log));
  }
  return shader;
}

// Restores the framebuffer, program, vertex array and uniform binding a caller had.
struct SavedBindings {
  // The viewport is kept too, and only the draw framebuffer is recorded, as the read binding is
  // not touched.
  GLint framebuffer = 0, program = 0, vertex_array = 0, viewport[4] = {};
  SavedBindings() {
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertex_array);
    glGetIntegerv(GL_VIEWPORT, viewport);
  }
  ~SavedBindings() {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(framebuffer));
    glUseProgram(static_cast<GLuint>(program));
    glBindVertexArray(static_cast<GLuint>(vertex_array));
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  }
};

}  // namespace

Params params_from(const VideoColorInputs& inputs) {
  Params p;
  p.transfer = inputs.transfer;
  p.primaries = inputs.bt2020 ? 1 : 0;
  p.mode = inputs.hdr_output ? 1 : 0;
  p.peak_nits = inputs.peak_nits;
  // Without a rectangle the uv values are only a filler, because sampled = 0 makes the shader
  // fetch texels directly.
  p.uv = inputs.source_rect.value_or(std::array<float, 4>{0.0f, 0.0f, 1.0f, 1.0f});
  p.sampled = inputs.source_rect ? 1 : 0;
  return p;
}

// The mastering luminance counts steps of 0.0001 nits: 10000000 becomes 1000 nits. Missing
// metadata or a zero value falls back to 1000.
float stream_peak_nits(const protocol::ColorSpec& color) {
  if (color.mastering) {
    float nits = static_cast<float>(color.mastering->max_luminance) / 10000.0f;
    if (nits > 0.0f) return nits;
  }
  return 1000.0f;
}

VideoColorInputs video_color_inputs(const protocol::ColorSpec& color, bool hdr_output,
                                    std::optional<std::array<float, 4>> source_rect) {
  VideoColorInputs in;
  in.source_rect = source_rect;
  in.peak_nits = stream_peak_nits(color);
  in.bt2020 = color.primaries == protocol::ColorPrimaries::Bt2020;
  in.hdr_output = hdr_output;
  // These numbers are the ones the fragment shader compares against. A transfer other than PQ or
  // HLG becomes 0 and is decoded as sRGB.
  in.transfer = color.transfer == protocol::ColorTransfer::Pq    ? 1
                : color.transfer == protocol::ColorTransfer::Hlg ? 2
                                                                 : 0;
  return in;
}

std::expected<VideoColorPass, std::string> VideoColorPass::create() {
  gl_error_text("");  // errors of earlier work are not ours
  auto vs = compile(GL_VERTEX_SHADER, kVertexShader);
  if (!vs) return std::unexpected(vs.error());
  auto fs = compile(GL_FRAGMENT_SHADER, kFragmentShader);
  if (!fs) {
    glDeleteShader(*vs);
    return std::unexpected(fs.error());
  }
  // Owns each object from the moment it is stored, so the early returns below free whatever exists
  // by then through the destructor.
  VideoColorPass pass;
  pass.program_ = glCreateProgram();
  glAttachShader(pass.program_, *vs);
  glAttachShader(pass.program_, *fs);
  glLinkProgram(pass.program_);
  // GL only marks an attached shader for deletion, so the program keeps working and both go away
  // with it.
  glDeleteShader(*vs);
  glDeleteShader(*fs);
  GLint linked = GL_FALSE;
  glGetProgramiv(pass.program_, GL_LINK_STATUS, &linked);
  if (!linked) {
    char log[2048] = {};
    glGetProgramInfoLog(pass.program_, sizeof log, nullptr, log);
    return std::unexpected(fmt::format("programa video-color: {}", log));
  }
  GLuint block = glGetUniformBlockIndex(pass.program_, "Params");
  if (block == GL_INVALID_INDEX) return std::unexpected(std::string("programa video-color: sem o bloco Params"));
  GLint block_size = 0;
  glGetActiveUniformBlockiv(pass.program_, block, GL_UNIFORM_BLOCK_DATA_SIZE, &block_size);
  // In std140 the block is four scalars, a vec4 and four more scalars: 48 bytes. The check catches
  // a struct of another size, but not fields swapped within the same size.
  if (block_size != static_cast<GLint>(sizeof(Params)))
    return std::unexpected(fmt::format("programa video-color: bloco Params de {} bytes", block_size));
  glUniformBlockBinding(pass.program_, block, kParamsBinding);
  GLint previous = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
  // glUniform1i acts on the program in use, so this one is made current briefly and the caller's
  // is put back.
  glUseProgram(pass.program_);
  glUniform1i(glGetUniformLocation(pass.program_, "source"), kSourceUnit);
  glUseProgram(static_cast<GLuint>(previous));

  // While bound to a unit, a sampler object replaces the texture's own filter and wrap settings,
  // so the source is read the same way however it was set up.
  glGenSamplers(1, &pass.sampler_);
  glSamplerParameteri(pass.sampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(pass.sampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(pass.sampler_, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(pass.sampler_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // A mipmap filter makes GL require complete levels up to the texture's GL_TEXTURE_MAX_LEVEL,
  // even though the shader reads only level 0.
  glSamplerParameteri(pass.sampler_, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST);
  glSamplerParameterf(pass.sampler_, GL_TEXTURE_MIN_LOD, 0.0f);
  glSamplerParameterf(pass.sampler_, GL_TEXTURE_MAX_LOD, 32.0f);
  glSamplerParameteri(pass.sampler_, GL_TEXTURE_COMPARE_MODE, GL_NONE);
  // Has no attributes; the core profile still refuses to draw without a vertex array bound.
  glGenVertexArrays(1, &pass.vertex_array_);
  glGenFramebuffers(1, &pass.framebuffer_);
  if (auto e = gl_error_text("VideoColorPass"); !e.empty()) return std::unexpected(e);
  return pass;
}

// Zeroes the source's names, so its destructor does not delete objects that now belong here.
VideoColorPass::VideoColorPass(VideoColorPass&& other) noexcept
    : program_(std::exchange(other.program_, 0)),
      sampler_(std::exchange(other.sampler_, 0)),
      vertex_array_(std::exchange(other.vertex_array_, 0)),
      framebuffer_(std::exchange(other.framebuffer_, 0)) {}

VideoColorPass& VideoColorPass::operator=(VideoColorPass&& other) noexcept {
  // Without this test a self-move would delete the objects and then keep nothing.
  if (this != &other) {
    release();
    program_ = std::exchange(other.program_, 0);
    sampler_ = std::exchange(other.sampler_, 0);
    vertex_array_ = std::exchange(other.vertex_array_, 0);
    framebuffer_ = std::exchange(other.framebuffer_, 0);
  }
  return *this;
}

VideoColorPass::~VideoColorPass() { release(); }

// Ends with all names at zero, so calling it again, or on a moved-from pass, deletes nothing.
void VideoColorPass::release() {
  if (program_) glDeleteProgram(program_);
  if (sampler_) glDeleteSamplers(1, &sampler_);
  if (vertex_array_) glDeleteVertexArrays(1, &vertex_array_);
  if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
  program_ = sampler_ = vertex_array_ = framebuffer_ = 0;
}

VideoColorBinding::VideoColorBinding(VideoColorBinding&& other) noexcept
    : texture_(std::exchange(other.texture_, 0)), uniform_(std::exchange(other.uniform_, 0)) {}

VideoColorBinding& VideoColorBinding::operator=(VideoColorBinding&& other) noexcept {
  if (this != &other) {
    // Only the buffer is owned. The texture name is borrowed, so whoever made the texture must
    // keep it alive while the binding is drawn.
    if (uniform_) glDeleteBuffers(1, &uniform_);
    texture_ = std::exchange(other.texture_, 0);
    uniform_ = std::exchange(other.uniform_, 0);
  }
  return *this;
}

VideoColorBinding::~VideoColorBinding() {
  if (uniform_) glDeleteBuffers(1, &uniform_);
}

// Replaces the whole block. The buffer has no defined contents after bind_texture, so this has to
// run before the first draw.
void VideoColorBinding::write_params(const Params& params) const {
  glBindBuffer(GL_UNIFORM_BUFFER, uniform_);
  glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof params, &params);
  glBindBuffer(GL_UNIFORM_BUFFER, 0);
}

// Sets what the shader reads but neither the target nor the viewport, which are the caller's
// choice. Program, vertex array, active unit, texture and uniform buffer stay bound afterwards.
void VideoColorBinding::draw(const VideoColorPass& pass) const {
  glUseProgram(pass.program());
  glBindVertexArray(pass.vertex_array());
  glActiveTexture(GL_TEXTURE0 + kSourceUnit);
  glBindTexture(GL_TEXTURE_2D, texture_);
  glBindSampler(kSourceUnit, pass.sampler());
  glBindBufferBase(GL_UNIFORM_BUFFER, kParamsBinding, uniform_);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  // A sampler left on the unit would override the settings of textures that later code binds
  // there.
  glBindSampler(kSourceUnit, 0);
}

std::expected<VideoColorBinding, std::string> bind_texture(const VideoColorPass&, GlName source_texture) {
  gl_error_text("");
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_UNIFORM_BUFFER, buffer);
  glBufferData(GL_UNIFORM_BUFFER, sizeof(Params), nullptr, GL_DYNAMIC_DRAW);
  glBindBuffer(GL_UNIFORM_BUFFER, 0);
  // Takes the buffer before the error check, so the failing return also deletes it.
  VideoColorBinding binding(source_texture, buffer);
  if (auto e = gl_error_text("video-color-params"); !e.empty()) return std::unexpected(e);
  return binding;
}

std::expected<void, std::string> ensure_binding(std::optional<VideoColorBinding>& slot, const VideoColorPass& pass,
                                                GlName source_texture) {
  // A filled slot is kept without comparing textures, so moving to another source texture means
  // emptying the slot first.
  if (slot) return {};
  auto binding = bind_texture(pass, source_texture);
  if (!binding) return std::unexpected(binding.error());
  slot.emplace(std::move(*binding));
  return {};
}

// Fills the whole of target_texture, whose size is read from its level 0. The source and the
// target must be different textures, since GL does not define reading from a texture while drawing
// into it.
std::expected<void, std::string> render_to(const VideoColorPass& pass, GlName target_texture,
                                           const VideoColorBinding& binding, const VideoColorInputs& inputs) {
  gl_error_text("");
  binding.write_params(params_from(inputs));
  // Taken before the first change of framebuffer, and restored by the destructor on each return
  // below, including the one for an incomplete target.
  SavedBindings saved;
  GLint width = 0, height = 0;
  glBindTexture(GL_TEXTURE_2D, target_texture);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, pass.framebuffer());
  glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_texture, 0);
  GLenum status = glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    gl_error_text("");
    return std::unexpected(fmt::format("video-color: alvo incompleto (0x{:04x})", status));
  }
  glViewport(0, 0, width, height);
  // The shader encodes sRGB itself and writes every channel as it is.
  glDisable(GL_FRAMEBUFFER_SRGB);
  glDisable(GL_BLEND);
  // Scissor and colour mask affect glClear as well as the triangle, so both are set before the
  // clear.
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  binding.draw(pass);
  // Detaches the target, because a texture still attached to an unbound framebuffer keeps its
  // storage after its name is deleted.
  glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  if (auto e = gl_error_text("video-color"); !e.empty()) return std::unexpected(e);
  return {};
}

// Gives null when the store has no resources or no entry for this key, and then leaves `pass`
// untouched. The returned pointers refer to objects inside the store, so they must not outlive the
// entry.
const VideoColorBinding* VideoColorCallback::binding(CallbackStore& store, const VideoColorPass** pass) const {
  auto* resources = store.get<VideoColorResources>();
  if (!resources) return nullptr;
  auto it = resources->bindings.find(key_);
  if (it == resources->bindings.end()) return nullptr;
  if (pass) *pass = &resources->pass;
  return &it->second;
}

// Only uploads the parameters; without a binding it does nothing. paint draws with whatever was
// last written to the buffer.
void VideoColorCallback::prepare(CallbackStore& store, std::array<std::uint32_t, 2>) {
  if (const auto* b = binding(store, nullptr)) b->write_params(params_from(inputs_));
}

// Draws into the framebuffer and viewport that are already set. When the inputs have no source
// rectangle, the shader reads texels by framebuffer position, so the place on screen decides which
// part of the source appears.
void VideoColorCallback::paint(const PaintCallbackInfo&, CallbackStore& store) {
  const VideoColorPass* pass = nullptr;
  const auto* b = binding(store, &pass);
  if (!b) return;
  // The pass writes its colour as it is: no blending over what the UI drew.
  GLboolean blend = glIsEnabled(GL_BLEND);
  GLint program = 0, vertex_array = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertex_array);
  glDisable(GL_BLEND);
  b->draw(*pass);
  // Blending is turned back on only if it was on before, and the program and vertex array that
  // draw replaced are restored, so the drawing that follows finds them as they were.
  if (blend) glEnable(GL_BLEND);
  glUseProgram(static_cast<GLuint>(program));
  glBindVertexArray(static_cast<GLuint>(vertex_array));
}

}  // namespace tavimo::decode
