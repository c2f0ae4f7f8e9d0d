/*
 * Turns the UI toolkit's draw data into a finished frame on an OpenGL surface, and can read a
 * frame back as a screenshot. Painter::set_surface runs the factory, builds the GPU context on
 * first use and configures the surface. A paint call then uploads texture changes and buffers
 * under the exclusive lock, acquires a framebuffer, draws under the shared lock, frees removed
 * textures and presents. A requested capture is drawn into a texture, read into a buffer behind a
 * fence and blitted to the surface; drain_screenshots collects it later. A GL context must be
 * current for this work, destructors included.
 */
#include "app/renderer/painter.hpp"

// Must come before glcorearb.h, which otherwise declares the function pointer types but not the
// gl* functions called below.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <fmt/format.h>
// Keeps glfw3.h from pulling in its own GL header on top of glcorearb.h.
#define GLFW_INCLUDE_NONE 1
#include <GLFW/glfw3.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "app/renderer/texts.hpp"
#include "app/ui/toolkit/window.hpp"
#include "core/log.hpp"

namespace tavimo::renderer {
namespace {

// One triangle over the whole target; each fragment takes the source texel at its own pixel.
constexpr const char* kCopyVertex = R"(#version 330 core
void main() {
  vec2 p = vec2(gl_VertexID == 2 ? 3.0 : -1.0, gl_VertexID == 0 ? -3.0 : 1.0);
  gl_Position = vec4(p, 0.0, 1.0);
}
)";
// Has no #version line because GLSL wants that first, ahead of the optional ENCODE_SRGB define;
// CopyProgram puts both in front. The encoding is the piecewise sRGB curve: below 0.0031308 it is
// linear, and at the joint 0.0031308 * 12.92 gives about 0.04045.
constexpr const char* kCopyFragment = R"(
uniform sampler2D r_color;
layout(location = 0) out vec4 frag_color;

vec3 gamma_from_linear_rgb(vec3 c) {
  vec3 lower = c * 12.92;
  vec3 higher = 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055;
  return mix(higher, lower, vec3(lessThan(c, vec3(0.0031308))));
}

void main() {
  vec4 c = texelFetch(r_color, ivec2(gl_FragCoord.xy), 0);
#ifdef ENCODE_SRGB
  c = clamp(c, 0.0, 1.0);
  c.rgb = gamma_from_linear_rgb(c.rgb);
#endif
  frag_color = c;
}
)";

// Logs a failed compile and still returns the shader name, so the caller has no error to handle
// here. The source is copied by glShaderSource and need not outlive the call.
GLuint compile_stage(GLenum stage, const std::string& source) {
  GLuint s = glCreateShader(stage);
  const char* text = source.c_str();
  glShaderSource(s, 1, &text, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[1024] = {};
    glGetShaderInfoLog(s, sizeof log, nullptr, log);
    core::log::error("texture_copy", {{"err", std::string(log)}});
  }
  return s;
}

// The "texture_copy" blit; with `encode_srgb` it clamps to 0..1 and encodes sRGB (HDR presentation).
struct CopyProgram {
  GLuint program = 0;
  GLuint vertex_array = 0;
  explicit CopyProgram(bool encode_srgb) {
    GLuint vs = compile_stage(GL_VERTEX_SHADER, kCopyVertex);
    GLuint fs = compile_stage(GL_FRAGMENT_SHADER, std::string("#version 330 core\n") +
                                                      (encode_srgb ? "#define ENCODE_SRGB 1\n" : "") + kCopyFragment);
    program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    // Attached shaders are just marked here; GL frees them once the program that holds them is
    // deleted.
    glDeleteShader(vs);
    glDeleteShader(fs);
    // glUniform1i writes to the program in use, so it has to be bound first. Unit 0 is the unit
    // draw() binds its source to.
    glUseProgram(program);
    glUniform1i(glGetUniformLocation(program, "r_color"), 0);
    // The vertices come from gl_VertexID, so no attributes are set, but the core profile refuses
    // to draw without a vertex array bound.
    glGenVertexArrays(1, &vertex_array);
  }
  ~CopyProgram() {
    glDeleteVertexArrays(1, &vertex_array);
    glDeleteProgram(program);
  }
  // A copy would delete the same GL names a second time.
  CopyProgram(const CopyProgram&) = delete;
  CopyProgram& operator=(const CopyProgram&) = delete;

