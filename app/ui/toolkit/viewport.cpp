/*
 * Turns a viewport command into short log text by visiting the variant with one handler per
 * alternative, so a new alternative without a handler does not compile.
 */
#include "app/ui/toolkit/viewport.hpp"

#include <fmt/format.h>

#include "core/overloaded.hpp"

namespace tavimo::ui {

std::string describe(const ViewportCommand& command) {
  // std::visit needs the same return type from every handler, which is why the fixed names are
  // wrapped in std::string beside the formatted ones.
  return std::visit(
      core::Overloaded{
          [](const viewport::Close&) { return std::string("Close"); },
          [](const viewport::CancelClose&) { return std::string("CancelClose"); },
          [](const viewport::Visible& c) { return fmt::format("Visible({})", c.on); },
          [](const viewport::Minimized& c) { return fmt::format("Minimized({})", c.on); },
          [](const viewport::Maximized& c) { return fmt::format("Maximized({})", c.on); },
          [](const viewport::Fullscreen& c) { return fmt::format("Fullscreen({})", c.on); },
          [](const viewport::InnerSize& c) { return fmt::format("InnerSize({}, {})", c.size.x, c.size.y); },
          [](const viewport::OuterPosition& c) { return fmt::format("OuterPosition({}, {})", c.position.x, c.position.y); },
          [](const viewport::Focus&) { return std::string("Focus"); },
          [](const viewport::SetCursorGrab& c) {
            // Indexed by the enum's value, so the order must match CursorGrab: Locked is 2 and
            // picks the third name.
            constexpr const char* names[] = {"None", "Confined", "Locked"};
            return fmt::format("CursorGrab({})", names[static_cast<int>(c.grab)]);
          },
          [](const viewport::SetCursorIcon& c) {
            // Must follow the order of CursorIcon and grow with it: Grab is 7 and picks the eighth
            // name. A value beyond the table would read past its end.
            constexpr const char* names[] = {"Default", "None", "PointingHand", "Text", "Crosshair",
                                             "ResizeHorizontal", "ResizeVertical", "Grab", "Grabbing"};
            return fmt::format("CursorIcon({})", names[static_cast<int>(c.icon)]);
          },
      },
      command);
}

}  // namespace tavimo::ui
