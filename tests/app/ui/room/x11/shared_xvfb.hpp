#pragma once
// One X server for every suite of this program: the window shell keeps its display connection for the
// life of the process, so a second server would leave it talking to a stopped one.
#include "tests/support/xvfb.hpp"

namespace tavimo::ui::room {

inline tavimo::testing::Xvfb* room_xvfb() {
  static const auto server = tavimo::testing::Xvfb::start("1024x768x24");
  return server.get();
}

}  // namespace tavimo::ui::room