  // Overwrites the target with the source, pixel for pixel. Since the shader fetches by window
  // position, `w` and `h` should match the source texture; nothing is scaled.
  void draw(GLuint source, GLuint target_framebuffer, std::uint32_t w, std::uint32_t h) const {
    glBindFramebuffer(GL_FRAMEBUFFER, target_framebuffer);
    glViewport(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
    // UI drawing leaves scissoring and blending on, which would crop the copy or mix it with old
    // contents. Framebuffer sRGB is off so that the shader's values are stored unchanged and not
    // encoded again.
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_FRAMEBUFFER_SRGB);
    glUseProgram(program);
    glBindVertexArray(vertex_array);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, source);
    // A sampler object left on unit 0 would override the nearest filters that make_target sets on
    // the texture.
    glBindSampler(0, 0);
    // Ids 0, 1 and 2 give (-1, -3), (-1, 1) and (3, 1). The long edge passes through (1, -1), so
    // the whole -1..1 square is covered. This order is clockwise, which GL treats as back-facing
    // by default, so face culling must be off; Renderer::bind_state leaves it so.
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glBindVertexArray(0);
  }
};

GLenum internal_format(TextureFormat f) {
  switch (f) {
    case TextureFormat::Rgba16Float: return GL_RGBA16F;
    case TextureFormat::Rgb10a2Unorm: return GL_RGB10_A2;
    // GL has no BGRA internal format, so both byte orders share RGBA8 storage; the order matters
    // when pixels are read out.
    case TextureFormat::Rgba8Unorm:
    case TextureFormat::Bgra8Unorm: return GL_RGBA8;
    // Formats not named above get sRGB storage.
    default: return GL_SRGB8_ALPHA8;
  }
}

// A colour texture of `format` and a framebuffer on it.
void make_target(TextureFormat format, std::uint32_t w, std::uint32_t h, GLuint& texture, GLuint& framebuffer) {
  // Zero means not created yet. Later calls keep the names and replace the storage, so a resize
  // leaves names held elsewhere valid.
  if (!texture) glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  bool is_float = format == TextureFormat::Rgba16Float;
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal_format(format)), static_cast<GLsizei>(w),
               static_cast<GLsizei>(h), 0, GL_RGBA, is_float ? GL_HALF_FLOAT : GL_UNSIGNED_BYTE, nullptr);
  // There is a single level. With GL's default maximum level and mipmapped minification the
  // texture would count as incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  if (!framebuffer) glGenFramebuffers(1, &framebuffer);
  // Leaves this framebuffer bound for both drawing and reading, so callers bind their own target
  // afterwards.
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
}

// Has two paths chosen by the configured format. Rgba8Unorm draws straight into framebuffer 0;
// Rgba16Float draws into an own texture that present() converts into framebuffer 0. The window is
// held by plain pointer and must outlive the surface.
class WindowSurface final : public Surface {
public:
  explicit WindowSurface(ui::NativeWindow& window) : window_(&window) {}
  ~WindowSurface() override {
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteTextures(1, &texture_);
  }
  std::vector<TextureFormat> formats() const override {
    return {TextureFormat::Rgba8Unorm, TextureFormat::Rgba16Float};
  }
  void configure(TextureFormat format, std::uint32_t w, std::uint32_t h, PresentMode mode) override;
  std::expected<GlName, SurfaceFailure> acquire() override {
    auto size = window_->framebuffer_size();
    // A minimised window reports a zero size; failing here keeps the painter from drawing and lets
    // its error handler decide what follows.
    if (size[0] == 0 || size[1] == 0) return std::unexpected(SurfaceFailure::Occluded);
    return format_ == TextureFormat::Rgba16Float ? framebuffer_ : 0;
  }
  void present() override {
    // The direct path has nothing to copy. `present_` is also empty until a configure with a
    // non-zero size has built the float target.
    if (format_ != TextureFormat::Rgba16Float || !present_) return;
    present_->draw(texture_, 0, width_, height_);
  }
  std::array<std::uint32_t, 2> current_size() const override { return window_->framebuffer_size(); }

private:
  ui::NativeWindow* window_;
  TextureFormat format_ = TextureFormat::Rgba8Unorm;
  // Size given to the last configure, which may lag behind the window's current size until the
  // painter configures again.
  std::uint32_t width_ = 0, height_ = 0;
  GLuint framebuffer_ = 0;
  GLuint texture_ = 0;
  // Built on the first float configure and kept across resizes, since it does not depend on the
  // size.
  std::unique_ptr<CopyProgram> present_;
};

