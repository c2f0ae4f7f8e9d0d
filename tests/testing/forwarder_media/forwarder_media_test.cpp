// The forwarder between two project Peers on loopback: a publisher sending H.264 of three layers (made by
// x264enc at test time) and audio, a viewer receiving through the plane's legs.
#include "media_fixture.hpp"

#include <set>

#include "app/decode/common/keyframe.hpp"
#include "protocol/control.hpp"

namespace tavimo::room_server {
namespace {

using namespace test;

// The publisher's session id doubles as the stream's id, so (kStream, kStream) names the
// publisher's leg and (kViewer, kStream) the viewer's.
constexpr SessionId kStream{1}, kViewer{2};
// Goes in with the viewer's offer and must come back in its reception and close reports; the
// publisher's offer carries none.
constexpr std::uint64_t kAttempt = 5;

class ForwarderLoopback : public ::testing::Test {
protected:
  void SetUp() override {
    TAVIMO_REQUIRE_COMPONENT(have_h264_elements(),
                             "gst-launch-1.0 with x264enc, rtph264pay, rtpstreampay (gstreamer1.0-plugins-ugly, -good)");
    // The first call in the program does the encoding; a failed pipeline leaves the layers empty,
    // which would otherwise show up much later as missing video.
    ASSERT_FALSE(h264_layers()[0].empty()) << "GStreamer made no H.264";
    // Layer switches by request only: a loaded machine's delays would read as congestion on loopback.
    SfuPlaneOptions options;
    options.congestion_holds = false;
    plane.emplace(io.get_executor(), core::system_clock(), recorded.sink(), options);
    publisher = Client::make(io);
    viewer = Client::make(io);

    // Heights in the order of kRids, so layer index 0 is 360 and index 1 is 180 wherever the tests
    // compare indexes.
    const std::array<std::uint64_t, 3> layers = {360, 180, 90};
    // Offers and answers pass by direct calls before the io_context has run; the clients'
    // coroutines start only in run().
    auto offer = publisher->peer.create_offer(rtc::Direction::SendOnly, true, layers);
    ASSERT_TRUE(offer);
    auto answer = plane->offer(kStream, kStream, std::nullopt, *offer);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(publisher->peer.accept_answer(*answer));

    auto watch = viewer->peer.create_offer(rtc::Direction::RecvOnly, true, {});
    ASSERT_TRUE(watch);
    auto watch_answer = plane->offer(kViewer, kStream, kAttempt, *watch);
    ASSERT_TRUE(watch_answer) << watch_answer.error();
    ASSERT_TRUE(viewer->peer.accept_answer(*watch_answer));
    // The server's host candidate is in its answers.
    EXPECT_NE(watch_answer->find("a=candidate:"), std::string::npos);

    // The payload types are settled by the accepted answer, so the publisher can be made only
    // after the negotiation.
    ASSERT_TRUE(emplace_publisher(source, *publisher));
  }

  // The pointers are tested because a SetUp that skipped or failed early leaves them empty.
  void TearDown() override {
    if (publisher) publisher->stop();
    if (viewer) viewer->stop();
    stop_ = true;
    plane.reset();
    // run() leaves the io_context stopped, and without restart() run_for would return at once. The
    // short run gives cancelled waits time to resume and coroutines holding raw pointers to the
    // clients time to end before the fixture's members go.
    io.restart();
    io.run_for(100ms);
  }

  // Runs the script with the publisher sending until it ends.
  void run(std::function<asio::awaitable<void>()> script) {
    bool up = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          up = co_await wait_for(io, [&] { return publisher->up() && viewer->up(); });
          // An early return still reaches the completion handler below, so a failed connection
          // ends the run at once with `up` false.
          if (!up) co_return;
          asio::co_spawn(io, source->run(io, stop_), asio::detached);
          co_await script();
        },
        [&](std::exception_ptr e) {
          // The publisher's loop holds a reference to this flag and sees it when the io_context
          // next runs, in TearDown.
          stop_ = true;
          if (e) std::rethrow_exception(e);
          io.stop();
        });
    // Bounds the whole run: up to 10 s for connecting, then the script's own waits. If the time
    // runs out with work still pending, stopped() stays false and the check below fails.
    io.run_for(40s);
    EXPECT_TRUE(up) << "no connection";
    EXPECT_TRUE(io.stopped()) << "the script did not finish";
  }

