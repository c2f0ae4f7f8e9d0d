/*
 * Gets a windowless OpenGL context by initialising an EGL display, binding the OpenGL API,
 * choosing a config, creating the context and making it current without surfaces. A step that
 * cannot be worked around returns its name with the EGL error code, and the destructor of the
 * half-built object releases what exists by then. A context made with `share_with` reuses that
 * object's display and does not open one.
 */
#include "app/decode/gl_context.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>

#include <fmt/format.h>

namespace tavimo::decode {
namespace {

// eglGetError reports the calling thread's latest EGL call and resets the code, so this has to run
// before any other EGL call.
std::string egl_error(const char* step) { return fmt::format("{}: erro EGL 0x{:04x}", step, eglGetError()); }

EGLDisplay open_display(std::string& error) {
  // Surfaceless first: it needs neither a display server nor a GPU (llvmpipe renders).
  EGLDisplay d = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr)) return d;
  d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr)) return d;
  error = egl_error("eglInitialize");
  return EGL_NO_DISPLAY;
}

}  // namespace

std::expected<std::unique_ptr<HeadlessGlContext>, std::string> HeadlessGlContext::create(const HeadlessGlContext* share_with) {
  std::string error;
  EGLDisplay display = share_with ? static_cast<EGLDisplay>(share_with->display_) : open_display(error);
  if (display == EGL_NO_DISPLAY) return std::unexpected(error);
  std::unique_ptr<HeadlessGlContext> ctx(new HeadlessGlContext);
  ctx->display_ = display;
  if (!eglBindAPI(EGL_OPENGL_API)) return std::unexpected(egl_error("eglBindAPI"));
  const EGLint config_attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  // Finding no config is not fatal: creation goes on with a null config, which drivers with
  // EGL_KHR_no_config_context accept.
  if (!eglChooseConfig(display, config_attrs, &config, 1, &count) || count == 0) config = nullptr;
  const EGLint context_attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                                  EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
  EGLContext context = eglCreateContext(
      display, config, share_with ? static_cast<EGLContext>(share_with->context_) : EGL_NO_CONTEXT, context_attrs);
  if (context == EGL_NO_CONTEXT) return std::unexpected(egl_error("eglCreateContext (OpenGL 3.3 core)"));
  ctx->context_ = context;
  // The error text is built before `ctx` is destroyed, so the destructor's EGL calls cannot
  // overwrite the code.
  if (!ctx->make_current()) return std::unexpected(egl_error("eglMakeCurrent"));
  return ctx;
}

HeadlessGlContext::~HeadlessGlContext() {
  if (!display_) return;
  if (context_) {
    // EGL keeps a destroyed context alive while it is still current, so it is released from this
    // thread first.
    if (eglGetCurrentContext() == context_) eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display_, context_);
  }
  // The display stays initialised: EGL displays are per process and other contexts may use it.
}

bool HeadlessGlContext::make_current() {
  return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, static_cast<EGLContext>(context_)) == EGL_TRUE;
}

std::string HeadlessGlContext::renderer() const {
  const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  // A null from glGetString becomes an empty string, since std::string cannot be built from null.
  return text ? text : "";
}

}  // namespace tavimo::decode
