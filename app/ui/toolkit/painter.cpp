/*
 * Provides a painter that sets the viewport to the whole framebuffer and clears its colour,
 * leaving the frame's draw data, textures delta and paint callbacks unused.
 */
#include "app/ui/toolkit/painter.hpp"

#include <GL/gl.h>

namespace tavimo::ui {

namespace {
class ClearPainter final : public FramePainter {
public:
  void paint(FrameOutput& frame) override {
    glViewport(0, 0, static_cast<GLsizei>(frame.framebuffer_size[0]), static_cast<GLsizei>(frame.framebuffer_size[1]));
    const auto& c = frame.clear_color;
    glClearColor(c[0], c[1], c[2], c[3]);
    glClear(GL_COLOR_BUFFER_BIT);
  }
};
}  // namespace

std::unique_ptr<FramePainter> make_clear_painter() { return std::make_unique<ClearPainter>(); }

}  // namespace tavimo::ui