void WindowSurface::configure(TextureFormat format, std::uint32_t w, std::uint32_t h, PresentMode mode) {
  format_ = format;
  width_ = w;
  height_ = h;
  // The swap interval belongs to the current context, so this has to precede glfwSwapInterval.
  window_->make_current();
  glfwSwapInterval(mode == PresentMode::AutoVsync ? 1 : 0);
  if (format == TextureFormat::Rgba16Float && w > 0 && h > 0) {
    make_target(format, w, h, texture_, framebuffer_);
    if (!present_) present_ = std::make_unique<CopyProgram>(true);
  }
}

}  // namespace

std::unique_ptr<Surface> make_window_surface(ui::NativeWindow& window) {
  return std::make_unique<WindowSurface>(window);
}

// Makes no GL objects; they appear at the first configure with a non-zero size, and until then
// acquire() yields framebuffer 0.
FboSurface::FboSurface(std::vector<TextureFormat> formats, std::array<std::uint32_t, 2> size)
    : formats_(std::move(formats)), size_(size) {}

FboSurface::~FboSurface() {
  glDeleteFramebuffers(1, &framebuffer_);
  glDeleteTextures(1, &texture_);
}

// Ignores the present mode, as nothing is swapped. `size_` is what resize() announces, while
// `configured_` is what the texture was built with, and the read functions go by the latter.
void FboSurface::configure(TextureFormat format, std::uint32_t w, std::uint32_t h, PresentMode) {
  format_ = format;
  configured_ = {w, h};
  if (w > 0 && h > 0) make_target(format, w, h, texture_, framebuffer_);
}

// Reads synchronously and turns the rows over, because GL returns the bottom row first. With h =
// 3, output row 0 comes from GL row 2 and output row 2 from GL row 0.
std::vector<std::uint8_t> FboSurface::read_rgba8() const {
  auto [w, h] = configured_;
  std::vector<std::uint8_t> bottom_up(std::size_t{w} * h * 4), out(bottom_up.size());
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
  // Asks for tightly packed rows, matching the vector. A buffer bound to GL_PIXEL_PACK_BUFFER
  // would make the pointer below count as an offset, which is why the capture code unbinds its
  // buffer when done.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
  for (std::uint32_t y = 0; y < h; ++y)
    std::memcpy(out.data() + std::size_t{y} * w * 4, bottom_up.data() + std::size_t{h - 1 - y} * w * 4, w * 4);
  return out;
}

// Same row reversal as read_rgba8, in floats. By GL's default read clamping, a float target keeps
// values outside 0..1.
std::vector<float> FboSurface::read_rgba_float() const {
  auto [w, h] = configured_;
  std::vector<float> bottom_up(std::size_t{w} * h * 4), out(bottom_up.size());
  glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA, GL_FLOAT, bottom_up.data());
  // The offsets count floats because they are added to float pointers; memcpy counts bytes, so
  // sizeof(float) appears in its length alone.
  for (std::uint32_t y = 0; y < h; ++y)
    std::memcpy(out.data() + std::size_t{y} * w * 4, bottom_up.data() + std::size_t{h - 1 - y} * w * 4,
                std::size_t{w} * 4 * sizeof(float));
  return out;
}

