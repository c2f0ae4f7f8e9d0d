#include "media/bus_stream.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/gst/gst_fixture.hpp"

namespace tavimo::media {
namespace {

class BusStreamTest : public testing::GstCriticalFreeTest {};

void post_named(GstElement* pipeline, const char* name) {
  gst_element_post_message(pipeline, gst_message_new_application(GST_OBJECT(pipeline), gst_structure_new_empty(name)));
}

std::string name_of(GstMessage* m) {
  std::string name = gst_structure_get_name(gst_message_get_structure(m));
  gst_message_unref(m);
  return name;
}

// Messages waiting on the bus come first, then each posted one with a wake-up; a message left in the
// stream keeps no pipeline alive once the stream and the pipeline are dropped.
TEST_F(BusStreamTest, KeepsOrderAndHoldsNoPipelineBehind) {
  GstElement* pipeline = gst_pipeline_new("bus_stream");
  post_named(pipeline, "early");
  int wakes = 0;
  {
    BusStream stream(pipeline, [&] { ++wakes; });
    ASSERT_TRUE(stream.attached());
    post_named(pipeline, "first");
    post_named(pipeline, "second");
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(name_of(stream.try_receive()), "early");
    EXPECT_EQ(name_of(stream.try_receive()), "first");
    EXPECT_EQ(name_of(stream.try_receive()), "second");
    EXPECT_EQ(stream.try_receive(), nullptr);
    post_named(pipeline, "left");
  }
  gpointer alive = pipeline;
  g_object_add_weak_pointer(G_OBJECT(pipeline), &alive);
  gst_object_unref(pipeline);
  EXPECT_EQ(alive, nullptr) << "a message kept the pipeline";
  if (alive) g_object_remove_weak_pointer(G_OBJECT(alive), &alive);
}

}  // namespace
}  // namespace tavimo::media
