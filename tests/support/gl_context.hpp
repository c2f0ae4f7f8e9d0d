#pragma once
// The one way GL tests get their context: OpenGL 3.3 core through EGL without a window (Mesa's llvmpipe
// here). Off CI a missing context skips the test; with CI=true it fails.
#include "app/decode/gl_context.hpp"
#include "tests/support/component.hpp"

#define TAVIMO_REQUIRE_GL_CONTEXT(name)                                                           \
  auto name = ::tavimo::decode::HeadlessGlContext::create();                                     \
  TAVIMO_REQUIRE_COMPONENT(name.has_value(),                                                      \
                           "OpenGL 3.3 core through EGL: " + (name ? std::string() : name.error()))