// The texture a captured frame is drawn into, reused between captures, with the program that
// copies it on to the surface. Constructing it compiles shaders.
struct Painter::Capture {
  GLuint texture = 0;
  GLuint framebuffer = 0;
  std::uint32_t width = 0, height = 0;
  TextureFormat format = TextureFormat::Rgba8Unorm;
  std::uint32_t bytes_per_row = 0, padded_bytes_per_row = 0;
  int builds = 0;
  // No sRGB encoding: captures are limited to 8-bit Unorm formats whose values are already as the
  // surface wants them.
  CopyProgram copy{false};
  ~Capture() {
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &texture);
  }
  void update(TextureFormat f, std::uint32_t w, std::uint32_t h) {
    // Reallocates on a change of size or format. The builds test makes the first call go through
    // even if the arguments equal the field defaults.
    if (builds > 0 && w == width && h == height && f == format) return;
    format = f;
    width = w;
    height = h;
    bytes_per_row = w * 4;
    // capture_frame divides this by 4 to get a row length in pixels, so it has to be a multiple of
    // 4.
    padded_bytes_per_row = padded_bytes_per_row_of(w);
    make_target(f, w, h, texture, framebuffer);
    ++builds;
  }
  static std::uint32_t padded_bytes_per_row_of(std::uint32_t w) { return renderer::padded_bytes_per_row(w); }
};

// One read-back in flight. It has no destructor and is copied between vectors, so its fence and
// buffer are released explicitly, by drain_screenshots or by ~Painter.
struct Painter::PendingReadBack {
  GLuint buffer = 0;
  GLsync fence = nullptr;
  std::uint32_t width = 0, height = 0, padded = 0;
  bool bgra = false;
};

// Touches no GL and keeps a pointer to the clock, which must outlive the painter.
Painter::Painter(RendererConfig config, const core::Clock& clock) : config_(std::move(config)), clock_(&clock) {}

Painter::~Painter() {
  for (auto& p : pending_) {
    glDeleteSync(p.fence);
    glDeleteBuffers(1, &p.buffer);
  }
  capture_.reset();
  surface_.reset();
  // Copies handed out by gpu_context() share this SharedRenderer, so dropping our reference might
  // not destroy the renderer. Resetting the inner pointer deletes its GL objects now, and
  // remaining holders see a null renderer.
  if (gpu_) gpu_->renderer->renderer.reset();
}

std::optional<std::uint32_t> Painter::max_texture_dimension() const {
  if (!gpu_) return std::nullopt;
  return gpu_->device.max_texture_dimension_2d;
}

std::optional<std::array<std::uint32_t, 2>> Painter::capture_size() const {
  if (!capture_) return std::nullopt;
  return std::array{capture_->width, capture_->height};
}

int Painter::capture_builds() const { return capture_ ? capture_->builds : 0; }

