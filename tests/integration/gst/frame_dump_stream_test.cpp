// A real H.264 stream over RTP decoded into the FrameSlot and dumped. The receive pipeline of the watch leg
// is not part of this build yet: the test decodes with a pipeline of its own into the same slot.
#include <gst/app/gstappsink.h>

#include <fstream>
#include <sstream>

#include "app/decode/frame_dump.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/support/component.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/file_text.hpp"

using namespace tavimo;
namespace fs = std::filesystem;

namespace {

using tavimo::testing::slurp;

struct FrameDumpStream : tavimo::testing::GstTest {};

}  // namespace

TEST_F(FrameDumpStream, TwentyFramesOfTheStreamsSizeAndItsCaps) {
  for (const char* e : {"videotestsrc", "x264enc", "rtph264pay", "rtph264depay", "h264parse", "avdec_h264",
                        "videoconvert", "appsink"})
    TAVIMO_REQUIRE_COMPONENT(tavimo::testing::have_element(e), std::string("GStreamer element ") + e);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc num-buffers=40 ! video/x-raw,width=96,height=64,framerate=30/1 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! rtph264pay ! "
      "rtph264depay ! h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=RGBA ! "
      "appsink name=sink sync=false max-buffers=64",
      &error);
  ASSERT_TRUE(pipeline) << (error ? error->message : "");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_ASYNC);

  test::TempDir dir;
  core::ManualClock clock;
  auto slot = std::make_shared<decode::FrameSlot>();
  // Each wait of the writer takes the next decoded sample into the slot, as the decoder's callback would.
  auto pull_one = [&] {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
    if (!sample) return;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    int w = 0, h = 0;
    gst_structure_get_int(s, "width", &w);
    gst_structure_get_int(s, "height", &h);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    std::optional<std::uint64_t> pts;
    if (GST_BUFFER_PTS_IS_VALID(buffer)) pts = GST_BUFFER_PTS(buffer);
    slot->store({.pts = pts, .pixels = decode::CpuPixels(pixels), .width = static_cast<std::uint32_t>(w),
                 .height = static_cast<std::uint32_t>(h), .format = decode::FramePixelFormat::Rgba8},
                clock.now());
    gst_sample_unref(sample);
  };
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  decode::FrameDump dump;
  dump.folder = (dir.path() / "dump").string();
  fs::create_directories(dump.folder);
  dump.deps = {.clock = &clock,
               .sleep =
                   [&](core::Duration d) {
                     pull_one();
                     clock.advance(d);
                   },
               .out = out,
               .err = err};
  protocol::ColorSpec announced{.depth = protocol::ColorDepth::Eight, .primaries = protocol::ColorPrimaries::Bt709,
                                .transfer = protocol::ColorTransfer::Bt709};
  decode::start_frame_dump(dump, {.announced = announced, .received = {}, .slot = slot});
  dump.writer.join();
  decode::start_frame_dump(dump, {.announced = announced, .received = {}, .slot = slot});
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);

  fs::path folder = dump.folder;
  int rgba = 0, png = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    rgba += e.path().extension() == ".rgba";
    png += e.path().extension() == ".png";
    if (e.path().extension() == ".rgba") {
      EXPECT_EQ(fs::file_size(e.path()), 96u * 64 * 4) << e.path();
    }
  }
  EXPECT_EQ(rgba, 20);
  EXPECT_EQ(png, 3);
  std::string index = slurp(folder / "frames.txt");
  EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 20) << index;
  EXPECT_NE(index.find("00 decodificado=1 pts_ns="), std::string::npos) << index;
  EXPECT_NE(index.find(" 96x64 Rgba8\n"), std::string::npos);
  EXPECT_EQ(slurp(folder / "caps.txt"),
            "anunciado=" + announced.describe() + "\nrecebido=não informado\npico_nits=1000\n");
  std::fflush(out);
  std::rewind(out);
  char line[512] = {};
  std::fgets(line, sizeof line, out);
  EXPECT_EQ(std::string(line), "20 quadros gravados em " + dump.folder + "\n");
  std::fclose(out);
  std::fclose(err);
}
