#pragma once
// What the UI renderer tells reception about its GPU context, so decoded frames can stay in textures
// of the renderer's share group. The renderer fills it on the UI thread; no GStreamer here.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavimo::decode {

enum class GpuBackend : std::uint8_t {
  OpenGl,
  Other,  // a renderer that is not on OpenGL: nothing can be shared with it
};

// "OpenGl" or "Other", as logged.
constexpr std::string_view debug_text(GpuBackend backend) {
  return backend == GpuBackend::OpenGl ? "OpenGl" : "Other";
}

struct GpuShare {
  GpuBackend backend = GpuBackend::OpenGl;
  void* egl_display = nullptr;  // EGLDisplay of the renderer's context
  void* egl_context = nullptr;  // EGLContext that GStreamer's contexts share with
  int gl_major = 0;
  int gl_minor = 0;
  bool copy_image = false;            // glCopyImageSubData: OpenGL 4.3 or ARB_copy_image
  bool sixteen_bit_textures = true;   // GL_RGBA16 colour textures
  // GL errors of the renderer's frame copies (on the UI thread). Empty: they are only logged.
  std::function<void(std::string_view)> on_error;
};

// The EGL context current on the calling thread, with its version and copy support; display and
// context stay null when none is current.
GpuShare gl_share_of_current_context();

// Why GPU frames cannot be shared with this context; none when they can.
std::optional<std::string> share_refusal(const GpuShare& share);

}  // namespace tavimo::decode