// Describes the context that is already current, picks the surface format and builds the renderer.
// `gpu_` is assigned at the end, so a failure on the way leaves the painter without a context
// rather than with half of one.
std::expected<void, std::string> Painter::create_context(Surface& surface) {
  auto text = [](GLenum name) {
    const auto* s = reinterpret_cast<const char*>(glGetString(name));
    // glGetString returns null on error, which std::string must not be given.
    return std::string(s ? s : "");
  };
  AdapterInfo found = adapter_from_gl(text(GL_VENDOR), text(GL_RENDERER), text(GL_VERSION));
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  // Clamped at zero before the cast, since a negative value would become a huge unsigned limit.
  found.max_texture_size = static_cast<std::uint32_t>(std::max(max_size, 0));
  found.sixteen_bit_norm = true;  // GL_RGBA16 is a required colour format of GL 3.0 and later
  std::vector<AdapterInfo> adapters{found};
  auto chosen = choose_gpu_adapter(adapters, true);
  if (!chosen) return std::unexpected(fmt::format(fmt::runtime(texts::kAdapterSelectionFailed), chosen.error()));
  core::log::info(texts::kAdapterChosen, {{"backend", backend_name(chosen->backend)},
                                          {"device", device_type_name(chosen->device_type)},
                                          {"name", chosen->name},
                                          {"driver", chosen->driver}});
  if (chosen->device_type == DeviceType::Cpu)
    core::log::warn(fmt::format(fmt::runtime(texts::kSoftwareRasterizer), adapter_summary(*chosen)));
  else core::log::debug(adapter_summary(*chosen));

  auto target = choose_target_format(surface.formats(), config_.preferred_format);
  if (!target) return std::unexpected(std::string(texts::kNoSurfaceFormat));
  DeviceDescription device = ui_device_descriptor(*chosen);
  auto made = Renderer::create(*target, {.dithering = config_.dithering, .predictable_texture_filtering = false},
                               device.max_texture_dimension_2d);
  if (!made) return std::unexpected(made.error());

  GpuContext ctx;
  ctx.adapter = *chosen;
  ctx.adapters = adapters;
  ctx.device = device;
  ctx.target_format = *target;
  // Shared so that copies of GpuContext use one lock and one renderer.
  ctx.renderer = std::make_shared<SharedRenderer>();
  ctx.renderer->renderer = std::move(*made);
  ctx.share = decode::gl_share_of_current_context();
  ctx.share.backend = decode::GpuBackend::OpenGl;
  ctx.share.sixteen_bit_textures = device.sixteen_bit_norm;
  // Captures nothing, so it stays callable after the painter is gone.
  ctx.share.on_error = [](std::string_view err) {
    core::log::warn(fmt::format(fmt::runtime(texts::kGlError), err));
  };
  gpu_ = std::move(ctx);
  // Records the settings as applied; otherwise the first paint would take them for a change and
  // configure again.
  applied_present_mode_ = config_.present_mode;
  applied_frame_latency_ = config_.frame_latency;
  return {};
}

// Stores the factory and surface after everything that can fail, so an error keeps the painter
// without a surface and open to another call.
std::expected<void, std::string> Painter::set_surface(SurfaceFactory factory) {
  if (surface_) return {};
  auto made = factory();
  if (!made) return std::unexpected(made.error());
  // The context survives clear_surface, so a later surface reuses the renderer, its textures and
  // the target format chosen for the first one.
  if (!gpu_) {
    if (auto ok = create_context(**made); !ok) return ok;
  }
  factory_ = std::move(factory);
  surface_ = std::move(*made);
  size_ = surface_->current_size();
  // paint_and_update_textures configures later, when it sees a non-zero size that differs from
  // this one.
  if (size_[0] == 0 || size_[1] == 0) core::log::debug("The window size was zero; the surface stays unconfigured");
  else reconfigure();
  return {};
}

void Painter::clear_surface() {
  core::log::warn("No window - clearing all surfaces");
  surface_.reset();
}

// Needs both `surface_` and `gpu_` to be set.
void Painter::reconfigure() {
  surface_->configure(gpu_->target_format, size_[0], size_[1], config_.present_mode);
  needs_reconfigure_ = false;
}

void Painter::paint(ui::FrameOutput& frame) {
  PaintJobs jobs = paint_jobs_of(frame.draw_data);
  paint_and_update_textures(frame.pixels_per_point, frame.clear_color, jobs, frame.textures);
}

