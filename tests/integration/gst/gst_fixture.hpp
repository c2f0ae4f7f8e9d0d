#pragma once
// Tests that run GStreamer pipelines: GStreamer is initialised once, then our own elements registered.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "media/elements.hpp"

namespace tavimo::testing {

class GstTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    media::register_elements();
  }
};

// Counts GLib CRITICAL messages (GStreamer's failed assertions) while it lives, then passes on to the
// handler that was there before.
class CriticalCount {
public:
  CriticalCount() {
    previous_ = g_log_set_default_handler(&CriticalCount::handle, this);
    // GStreamer's own domain by name as well: a handler set for it would come before the default one.
    gstreamer_ = g_log_set_handler("GStreamer", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL |
                                                                           G_LOG_FLAG_RECURSION),
                                   &CriticalCount::handle, this);
  }
  ~CriticalCount() {
    g_log_remove_handler("GStreamer", gstreamer_);
    g_log_set_default_handler(previous_, nullptr);
  }
  CriticalCount(const CriticalCount&) = delete;
  CriticalCount& operator=(const CriticalCount&) = delete;
  int count() const { return count_.load(); }

private:
  static void handle(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self) {
    auto* me = static_cast<CriticalCount*>(self);
    if (level & G_LOG_LEVEL_CRITICAL) {
      // Printed once, then counted: a burst must not flood the test output.
      if (me->count_.fetch_add(1) != 0) return;
    }
    (me->previous_ ? me->previous_ : g_log_default_handler)(domain, level, message, nullptr);
  }

  GLogFunc previous_ = nullptr;
  guint gstreamer_ = 0;
  std::atomic<int> count_{0};
};

// A GstTest that fails when GStreamer asserts (a CRITICAL) between SetUp and TearDown. A fixture that
// stops pipelines in its own TearDown does that before calling this one's.
class GstCriticalFreeTest : public GstTest {
protected:
  void SetUp() override { criticals_.emplace(); }
  void TearDown() override {
    EXPECT_EQ(criticals(), 0) << "GStreamer CRITICAL during the test";
    criticals_.reset();
  }
  int criticals() const { return criticals_ ? criticals_->count() : 0; }

private:
  std::optional<CriticalCount> criticals_;
};

inline bool have_element(const char* factory) {
  GstElementFactory* found = gst_element_factory_find(factory);
  if (found == nullptr) return false;
  gst_object_unref(found);
  return true;
}

}  // namespace tavimo::testing
