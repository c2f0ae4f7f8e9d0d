// Two Peers on loopback, each with its own socket, driven by one io_context the way the session drives
// them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "client/peer/peer.hpp"
#include "client/peer/peer_config.hpp"
#include "tests/client/peer/peer_driver.hpp"

namespace tavimo::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using test::bytes_of;
using test::Driven;
using test::received;
using test::wait_for;

// One run through a whole session: offer and answer, connection, messages on both control channels
// in both directions, video and audio from the offerer, a keyframe request back, and the sender's
// counters. The script coroutine takes these steps in order, while the readers and drives of both
// peers run beside it on the same io_context.
TEST(PeerLoopback, ConnectCarryControlAndMediaAndAKeyframeRequest) {
  asio::io_context io;
  // Port 0 lets the system pick a free port for each of the two sockets.
  auto local = *rtc::SocketAddress::parse("127.0.0.1:0");
  auto a_peer = Peer::create(io.get_executor(), peer_config(true), local, true);
  auto b_peer = Peer::create(io.get_executor(), peer_config(true), local, true);
  ASSERT_TRUE(a_peer && b_peer);
  // Both live on this stack frame until run_for has returned, since the coroutines started below
  // refer to them.
  Driven a(io, std::move(*a_peer)), b(io, std::move(*b_peer));

  // Send-only, with an audio line and without simulcast layers.
  auto offer = a.peer.create_offer(rtc::Direction::SendOnly, true, {});
  ASSERT_TRUE(offer) << offer.error().to_string();
  auto answer = b.peer.accept_offer(*offer);
  ASSERT_TRUE(answer) << answer.error().to_string();
  ASSERT_TRUE(a.peer.accept_answer(*answer));

  for (Driven* d : {&a, &b}) {
    asio::co_spawn(io, read_socket(*d), asio::detached);
    asio::co_spawn(io, drive(*d), asio::detached);
  }
  // A call made on a peer from the script leaves output that its sleeping drive does not know of;
  // this has it polled now and not at the next deadline.
  auto wake_both = [&] {
    a.wake.cancel();
    b.wake.cancel();
  };

  constexpr int kPackets = 20;
  auto script = [&]() -> awaitable<void> {
    // Connected, with both control channels open on both sides.
    bool up = co_await wait_for(io, [&] {
      for (Driven* d : {&a, &b})
        if (!d->peer.state().connected || !d->peer.state().channels.open_id(0) || !d->peer.state().channels.open_id(1))
          return false;
      return true;
    });
    // EXPECT with an explicit co_return, because the ASSERT macros use a plain return, which a
    // coroutine does not allow.
    EXPECT_TRUE(up) << "no connection";
    if (!up) co_return;

    for (auto [d, tag] : {std::pair{&a, "a"}, std::pair{&b, "b"}}) {
      // Compared with true, because the call can succeed and still hold false when the channel did
      // not take the message.
      EXPECT_EQ(d->peer.send_data(kControlChannel, bytes_of(std::string(tag) + " control")), true);
      EXPECT_EQ(d->peer.send_data(kControlLossyChannel, bytes_of(std::string(tag) + " lossy")), true);
    }
    wake_both();
    bool carried = co_await wait_for(io, [&] {
      return received(a, ChannelKind::Control).size() == 1 && received(a, ChannelKind::ControlLossy).size() == 1 &&
             received(b, ChannelKind::Control).size() == 1 && received(b, ChannelKind::ControlLossy).size() == 1;
    });
    EXPECT_TRUE(carried);
    EXPECT_EQ(received(b, ChannelKind::Control), std::vector<std::string>{"a control"});
    EXPECT_EQ(received(b, ChannelKind::ControlLossy), std::vector<std::string>{"a lossy"});
    EXPECT_EQ(received(a, ChannelKind::Control), std::vector<std::string>{"b control"});
    EXPECT_EQ(received(a, ChannelKind::ControlLossy), std::vector<std::string>{"b lossy"});

    // H.264 as the offerer's first payload type, written as whole RTP packets.
    EXPECT_EQ(a.peer.codec_of_payload(127), rtc::Codec::H264);
    EXPECT_EQ(b.peer.codec_of_payload(127), rtc::Codec::H264);
    // The index goes into the payload, the timestamp and the capture time, so a lost, swapped or
    // mixed-up packet shows at the receiver. Packet 3 has seq_no 1003, time 99000 and payload[2]
    // equal to 3.
    for (int i = 0; i < kPackets; ++i) {
      MediaPacket p;
      p.payload = std::make_shared<const std::vector<std::uint8_t>>(
          std::vector<std::uint8_t>{0x65, 0x88, static_cast<std::uint8_t>(i), 0x10, 0x20});
      p.seq_no = 1000 + i;
      p.time = 90000 + 3000 * i;
      p.payload_type = 127;
      p.marker = true;
      // The first argument picks the video line; the last is the capture time the receiver finds
      // in abs_capture_time.
      EXPECT_TRUE(a.peer.write_media(true, p, 0x0123456789abcdefULL + i));
    }
    // Only the acceptance of this packet is checked, not its arrival.
    MediaPacket opus;
    opus.payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xfc, 0xff, 0xfe});
    opus.payload_type = 111;
    EXPECT_TRUE(a.peer.write_media_plain(false, opus));
    // The answerer only receives.
    EXPECT_FALSE(b.peer.write_media_plain(true, opus));
    wake_both();

    // The audio packet may be among b's events too, so packets are picked by media line before
    // they are counted.
    auto video = [&] {
      std::vector<rtc::MediaRtpPacket> out;
      for (const auto& r : b.all<rtc::MediaRtpPacket>())
        if (r.mid == b.peer.state().video_mid) out.push_back(r);
      return out;
    };
    EXPECT_TRUE(co_await wait_for(io, [&] { return video().size() >= kPackets; }));
    auto packets = video();
    EXPECT_EQ(packets.size(), std::size_t(kPackets));
    // A wrong count above does not end the test, so the loop is bounded by the packets that really
    // came.
    for (int i = 0; i < std::min<int>(kPackets, packets.size()); ++i) {
      EXPECT_EQ(packets[i].payload_type, 127);
      EXPECT_EQ(packets[i].timestamp, std::uint32_t(90000 + 3000 * i));
      EXPECT_EQ(packets[i].payload[2], i);
      EXPECT_EQ(packets[i].abs_capture_time.value_or(rtc::AbsCaptureTime{}).ntp, 0x0123456789abcdefULL + i);
    }

    // The request travels against the media, and has to name the sender's own video line when it
    // arrives there.
    EXPECT_TRUE(b.peer.request_keyframe());
    wake_both();
    EXPECT_TRUE(co_await wait_for(io, [&] {
      for (const auto& k : a.all<rtc::KeyframeRequest>())
        if (k.mid == a.peer.state().video_mid) return true;
      return false;
    })) << "no keyframe request at the sender";

    // Statistics counters come from the stack's per-second report.
    EXPECT_TRUE(co_await wait_for(io, [&] { return a.peer.state().stats_bytes_sent > 0; }));
  };

  // Ends the readers and drives once the script is done, also after its early co_return, so that
  // the io_context runs out of work. An exception from the script leaves through run_for instead.
  asio::co_spawn(io, script(), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    for (Driven* d : {&a, &b}) {
      d->stopping = true;
      d->peer.sockets()[0]->cancel();
      d->wake.cancel();
    }
  });
  // A cap, not a duration: it returns as soon as no work is left.
  io.run_for(30s);
  // True only if the work ran out; when the time limit ends the run with coroutines still waiting,
  // the io_context is not stopped.
  EXPECT_TRUE(io.stopped()) << "the loop did not finish";
}

}  // namespace
}  // namespace tavimo::client