// The order of steps matters: surface repair and size first, then uploads, then acquire, draw,
// capture, flush, frees and present. Returns the seconds spent in glFlush, or 0 where it leaves
// before drawing could be considered.
float Painter::paint_and_update_textures(float ppp, std::array<float, 4> clear, const PaintJobs& jobs,
                                         ui::TexturesDelta& delta) {
  using Seconds = std::chrono::duration<float>;
  float waited = 0;
  last_waited_ = 0;
  if (needs_recreate_ && factory_) {
    needs_recreate_ = false;
    // The old surface is destroyed before the factory runs, so the two never exist together. If
    // the factory fails, `surface_` stays empty and set_surface can supply a new one.
    surface_.reset();
    auto made = factory_();
    if (!made) {
      core::log::error(fmt::format("Failed to recreate surface for {}: {}", "root", made.error()));
      return 0;
    }
    surface_ = std::move(*made);
    size_ = surface_->current_size();
    if (size_[0] > 0 && size_[1] > 0) reconfigure();
  }
  if (!gpu_) return 0;
  // config() hands out a mutable reference, so changes are found by comparing with the values last
  // applied.
  if (config_.present_mode != applied_present_mode_ || config_.frame_latency != applied_frame_latency_) {
    applied_present_mode_ = config_.present_mode;
    applied_frame_latency_ = config_.frame_latency;
    needs_reconfigure_ = true;
  }
  if (!surface_) {
    glFlush();
    return 0;
  }
  auto now_size = surface_->current_size();
  // A zero size is ignored, so `size_` keeps the last drawable size while the window is minimised
  // and restoring it at that size needs no reconfigure.
  if (now_size != size_ && now_size[0] > 0 && now_size[1] > 0) {
    size_ = now_size;
    needs_reconfigure_ = true;
  }
  TargetSize target{size_[0], size_[1], ppp};
  SharedRenderer& shared = *gpu_->renderer;
  {
    std::unique_lock lock(shared.lock);
    // Additions go before patches, because the renderer aborts on a patch for an id it does not
    // know.
    for (const auto& a : delta.additions) shared.renderer->update_texture(a);
    for (const auto& p : delta.patches) shared.renderer->update_texture(p);
    shared.renderer->update_buffers(jobs, target);
  }
  // Done before acquire so the framebuffer drawn into already has the new size.
  if (needs_reconfigure_ && size_[0] > 0 && size_[1] > 0) reconfigure();

  auto acquired = surface_->acquire();
  if (!acquired) {
    FailureDecision d = config_.surface_error_handler(acquired.error());
    if (d.level == LogLevel::Warn) core::log::warn(d.line);
    else if (d.level == LogLevel::Debug) core::log::debug(d.line);
    else core::log::trace(d.line);
    if (d.action == SurfaceFailureAction::Reconfigure) reconfigure();
    else if (d.action == SurfaceFailureAction::Recreate) needs_recreate_ = true;
    if (d.action != SurfaceFailureAction::Skip && request_repaint_) request_repaint_();
    auto t0 = clock_->now();
    glFlush();
    waited += std::chrono::duration_cast<Seconds>(clock_->now() - t0).count();
    last_waited_ = waited;
    return waited;
  }

  // Taken after acquire succeeded, so a failed frame keeps its requests for the next one. Several
  // requests made before one frame yield a single capture.
  int requests = std::exchange(screenshot_requests_, 0);
  bool capturing = false;
  if (requests > 0) {
    auto f = gpu_->target_format;
    // The request count is already reset here, so an unsupported format drops the requests with an
    // error instead of retrying each frame.
    if (f != TextureFormat::Rgba8Unorm && f != TextureFormat::Bgra8Unorm) {
      core::log::error(fmt::format(fmt::runtime(texts::kCaptureFormat), format_name(f)));
    } else {
      if (!capture_) capture_ = std::make_unique<Capture>();
      capture_->update(f, size_[0], size_[1]);
      capturing = true;
    }
  }
  {
    std::shared_lock lock(shared.lock);
    // A captured frame is drawn into the capture texture first; capture_frame then copies it to
    // the acquired framebuffer.
    glBindFramebuffer(GL_FRAMEBUFFER, capturing ? capture_->framebuffer : *acquired);
    glViewport(0, 0, static_cast<GLsizei>(size_[0]), static_cast<GLsizei>(size_[1]));
    // glClear obeys the scissor box and colour mask, and render() leaves scissoring on from the
    // previous frame.
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_FRAMEBUFFER_SRGB);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(clear[0], clear[1], clear[2], clear[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    shared.renderer->render(jobs, target);
  }
  if (capturing) capture_frame(*acquired, size_[0], size_[1]);

  auto t0 = clock_->now();
  glFlush();
  waited += std::chrono::duration_cast<Seconds>(clock_->now() - t0).count();
  {
    std::unique_lock lock(shared.lock);
    // Freed after drawing, since this frame's jobs may still use a texture that is removed with
    // it.
    for (auto id : delta.removals) shared.renderer->free_texture(id);
  }
  surface_->present();
  last_waited_ = waited;
  return waited;
}

// Starts an asynchronous read of the capture texture, then shows the same image on the surface.
// Needs `capture_` updated to `w` by `h`.
void Painter::capture_frame(GlName surface_framebuffer, std::uint32_t w, std::uint32_t h) {
  PendingReadBack p;
  p.width = w;
  p.height = h;
  p.padded = capture_->padded_bytes_per_row;
  p.bgra = capture_->format == TextureFormat::Bgra8Unorm;
  glGenBuffers(1, &p.buffer);
  // With this buffer bound, the null pointer given to glReadPixels means offset 0 in it, and the
  // call need not wait for the GPU.
  glBindBuffer(GL_PIXEL_PACK_BUFFER, p.buffer);
  glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(std::size_t{p.padded} * h), nullptr, GL_STREAM_READ);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, capture_->framebuffer);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // GL counts row length in pixels of 4 bytes: a padded row of 1024 bytes becomes 256.
  glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(p.padded / 4));
  // Rgba8Unorm and Bgra8Unorm surfaces are both stored as RGBA8 here; a BGRA surface is read in its own
  // byte order and exchanged back when the image is made.
  glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), p.bgra ? GL_BGRA : GL_RGBA,
               GL_UNSIGNED_BYTE, nullptr);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  // Placed after the read so that a signalled fence means the pixels have arrived in the buffer.
  p.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  pending_.push_back(p);
  capture_->copy.draw(capture_->texture, surface_framebuffer, w, h);
}