  std::vector<rtc::MediaRtpPacket> viewer_video() const { return viewer->media(viewer->peer.state().video_mid); }
  // Keyframes (by timestamp) of that layer the viewer got.
  std::size_t keyframes_of(std::size_t layer) const {
    // A set of timestamps counts a keyframe once, however many of its packets match.
    std::set<std::uint32_t> frames;
    for (const auto& p : viewer_video()) {
      // The layer is known from the packet's bytes; payloads alike in two layers are absent from
      // the map and count for none.
      auto it = source->layer_of_payload.find(p.payload);
      if (it != source->layer_of_payload.end() && it->second == layer &&
          decode::payload_starts_keyframe(decode::VideoCodec::H264, p.payload))
        frames.insert(p.timestamp);
    }
    return frames.size();
  }

  // Members are destroyed in reverse order: `source` goes before the publisher it refers to, the
  // plane before `recorded`, whose address its sink holds, and the io_context last.
  asio::io_context io;
  Recorded recorded;
  std::optional<SfuPlane> plane;
  std::unique_ptr<Client> publisher, viewer;
  std::optional<Publisher> source;
  bool stop_ = false;
};

TEST_F(ForwarderLoopback, TheViewerGetsTheTopLayerAndAudio) {
  run([&]() -> asio::awaitable<void> {
    // Over 60 packets span several frames, so the loop below checks a real stretch of numbers and
    // not just the opening keyframe.
    EXPECT_TRUE(co_await wait_for(io, [&] { return keyframes_of(0) >= 1 && viewer_video().size() > 60; }));
    EXPECT_TRUE(co_await wait_for(io, [&] { return viewer->media(viewer->peer.state().audio_mid).size() > 20; }));
  });
  EXPECT_EQ(plane->current_layer(kViewer, kStream), 0u);
  ASSERT_FALSE(recorded.layers.empty());
  EXPECT_EQ(recorded.layers.back().viewer, kViewer);
  EXPECT_EQ(recorded.layers.back().rid, "360");
  ASSERT_EQ(recorded.receptions.size(), 1u);
  EXPECT_TRUE(recorded.receptions[0].compatible);
  EXPECT_EQ(recorded.receptions[0].attempt, kAttempt);
  EXPECT_EQ(recorded.receptions[0].codec, rtc::Codec::H264);

  auto video = viewer_video();
  ASSERT_FALSE(video.empty());
  auto viewer_pt = h264_pt(viewer->peer);
  // Payloads must come through byte for byte. Each one is looked up in `payloads`, which holds all
  // of them; the layer is checked only for those found in a single layer.
  for (std::size_t i = 0; i < video.size(); ++i) {
    ASSERT_TRUE(source->payloads.contains(video[i].payload)) << "packet " << i << " is no packet the publisher sent";
    auto it = source->layer_of_payload.find(video[i].payload);
    if (it != source->layer_of_payload.end()) {
      EXPECT_EQ(it->second, 0u) << "packet " << i;
    }
    EXPECT_EQ(video[i].payload_type, viewer_pt);
    EXPECT_TRUE(video[i].abs_capture_time) << "packet " << i;
    if (i > 0) {
      // The extended number keeps counting where the 16-bit one returns to 0, so the step of one
      // holds across a wrap as well.
      EXPECT_EQ(video[i].extended_sequence, video[i - 1].extended_sequence + 1) << "packet " << i;
    }
  }
  // The publisher stamps frame n with abs_base + n, so the first packet seen, say of frame 10, may
  // carry base + 10 but nothing lower.
  EXPECT_GE(video.front().abs_capture_time.value_or(rtc::AbsCaptureTime{}).ntp, source->abs_base);
  EXPECT_TRUE(decode::payload_starts_keyframe(decode::VideoCodec::H264, video.front().payload))
      << "the first packet forwarded starts a keyframe";
  auto audio = viewer->media(viewer->peer.state().audio_mid);
  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(audio.back().payload, (std::vector<std::uint8_t>{0xfc, 0xff, 0xfe}));

  const auto* legs = plane->counters(kViewer, kStream);
  ASSERT_TRUE(legs);
  // Not an equality: packets may have been counted out and still be on their way when the
  // io_context stopped.
  EXPECT_GE(legs->packets_out, video.size());
  // Three layers come in and one goes out; half is a loose lower bound that leaves room for
  // timing.
  EXPECT_GT(plane->counters(kStream, kStream)->packets_in, legs->packets_out / 2);
  // The first choice of a layer counts as a switch, so 1 means the layer never changed after it.
  EXPECT_EQ(plane->forward_counters(kViewer, kStream)->switches, 1u);
  EXPECT_EQ(plane->source_counters(kStream)->dropped, 0u);
}

