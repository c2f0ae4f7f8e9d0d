#pragma once
// Tests that need an outside component (a program, a GStreamer element, a display) ask here: off CI a
// missing component skips the test with its reason; with CI=true it fails, so a broken set-up is never green.
#include <gtest/gtest.h>

#include <string>

namespace tavimo::testing {

bool running_in_ci();
// Whether an executable of that name is on PATH (or an absolute path exists and is executable).
bool have_program(const std::string& name);

}  // namespace tavimo::testing

#define TAVIMO_REQUIRE_COMPONENT(available, what)                                        \
  do {                                                                                    \
    if (!(available)) {                                                                   \
      if (::tavimo::testing::running_in_ci()) FAIL() << "missing component: " << (what); \
      GTEST_SKIP() << "missing component: " << (what);                                    \
    }                                                                                     \
  } while (0)
