// An independent viewer (aiortc) through the forwarder: its offer goes to the plane, the publisher is a
// project Peer sending H.264 of three layers, and aiortc decodes the frames it gets.
#include "tests/testing/forwarder_media/media_fixture.hpp"

#include "protocol/control.hpp"
#include "tests/integration/interop/facade_driver.hpp"

namespace tavimo::room_server {
namespace {

using namespace test;

constexpr SessionId kStream{1}, kViewer{3};

// Tries the import in a child interpreter: exit code 0 means the module loads, while a missing
// interpreter or a failed import gives false.
bool python_has(const char* module) {
  testing::ChildProcess p({"/usr/bin/python3", "-c", std::string("import ") + module});
  return p.started() && p.wait() == 0;
}

TEST(ForwarderInterop, AnAiortcViewerDecodesTheForwardedVideo) {
  TAVIMO_REQUIRE_COMPONENT(python_has("aiortc"), "/usr/bin/python3 with aiortc (python3-aiortc)");
  TAVIMO_REQUIRE_COMPONENT(have_h264_elements(),
                           "gst-launch-1.0 with x264enc, rtph264pay, rtpstreampay (gstreamer1.0-plugins-ugly, -good)");
  ASSERT_FALSE(h264_layers()[0].empty()) << "GStreamer made no H.264";

  asio::io_context io;
  Recorded recorded;
  // Held in an optional so that the plane can be destroyed at a chosen point of the teardown,
  // before io runs its last handlers.
  std::optional<SfuPlane> plane;
  plane.emplace(io.get_executor(), core::system_clock(), recorded.sink());
  auto publisher = Client::make(io);
  const std::array<std::uint64_t, 3> layers = {360, 180, 90};
  auto offer = publisher->peer.create_offer(rtc::Direction::SendOnly, true, layers);
  ASSERT_TRUE(offer);
  auto answer = plane->offer(kStream, kStream, std::nullopt, *offer);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(publisher->peer.accept_answer(*answer));
  Publisher source(*publisher);
  // Read only after the answer is accepted, so that the source sends with the payload types of the
  // finished negotiation.
  source.video_pt = h264_pt(publisher->peer).value_or(0);
  source.audio_pt = opus_pt(publisher->peer).value_or(0);
  // The publisher's channels are open before the viewer's first message comes to be relayed.
  bool up = false;
  // The completion handler stops io as soon as the wait ends, so the 15 s below are an upper bound
  // and not a fixed delay.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { up = co_await wait_for(io, [&] { return publisher->up(); }); },
      [&](std::exception_ptr) { io.stop(); });
  io.run_for(15s);
  ASSERT_TRUE(up) << "the publisher did not connect";
  // A stopped io_context returns from run_for at once until it is restarted.
  io.restart();

  testing::ChildProcess viewer({"/usr/bin/python3", std::string(TAVIMO_FORWARDER_PEERS_DIR) + "/forwarder_viewer.py"});
  ASSERT_TRUE(viewer.started());
  auto watch = testing::read_sdp(viewer, 20s);
  ASSERT_TRUE(watch) << "aiortc gave no offer";
  // The viewer's id differs from the stream's and an attempt number is given, which makes this
  // offer a watch of kStream.
  auto watch_answer = plane->offer(kViewer, kStream, 1, *watch);
  ASSERT_TRUE(watch_answer) << watch_answer.error();
  testing::send_sdp(viewer, *watch_answer);

  std::vector<std::string> lines;
  // Searches every line kept so far, because the frame and audio reports may come in either order
  // and over several polls.
  auto said = [&](std::string_view prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  bool stop = false;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Media is sent alongside the wait below; the source holds a reference to stop, which ends
        // it once the wait is over.
        asio::co_spawn(io, source.run(io, stop), asio::detached);
        done = co_await wait_for(
            io,
            [&] {
              // The child's output is read inside the polled condition, so lines are gathered only
              // while the wait is running.
              viewer.pump();
              while (auto l = viewer.next_line()) lines.push_back(*l);
              return said("frame 640x360") && said("audio") && !publisher->received(client::ChannelKind::Control).empty();
            },
            30s);
      },
      [&](std::exception_ptr e) {
        // Set before the rethrow so that the source is told to end on failure too; the exception
        // then leaves through run_for and fails the test.
        stop = true;
        if (e) std::rethrow_exception(e);
        io.stop();
      });
  // Longer than the 30 s of the wait, so a viewer that stays silent ends in done == false through
  // the wait's own timeout.
  io.run_for(40s);
  EXPECT_TRUE(done);
  EXPECT_TRUE(said("frame 640x360")) << "aiortc decoded no frame of the top layer";
  EXPECT_TRUE(said("audio")) << "aiortc got no audio";
  ASSERT_EQ(recorded.receptions.size(), 1u);
  EXPECT_TRUE(recorded.receptions[0].compatible);
  // Layer 0 is the first of the offered heights, 360, and matches the 640x360 frame the viewer
  // reported.
  EXPECT_EQ(plane->current_layer(kViewer, kStream), 0u);
  // aiortc's control message reached the publisher with the viewer's id in front.
  std::string hello = "hello-from-aiortc";
  auto framed = protocol::relay_frame(kViewer, std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
  // Comparing the whole list also shows that the message was relayed exactly once.
  EXPECT_EQ(publisher->received(client::ChannelKind::Control),
            std::vector<std::string>{std::string(framed.begin(), framed.end())});

  viewer.write("bye\n");
  viewer.close_stdin();
  publisher->stop();
  // The plane goes first, then io runs for up to 100 ms so that handlers left by the closing can
  // finish while the objects declared above still exist.
  plane.reset();
  io.restart();
  io.run_for(100ms);
}

}  // namespace
}  // namespace tavimo::room_server