// The publisher replays stored frames and cannot make a keyframe when asked. The request is only
// recorded as an event, and the switch has to wait for the next stored keyframe, up to 30 frames
// or about a second away.
TEST_F(ForwarderLoopback, SetLayerGetsKeyframesOfTheAskedLayerWithAKeyframeRequestUpstream) {
  run([&]() -> asio::awaitable<void> {
    // Waiting for a 360 keyframe first makes this a switch away from a running layer, not the
    // first choice of one.
    EXPECT_TRUE(co_await wait_for(io, [&] { return keyframes_of(0) >= 1; }));
    plane->set_layer(kViewer, kStream, 180);
    EXPECT_TRUE(co_await wait_for(io, [&] {
      bool asked = false;
      for (const auto& k : publisher->all<rtc::KeyframeRequest>()) asked = asked || k.rid == "180";
      return keyframes_of(1) >= 2 && asked;
    }));
  });
  EXPECT_EQ(plane->current_layer(kViewer, kStream), 1u);
  ASSERT_FALSE(recorded.layers.empty());
  EXPECT_EQ(recorded.layers.back().rid, "180");
  bool asked = false;
  for (const auto& k : publisher->all<rtc::KeyframeRequest>()) asked = asked || k.rid == "180";
  EXPECT_TRUE(asked) << "no keyframe request reached the publisher's 180 stream";
  // After the switch, only 180 packets arrive and the numbers stay continuous.
  auto video = viewer_video();
  // Packets before the first one known to be 180 may be of another layer; from then on a single
  // packet of another layer fails. Bytes found in two layers prove nothing and are passed over.
  bool switched = false;
  for (std::size_t i = 0; i < video.size(); ++i) {
    auto it = source->layer_of_payload.find(video[i].payload);
    if (it == source->layer_of_payload.end()) continue;
    auto layer = it->second;
    if (layer == 1) switched = true;
    if (switched) {
      EXPECT_EQ(layer, 1u) << "packet " << i;
    }
    // The publisher numbers each layer separately, so at the switch 360 may stand at 400 while 180
    // stands at 150. The forwarder has to join them into one run for the viewer.
    if (i > 0) {
      EXPECT_EQ(video[i].extended_sequence, video[i - 1].extended_sequence + 1) << "packet " << i;
    }
  }
}

