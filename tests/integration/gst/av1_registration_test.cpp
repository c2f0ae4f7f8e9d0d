/*
 * Checks that media::register_elements leaves both AV1 RTP factories available and reports where
 * each one came from. The first test runs in the ordinary test process, where either origin is
 * accepted because that depends on the installed plug-ins. The second runs a helper in a child
 * process, which registers a competing depayloader first and hands its verdict back as an exit
 * code.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "media/elements.hpp"
#include "tests/integration/gst/gst_fixture.hpp"

namespace tavimo::testing {
namespace {

using Av1Registration = GstTest;

TEST_F(Av1Registration, BothNamesAreRegisteredOnceAndReported) {
  const auto first = media::register_elements();
  const auto again = media::register_elements();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].name, "rtpav1pay");
  EXPECT_EQ(first[1].name, "rtpav1depay");
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(first[i].name);
    EXPECT_NE(first[i].origin, media::ElementOrigin::Missing);
    EXPECT_TRUE(have_element(first[i].name.c_str()));
    EXPECT_EQ(again[i].origin, first[i].origin);
    EXPECT_EQ(again[i].plugin, first[i].plugin);
    // Only our own plug-in has a known name; a system factory may come from a plug-in called
    // anything.
    if (first[i].origin == media::ElementOrigin::Ours) {
      EXPECT_EQ(first[i].plugin, "tavimoav1");
    }
  }
}

gboolean register_system_depayloader(GstPlugin* plugin) {
  // A plain bin type is enough, since the factory is only looked up here and no element is made
  // from it.
  return gst_element_register(plugin, "rtpav1depay", GST_RANK_PRIMARY, GST_TYPE_BIN);
}

// Runs in a fresh process: a plug-in that already ships rtpav1depay keeps it; only rtpav1pay is ours.
[[noreturn]] void register_beside_a_system_depayloader() {
  gst_init(nullptr, nullptr);
  // Has to come before register_elements, which can only keep a factory that already exists.
  gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "systemav1", "stands for a system plug-in",
                             register_system_depayloader, "1.0", "LGPL", "test", "test", "test");
  const auto in_use = media::register_elements();
  const bool pay_ours = in_use.at(0).origin == media::ElementOrigin::Ours && in_use[0].plugin == "tavimoav1";
  const bool depay_kept = in_use.at(1).origin == media::ElementOrigin::System && in_use[1].plugin == "systemav1";
  std::exit(pay_ours && depay_kept ? 0 : 1);
}

TEST(Av1RegistrationBesideSystem, ExistingFactoryIsKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes the program: nothing registered yet
  EXPECT_EXIT(register_beside_a_system_depayloader(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavimo::testing
