/*
 * Checks bus_restart_reason on hand-made messages, one per case, without running a pipeline: the
 * end of a stream and errors give a reason text, a warning and an element message give none.
 */
#include <gtest/gtest.h>

#include <gst/gst.h>

#include "app/session/room_loop.hpp"

namespace tavimo::session {
namespace {

// Which messages of the publish pipeline's bus restart the capture, and with which reason.
TEST(BusRestartReason, EndOfStreamAndErrorsRestartOthersDoNot) {
  gst_init(nullptr, nullptr);
  GstElement* source = gst_element_factory_make("fakesrc", "capture_source");
  ASSERT_NE(source, nullptr);
  // The factory returns a floating reference; sinking it makes the test the owner, so the final
  // unref frees the element.
  gst_object_ref_sink(source);
  // The message constructors copy the error, so one GError serves three cases and is freed once.
  GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "falhou");
  struct Case {
    const char* name;
    GstMessage* message;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"end of stream", gst_message_new_eos(GST_OBJECT(source)), "captura terminou"},
      {"error", gst_message_new_error(GST_OBJECT(source), error, "debug"), "falhou em capture_source"},
      {"error without a source", gst_message_new_error(nullptr, error, nullptr), "falhou em pipeline"},
      {"warning", gst_message_new_warning(GST_OBJECT(source), error, nullptr), std::nullopt},
      {"element", gst_message_new_element(GST_OBJECT(source), gst_structure_new_empty("x")), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bus_restart_reason(c.message), c.reason) << c.name;
    gst_message_unref(c.message);
  }
  g_error_free(error);
  gst_object_unref(source);
}

}  // namespace
}  // namespace tavimo::session
