// A real H.264 stream over RTP through the watch leg's receive pipeline into its FrameSlot, then dumped.
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/decode/frame_dump.hpp"
#include "app/decode/receive_pipeline.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/integration/gst/rtp_recording.hpp"
#include "tests/support/component.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/file_text.hpp"

using namespace tavimo;
namespace fs = std::filesystem;

namespace {

using tavimo::testing::slurp;

// Records an encoded H.264 stream, groups its packets by frame and plays them into the receive
// pipeline, whose decoded pictures land in a frame slot that the dump writer reads. The writer
// sets the pace: its sleep hook pushes the next frame, waits for the decoder and only then moves
// the manual clock on. That ties each wait of the writer to one new picture instead of to real
// time. The files, the index and the printed line are checked at the end.
struct FrameDumpStream : tavimo::testing::GstTest {};

}  // namespace

TEST_F(FrameDumpStream, TwentyFramesOfTheStreamsSizeAndItsCaps) {
  for (const char* e : {"videotestsrc", "x264enc", "rtph264pay", "rtph264depay", "h264parse", "avdec_h264",
                        "videoconvert", "appsink"})
    TAVIMO_REQUIRE_COMPONENT(tavimo::testing::have_element(e), std::string("GStreamer element ") + e);
  const auto packets = tavimo::testing::record_rtp(
      "videotestsrc num-buffers=40 pattern=ball ! video/x-raw,width=96,height=64,framerate=30/1 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! rtph264pay config-interval=-1 mtu=1200 "
      "pt=96 ! appsink name=out");
  // The packets of each frame, in order.
  std::vector<std::vector<const tavimo::testing::RtpPacket*>> frames;
  // Packets of one frame share an RTP timestamp, so a change of timestamp opens a new group. The
  // test for i == 0 comes first, because there is no packet before it to compare with.
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (i == 0 || tavimo::testing::rtp_timestamp(packets[i]) != tavimo::testing::rtp_timestamp(packets[i - 1]))
      frames.emplace_back();
    // The groups point into packets, which must not be changed from here on.
    frames.back().push_back(&packets[i]);
  }
  // The dump takes 20 frames, so 30 leave some to spare.
  ASSERT_GE(frames.size(), 30u);

  decode::LegClock leg_clock(true);
  auto video = decode::start_video_receive_pipeline(decode::VideoCodec::H264, 96, {"avdec_h264", false}, {},
                                                    leg_clock, false);
  ASSERT_TRUE(video) << video.error().text();
  // One decoding thread: each frame comes out as soon as it went in.
  GstElement* dec = gst_bin_get_by_name(GST_BIN(video->pipeline), "dec");
  g_object_set(dec, "max-threads", 1, nullptr);
  gst_object_unref(dec);
  auto slot = video->frame_slot;

  test::TempDir dir;
  core::ManualClock clock;
  // Each wait of the writer feeds the pipeline the next frame and gives GStreamer's threads a bounded
  // moment to decode it into the slot.
  std::size_t next = 0;
  auto feed_one = [&] {
    // With the recording used up, the writer's waits only move the clock.
    if (next >= frames.size()) return;
    // Read before the push, so a frame decoded at once is still seen as new.
    const std::uint64_t before = slot->decoded_frames();
    for (const auto* p : frames[next]) tavimo::testing::push_rtp(video->source, *p);
    ++next;
    // Real time, because the manual clock stands still until this function returns. A frame that
    // yields no picture costs 2 s at most.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{2};
    while (slot->decoded_frames() == before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds{1});
  };
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  decode::FrameDump dump;
  dump.folder = (dir.path() / "dump").string();
  fs::create_directories(dump.folder);
  // The hook runs on the writer's thread and uses locals of the test by reference, so the writer
  // must be joined before they go away. Feeding comes before the clock moves, so the picture is in
  // the slot when the writer looks again.
  dump.deps = {.clock = &clock,
               .sleep =
                   [&](core::Duration d) {
                     feed_one();
                     clock.advance(d);
                   },
               .out = out,
               .err = err};
  protocol::ColorSpec announced{.depth = protocol::ColorDepth::Eight, .primaries = protocol::ColorPrimaries::Bt709,
                                .transfer = protocol::ColorTransfer::Bt709};
  decode::start_frame_dump(dump, {.announced = announced, .received = {}, .slot = slot});
  dump.writer.join();
  // A second start on the same dump must add nothing: the counts below stay at 20 files and 20
  // index lines.
  decode::start_frame_dump(dump, {.announced = announced, .received = {}, .slot = slot});

  fs::path folder = dump.folder;
  int rgba = 0, png = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    rgba += e.path().extension() == ".rgba";
    png += e.path().extension() == ".png";
    if (e.path().extension() == ".rgba") {
      // Four bytes a pixel without padding: 96 x 64 x 4 = 24 576 bytes.
      EXPECT_EQ(fs::file_size(e.path()), 96u * 64 * 4) << e.path();
    }
  }
  EXPECT_EQ(rgba, 20);
  // Only 3 of the 20 frames are also written as pictures.
  EXPECT_EQ(png, 3);
  std::string index = slurp(folder / "frames.txt");
  EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 20) << index;
  EXPECT_TRUE(index.starts_with("00 decodificado=")) << index;
  EXPECT_NE(index.find(" 96x64 Rgba8\n"), std::string::npos);
  // received was left empty, which the file must say in words.
  EXPECT_EQ(slurp(folder / "caps.txt"),
            "anunciado=" + announced.describe() + "\nrecebido=não informado\npico_nits=1000\n");
  std::fflush(out);
  std::rewind(out);
  char line[512] = {};
  // Reads the first line only, enough for the summary.
  std::fgets(line, sizeof line, out);
  EXPECT_EQ(std::string(line), "20 quadros gravados em " + dump.folder + "\n");
  std::fclose(out);
  std::fclose(err);
}