TEST_F(ForwarderLoopback, APacketLostOnEachHopIsRepairedByRetransmission) {
  std::optional<std::uint16_t> lost;  // on the viewer's hop
  std::optional<rtc::Mid> video_mid;
  run([&]() -> asio::awaitable<void> {
    // The losses then fall inside a running stream, with packets before and after them.
    EXPECT_TRUE(co_await wait_for(io, [&] { return viewer_video().size() > 30; }));
    video_mid = viewer->peer.state().video_mid;
    const auto viewer_pt = h264_pt(viewer->peer);
    // First hop: the publisher's next video packet is lost on its way into the forwarder.
    EXPECT_TRUE(plane->drop_packets(kStream, kStream, true, 1));
    // Second hop: the next video packet to the viewer is lost on its way in.
    viewer->drop_in = [&](std::span<const std::uint8_t> d) {
      // Drops one packet only: once `lost` is set everything passes, the retransmission included.
      // The low seven bits of byte 1 are the payload type (the top bit is the marker), and bytes 2
      // and 3 the sequence number, high byte first: 0x12 0x34 gives 0x1234.
      if (lost || rtc::classify_datagram(d) != rtc::DatagramKind::Rtp || (d[1] & 0x7f) != viewer_pt) return false;
      lost = std::uint16_t(d[2] << 8 | d[3]);
      return true;
    };
    EXPECT_TRUE(co_await wait_for(io, [&] {
      if (!lost) return false;
      for (const auto& p : viewer_video())
        if (p.sequence == *lost && p.repaired) return true;
      return false;
    })) << "the packet lost on the viewer's hop did not come back";
    // Leaves time for a repair still under way on either hop before the numbers are checked for
    // holes.
    co_await sleep_for(io, 500ms);
  });
  EXPECT_EQ(plane->counters(kStream, kStream)->dropped, 1u);
  // The forwarder's receive streams asked for the packet lost on the first hop and got it.
  std::uint64_t nacks = 0, repaired = 0;
  auto* leg = plane->leg(kStream, kStream);
  ASSERT_TRUE(leg);
  // The dropped packet was simply the next video packet, which may belong to any of the three
  // layers, so the counters are summed over all their receive streams.
  for (const auto& rid : kRids) {
    auto rx = leg->peer().stack().stream_rx(*leg->video_mid(), rid);
    ASSERT_TRUE(rx);
    nacks += rx->counters().nacks;
    repaired += rx->counters().rtx_packets;
  }
  EXPECT_GT(nacks, 0u);
  EXPECT_GT(repaired, 0u);
  // Whatever was lost, the viewer has every number from its first packet to its last.
  auto video = viewer_video();
  // Repaired packets arrive late and out of order, so the numbers are sorted in a set. With 10 as
  // the first and 14 as the last, there must be exactly 5.
  std::set<std::uint64_t> seen;
  for (const auto& p : video) seen.insert(p.extended_sequence);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.size(), *seen.rbegin() - *seen.begin() + 1) << "a hole in the viewer's numbers";
  auto rx = viewer->peer.stack().stream_rx(*video_mid);
  ASSERT_TRUE(rx);
  EXPECT_GT(rx->counters().nacks, 0u);
}

