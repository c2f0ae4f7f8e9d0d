#pragma once
// Tests that run GStreamer pipelines: GStreamer is initialised once, then our own elements registered.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "media/elements.hpp"

namespace tavimo::testing {

class GstTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    media::register_elements();
  }
};

inline bool have_element(const char* factory) {
  GstElementFactory* found = gst_element_factory_find(factory);
  if (found == nullptr) return false;
  gst_object_unref(found);
  return true;
}

}  // namespace tavimo::testing
