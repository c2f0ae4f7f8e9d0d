/*
 * Stands in for a native window by keeping its state in plain fields: apply() changes them from
 * viewport commands and info() reports them back. Position and size are stored in pixels while
 * commands and reports use points, so at 2 pixels per point an InnerSize of 400 is stored as 800
 * and reported as 400 again.
 */
#include "app/ui/toolkit/window.hpp"

#include "core/overloaded.hpp"

namespace tavimo::ui {

ViewportInfo FakeWindow::info(float pixels_per_point) {
  ViewportInfo info;
  info.close_requested = close_requested_;
  info.focused = focused;
  info.visible = visible;
  info.minimized = minimized;
  info.maximized = maximized;
  info.fullscreen = fullscreen;
  info.inner_rect = Rect::from_size(position * (1 / pixels_per_point), size_ * (1 / pixels_per_point));
  info.outer_rect = info.inner_rect;
  info.pixels_per_point = pixels_per_point;
  return info;
}

void FakeWindow::apply(const ViewportCommand& command, float pixels_per_point) {
  // Recorded before the visit, so commands that change no field here are still listed.
  applied.push_back(command);
  std::visit(core::Overloaded{
                 [&](const viewport::Visible& c) { visible = c.on; },
                 [&](const viewport::Minimized& c) { minimized = c.on; },
                 [&](const viewport::Maximized& c) { maximized = c.on; },
                 [&](const viewport::Fullscreen& c) { fullscreen = c.on; },
                 [&](const viewport::InnerSize& c) { size_ = c.size * pixels_per_point; },
                 [&](const viewport::OuterPosition& c) { position = c.position * pixels_per_point; },
                 [&](const viewport::Focus&) { focused = true; },
                 [](const auto&) {},
             },
             command);
}

}  // namespace tavimo::ui
