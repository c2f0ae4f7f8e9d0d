// A viewer's keyframe request over a real loopback connection: its PLI reaches the leg's drive step as a
// keyframe request, and the running encoder's next frame at the payloader is a keyframe.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>

#include "app/capture/leg_events.hpp"
#include "client/peer/address.hpp"
#include "client/peer/peer_config.hpp"
#include "gst_fixture.hpp"
#include "tests/app/capture/scripted_peers.hpp"
#include "tests/client/peer/peer_driver.hpp"
#include "tests/support/component.hpp"

namespace tavimo::capture {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A buffer without the delta-unit flag is a keyframe. The probe runs on a streaming thread while
// the test reads the counter, hence the atomic.
GstPadProbeReturn count_keyframe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info); b && !GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT))
    static_cast<std::atomic<int>*>(data)->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

class LegKeyframeRun : public testing::GstTest {};

TEST_F(LegKeyframeRun, LoopbackViewerPliGivesAKeyframeAtThePayloader) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("x264enc"), "x264enc");
  // At 30 frames a second, key-int-max=10000 puts the next periodic keyframe more than five
  // minutes away, so the interval cannot explain a new one in this test.
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=180,framerate=30/1 ! "
      "x264enc name=enc tune=zerolatency speed-preset=ultrafast key-int-max=10000 ! h264parse ! "
      "rtph264pay name=pay ! fakesink sync=false",
      nullptr);
  ASSERT_NE(pipeline, nullptr);
  std::atomic<int> keys{0};
  GstElement* pay = gst_bin_get_by_name(GST_BIN(pipeline), "pay");
  // On the payloader's sink pad a frame has not yet been split into RTP packets, so a keyframe
  // counts once.
  GstPad* pad = gst_element_get_static_pad(pay, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_keyframe, &keys, nullptr);
  gst_object_unref(pad);
  gst_object_unref(pay);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  asio::io_context io;
  auto local = *rtc::SocketAddress::parse("127.0.0.1:0");
  auto sender = client::Peer::create(io.get_executor(), client::peer_config(true), local, true);
  auto receiver = client::Peer::create(io.get_executor(), client::peer_config(true), local, true);
  ASSERT_TRUE(sender && receiver);
  auto offer = sender->create_offer(rtc::Direction::SendOnly, false, {});
  ASSERT_TRUE(offer);
  auto answer = receiver->accept_offer(*offer);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(sender->accept_answer(*answer));

  session::TransmissionCore core;
  // From here on the sending peer lives in `core`; `sender` has been moved from and must not be
  // used.
  core.peer.emplace(std::move(*sender));
  core.route = session::RouteKind::MediaServer;
  client::test::Driven viewer(io, std::move(*receiver));

  leg_testing::ScriptedLeg leg;  // host, actions and state; the peers are the real ones
  CorePeers peers(core);
  LegEventsContext ctx{leg.host, peers, leg.actions, leg.state, leg.control, nullptr, leg.bandwidth, leg.encoders,
                       pipeline, false};
  // Shared by three coroutines: drive_leg waits on it, while read_leg and the script cancel it to
  // get another round at once.
  asio::steady_timer leg_wake(io);
  bool stopping = false;

  auto read_leg = [&]() -> asio::awaitable<void> {
    auto socket = core.peer->sockets()[0];
    std::array<std::uint8_t, 2048> buf;
    asio::ip::udp::endpoint from;
    for (;;) {
      // as_tuple turns the cancel at the end of the test into an error value instead of an
      // exception.
      auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec || stopping) co_return;
      (void)core.peer->handle_datagram(client::to_socket_address(from), std::span(buf.data(), n));
      // The datagram may carry the PLI, so the drive step runs now rather than at its next
      // deadline.
      leg_wake.cancel();
    }
  };
  auto drive_leg = [&]() -> asio::awaitable<void> {
    while (!stopping) {
      auto next = co_await drive_leg_events(ctx);
      if (!next) {
        ADD_FAILURE() << next.error().to_string();
        co_return;
      }
      // Without a deadline of its own the leg is driven again after 50 ms.
      leg_wake.expires_at(next->value_or(std::chrono::steady_clock::now() + 50ms));
      // The result is ignored because expiry and cancel both mean another round; `stopping` alone
      // ends the loop.
      co_await leg_wake.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopping) co_return;
      (void)core.peer->handle_timeout(std::chrono::steady_clock::now());
    }
  };
  asio::co_spawn(io, read_leg(), asio::detached);
  asio::co_spawn(io, drive_leg(), asio::detached);
  asio::co_spawn(io, client::test::read_socket(viewer), asio::detached);
  asio::co_spawn(io, client::test::drive(viewer), asio::detached);

  auto script = [&]() -> asio::awaitable<void> {
    using client::test::wait_for;
    EXPECT_TRUE(co_await wait_for(io, [&] { return core.peer->state().connected && viewer.peer.state().connected; }));
    // A few packets so that the viewer knows the stream it asks about.
    for (int i = 0; i < 10; ++i) {
      client::MediaPacket p;
      p.payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x65, 0x88, 0x10});
      p.seq_no = 100 + i;
      // 3000 ticks of the 90 kHz clock are one frame at 30 frames a second.
      p.time = 3000 * i;
      p.payload_type = 127;
      p.marker = true;
      core.peer->write_media_plain(true, p);
    }
    leg_wake.cancel();
    // Both conditions are needed: the viewer must have received the stream, and the encoder's
    // opening keyframe must be counted before the baseline is taken.
    EXPECT_TRUE(co_await wait_for(io, [&] { return !viewer.all<rtc::MediaRtpPacket>().empty() && keys.load() >= 1; }));
    // The pause lets keyframes from the connection's start arrive first, so that they fall into
    // `before` and cannot pass for the answer.
    asio::steady_timer settle(io);
    settle.expires_after(200ms);
    co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
    const int before = keys.load();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(viewer.peer.request_keyframe());
    // Wakes the viewer's own loop, so the request does not sit until its next timer.
    viewer.wake.cancel();
    EXPECT_TRUE(co_await wait_for(io, [&] { return keys.load() > before; })) << "no keyframe after the request";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_GE(leg.host.snapshot().keyframe_requests, 1u);
  };
  // `stopping` is set before the waits are cancelled, because the resumed coroutines read it to
  // decide whether to leave. An exception from the script comes out of run_for.
  asio::co_spawn(io, script(), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    stopping = true;
    viewer.stop();
    core.peer->sockets()[0]->cancel();
    leg_wake.cancel();
  });
  // The context counts as stopped only if it ran out of work, so the check below fails if some
  // coroutine was still waiting after 30 s.
  io.run_for(30s);
  EXPECT_TRUE(io.stopped());
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

}  // namespace
}  // namespace tavimo::capture
