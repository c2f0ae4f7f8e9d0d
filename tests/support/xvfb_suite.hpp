#pragma once
// The base of a suite that draws in a real window: one private X server for every suite of the program (the
// window shell keeps its display connection for the life of the process, so a second server would leave it
// talking to a stopped one), started on first use and stopped at exit; each test's DISPLAY names it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/component.hpp"
#include "tests/support/xvfb.hpp"

namespace tavimo::testing {

inline Xvfb* program_xvfb() {
  static const auto server = Xvfb::start("1280x800x24");
  return server.get();
}

class XvfbSuite : public ::testing::Test {
protected:
  void SetUp() override {
    TAVIMO_REQUIRE_COMPONENT(program_xvfb() != nullptr, "Xvfb");
    setenv("DISPLAY", program_xvfb()->display().c_str(), 1);
  }
};

}  // namespace tavimo::testing