// Polls each read-back without blocking, turns the finished ones into events and keeps the rest,
// in order, for the next call.
void Painter::drain_screenshots(std::vector<ui::RawEvent>& events) {
  std::vector<PendingReadBack> waiting;
  for (auto& p : pending_) {
    // A timeout of 0 just asks. The flush bit makes sure the fence reaches the GPU, so repeated
    // polling can succeed.
    GLenum state = glClientWaitSync(p.fence, GL_SYNC_FLUSH_COMMANDS_BIT, 0);
    if (state != GL_ALREADY_SIGNALED && state != GL_CONDITION_SATISFIED) {
      waiting.push_back(p);
      continue;
    }
    glDeleteSync(p.fence);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, p.buffer);
    const auto* mapped = static_cast<const std::uint8_t*>(
        glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(std::size_t{p.padded} * p.height),
                         GL_MAP_READ_BIT));
    // A failed map is logged and gives no event; the buffer is still deleted below.
    if (!mapped) {
      core::log::error(fmt::format(fmt::runtime(texts::kMapFailed), glGetError()));
    } else {
      ui::ScreenshotEvent shot;
      shot.width = p.width;
      shot.height = p.height;
      shot.rgba.resize(std::size_t{p.width} * p.height * 4);
      std::size_t row = std::size_t{p.width} * 4;
      for (std::uint32_t y = 0; y < p.height; ++y) {
        // Reverses the rows and drops the padding: with height 3, output row 0 starts at 2 *
        // padded in the buffer, and `row` bytes are copied.
        const std::uint8_t* src = mapped + std::size_t{p.height - 1 - y} * p.padded;
        std::uint8_t* dst = shot.rgba.data() + y * row;
        std::memcpy(dst, src, row);
        // Swaps bytes 0 and 2 of each pixel, so B, G, R, A becomes R, G, B, A.
        if (p.bgra)
          for (std::size_t i = 0; i < row; i += 4) std::swap(dst[i], dst[i + 2]);
      }
      glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
      events.emplace_back(std::move(shot));
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glDeleteBuffers(1, &p.buffer);
  }
  pending_ = std::move(waiting);
}

}  // namespace tavimo::renderer