TEST_F(ForwarderLoopback, ControlMessagesAreRelayedBothWaysWithTheViewersId) {
  run([&]() -> asio::awaitable<void> {
    std::string hello = "hello from the viewer";
    EXPECT_EQ(viewer->peer.send_data(client::kControlChannel, std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())),
              true);
    std::vector<std::uint8_t> to_viewer = {0x16, 0x04, 0x03};
    auto framed = protocol::relay_frame(kViewer, to_viewer);
    EXPECT_EQ(publisher->peer.send_data(client::kControlLossyChannel, framed), true);
    // Frames that name nobody of the stream, or are too short, go nowhere.
    EXPECT_EQ(publisher->peer.send_data(client::kControlChannel, protocol::relay_frame(SessionId{99}, to_viewer)), true);
    EXPECT_EQ(publisher->peer.send_data(client::kControlChannel, std::vector<std::uint8_t>{1, 2, 3, 4, 5}), true);
    // Session id 0 reaches every viewer.
    EXPECT_EQ(publisher->peer.send_data(client::kControlChannel, protocol::relay_frame(SessionId{0}, to_viewer)), true);
    // drive() may be asleep until the peer's next deadline; cancelling its timer makes it poll
    // again, so the messages queued above go out now.
    publisher->wake.cancel();
    viewer->wake.cancel();
    EXPECT_TRUE(co_await wait_for(io, [&] {
      return !publisher->received(client::ChannelKind::Control).empty() &&
             !viewer->received(client::ChannelKind::ControlLossy).empty() &&
             !viewer->received(client::ChannelKind::Control).empty() && plane->counters().relay_dropped == 2;
    }));
    // A duplicate or a wrongly routed message would have time to arrive here and break the exact
    // comparisons below.
    co_await sleep_for(io, 200ms);
  });
  // 21 is the length of the text without its closing zero. The publisher gets the viewer's bytes
  // framed with the viewer's id, while viewers get the bare bytes.
  auto expected = protocol::relay_frame(kViewer, std::span(reinterpret_cast<const std::uint8_t*>("hello from the viewer"), 21));
  EXPECT_EQ(publisher->received(client::ChannelKind::Control),
            std::vector<std::string>{std::string(expected.begin(), expected.end())});
  EXPECT_EQ(viewer->received(client::ChannelKind::ControlLossy), std::vector<std::string>{"\x16\x04\x03"});
  EXPECT_EQ(viewer->received(client::ChannelKind::Control), std::vector<std::string>{"\x16\x04\x03"});
  EXPECT_EQ(plane->counters().relay_dropped, 2u);
  EXPECT_EQ(plane->counters().relayed_to_publisher, 1u);
  // One frame was addressed to this viewer and one to all, which here means the same single
  // viewer. With the two dropped, that accounts for the publisher's four frames.
  EXPECT_EQ(plane->counters().relayed_to_viewers, 2u);
}

TEST_F(ForwarderLoopback, MediaClosedEndsTheLegWithItsReasonAndACutSaysNothing) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await wait_for(io, [&] { return viewer_video().size() > 10; }));
    EXPECT_TRUE(plane->cut_media(kViewer, kStream));
    co_await sleep_for(io, 100ms);
    // Packets already under way at the cut had 100 ms to arrive, so from here the count must stand
    // still while the publisher sends about nine more frames.
    auto before = viewer_video().size();
    co_await sleep_for(io, 300ms);
    EXPECT_EQ(viewer_video().size(), before) << "media went on after the cut";
    EXPECT_TRUE(recorded.closed.empty()) << "a cut is silent";
    // A cut leg still exists and can be closed; only the close reports a reason.
    EXPECT_TRUE(plane->close_media(kViewer, kStream, "sfu_node_lost"));
  });
  ASSERT_EQ(recorded.closed.size(), 1u);
  EXPECT_EQ(recorded.closed[0].member, kViewer);
  EXPECT_EQ(recorded.closed[0].stream, kStream);
  EXPECT_EQ(recorded.closed[0].attempt, kAttempt);
  EXPECT_EQ(recorded.closed[0].reason, "sfu_node_lost");
  EXPECT_EQ(plane->leg(kViewer, kStream), nullptr);
  EXPECT_EQ(plane->leg_count(), 1u);
  EXPECT_FALSE(plane->close_media(kViewer, kStream, "sfu_node_lost"));
  // The publisher's leg goes on; closing it names no watch attempt.
  EXPECT_TRUE(plane->close_media(kStream, kStream, "ice_disconnected"));
  ASSERT_EQ(recorded.closed.size(), 2u);
  EXPECT_EQ(recorded.closed[1].attempt, std::nullopt);
  EXPECT_EQ(plane->leg_count(), 0u);
}

}  // namespace
}  // namespace tavimo::room_server
