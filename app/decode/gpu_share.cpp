/*
 * Reads what texture sharing needs to know from the EGL context current on the calling thread,
 * then judges it. share_refusal works on the filled record alone and makes no GL call, so it needs
 * no current context.
 */
#include "app/decode/gpu_share.hpp"

#include <EGL/egl.h>
// Has to stand before the include: glcorearb.h declares the function prototypes only when it is
// defined.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <fmt/format.h>

#include <cstring>

#include "app/decode/texts.hpp"

namespace tavimo::decode {

GpuShare gl_share_of_current_context() {
  GpuShare share;
  EGLContext context = eglGetCurrentContext();
  if (context == EGL_NO_CONTEXT) return share;
  share.egl_display = eglGetCurrentDisplay();
  share.egl_context = context;
  glGetIntegerv(GL_MAJOR_VERSION, &share.gl_major);
  glGetIntegerv(GL_MINOR_VERSION, &share.gl_minor);
  bool extension = false;
  GLint count = 0;
  // A core profile no longer offers one string with all extensions, so the names are fetched by
  // index.
  glGetIntegerv(GL_NUM_EXTENSIONS, &count);
  for (GLint i = 0; i < count && !extension; ++i) {
    const auto* name = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
    extension = name && std::strcmp(name, "GL_ARB_copy_image") == 0;
  }
  // Version 4.3 passes by its number, while 3.3 or 4.2 needs the extension.
  share.copy_image = extension || share.gl_major > 4 || (share.gl_major == 4 && share.gl_minor >= 3);
  // GL_RGBA16 is a required colour format of desktop OpenGL 3.0 and later.
  share.sixteen_bit_textures = share.gl_major >= 3;
  return share;
}

std::optional<std::string> share_refusal(const GpuShare& share) {
  if (!share.egl_display || !share.egl_context) return std::string(texts::kGpuFramesNoEgl);
  // 3.2 is refused, 3.3 and 4.0 pass. The handles are tested first because the version stays 0.0
  // when no context was current.
  if (share.gl_major < 3 || (share.gl_major == 3 && share.gl_minor < 3))
    return fmt::format(fmt::runtime(texts::kGpuFramesOldGl), share.gl_major, share.gl_minor);
  if (!share.copy_image) return std::string(texts::kGpuFramesNoCopy);
  return std::nullopt;
}

}  // namespace tavimo::decode
