#pragma once
// An OpenGL 3.3 core context of our own through EGL without a window (Mesa's surfaceless platform, else the
// default display), for work that has no window of its own: frame dumps, tests.
#include <expected>
#include <memory>
#include <string>

namespace tavimo::decode {

class HeadlessGlContext {
public:
  // Made and current on the calling thread. With `share_with`, on its EGL display and in its share group.
  static std::expected<std::unique_ptr<HeadlessGlContext>, std::string> create(
      const HeadlessGlContext* share_with = nullptr);
  ~HeadlessGlContext();
  HeadlessGlContext(const HeadlessGlContext&) = delete;
  HeadlessGlContext& operator=(const HeadlessGlContext&) = delete;

  bool make_current();
  // GL_RENDERER, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)".
  std::string renderer() const;
  // The EGLDisplay and EGLContext, for sharing with GStreamer's GL contexts.
  void* egl_display() const { return display_; }
  void* egl_context() const { return context_; }

private:
  HeadlessGlContext() = default;
  void* display_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace tavimo::decode
