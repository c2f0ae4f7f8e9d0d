// The publish pipeline's RTP through a paced Peer to a second Peer on loopback, decoded again.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <map>
#include <set>

#include "app/session/packet_writer.hpp"
#include "app/capture/publish_pipeline.hpp"
#include "app/decode/common/rtp_packet.hpp"
#include "client/peer/peer.hpp"
#include "client/peer/peer_config.hpp"
#include "tests/client/peer/peer_driver.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/integration/gst/h264_decode.hpp"
#include "tests/support/component.hpp"
#include "tests/support/fake_encoders/fake_encoders.hpp"

namespace tavimo::capture {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using client::test::Driven;
using settings::VideoCodec;

// Pairs the packets with the payload type they were written with, which decoding needs later.
struct Received {
  std::vector<rtc::MediaRtpPacket> packets;
  std::uint8_t payload_type = 0;
};

// Walks the dynamic RTP range 96 to 127 and returns the lowest number the peer maps to H264, or
// nullopt. Asked after the answer is accepted, so it reflects what was negotiated.
std::optional<std::uint8_t> h264_payload_type(const client::Peer& peer) {
  for (int pt = 96; pt < 128; ++pt)
    if (peer.codec_of_payload(static_cast<std::uint8_t>(pt)) == rtc::Codec::H264) return static_cast<std::uint8_t>(pt);
  return std::nullopt;
}

// Starts the pipeline once both peers are connected and writes its packets as the session's writer does.
// Ends once everything written has arrived and the pipeline has been quiet for a second.
Received hand_off(const PublishStart& start, const PublishEnvironment& env) {
  Received out;
  asio::io_context io;
  auto local = *rtc::SocketAddress::parse("127.0.0.1:0");
  auto a_peer = client::Peer::create(io.get_executor(), client::peer_config(true), local, true);
  auto b_peer = client::Peer::create(io.get_executor(), client::peer_config(true), local, true);
  EXPECT_TRUE(a_peer && b_peer);
  // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned, hence
  // the explicit exit with an empty packet list.
  if (!a_peer || !b_peer) return out;
  Driven a(io, std::move(*a_peer)), b(io, std::move(*b_peer));
  std::vector<std::uint64_t> heights;
  // Heights go into the offer from two layers up, the same threshold that later decides whether
  // packets carry a rid; the two must agree. The three-layer test gives {180, 120, 90}.
  if (start.layers.size() >= 2)
    for (const auto& l : start.layers) heights.push_back(l.height);
  auto offer = a.peer.create_offer(rtc::Direction::SendOnly, false, heights);
  EXPECT_TRUE(offer);
  auto answer = b.peer.accept_offer(*offer);
  EXPECT_TRUE(answer);
  EXPECT_TRUE(a.peer.accept_answer(*answer));
  a.peer.set_pacing(client::PacingConfig{50'000'000, std::nullopt});
  const auto pt = h264_payload_type(a.peer);
  EXPECT_TRUE(pt);
  out.payload_type = pt.value_or(96);

  auto pipeline = start_publish_pipeline(start, env);
  EXPECT_TRUE(pipeline) << (pipeline ? "" : pipeline.error().debug_text());
  if (!pipeline) return out;

  for (Driven* d : {&a, &b}) {
    asio::co_spawn(io, read_socket(*d), asio::detached);
    asio::co_spawn(io, drive(*d), asio::detached);
  }
  auto received = [&] {
    std::vector<rtc::MediaRtpPacket> video;
    for (const auto& r : b.all<rtc::MediaRtpPacket>())
      if (r.mid == b.peer.state().video_mid) video.push_back(r);
    return video;
  };
  // The coroutine reaches its captures through the closure, so script must stay a named local that
  // outlives io.run_for.
  auto script = [&]() -> asio::awaitable<void> {
    bool up = co_await client::test::wait_for(io, [&] { return a.peer.state().connected && b.peer.state().connected; });
    EXPECT_TRUE(up) << "no connection";
    if (!up) co_return;
    EXPECT_TRUE(set_pipeline_state(pipeline->pipeline, GST_STATE_PLAYING));
    std::map<std::uint64_t, std::uint64_t> seq;  // per layer, owned by the writer
    asio::steady_timer tick(io);
    std::size_t written = 0;
    auto last_packet = std::chrono::steady_clock::now();
    for (auto end = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < end;) {
      // Empties the queue without blocking; the 2 ms wait below then lets the peers' coroutines
      // run on this same thread.
      while (auto packet = pipeline->rtp_rx.try_recv()) {
        ++written;
        last_packet = std::chrono::steady_clock::now();
        std::optional<std::string> rid;
        if (start.layers.size() >= 2) rid = start.layers[packet->layer].rid;
        // Each layer counts its own sequence from 0: packets of layers 0, 0, 1 get 0, 1, 0.
        const auto media = to_media_packet(*packet, seq[packet->layer]++, out.payload_type, rid);
        std::optional<std::uint64_t> abs;
        if (packet->capture_time) abs = session::ntp_time(*packet->capture_time);
        a.peer.write_media(true, media, abs);
      }
      a.wake.cancel();
      // Ends when something was written, as many packets arrived, and a second passed without a
      // new one. With 300 written and 299 arrived the loop goes on to its 40 s limit, and what did
      // arrive is still returned.
      if (written > 0 && received().size() >= written && std::chrono::steady_clock::now() - last_packet > 1s) break;
      tick.expires_after(2ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    out.packets = received();
  };
  // Stopping both peers lets their loops end and the context run dry; an exception from the script
  // is rethrown out of io.run_for instead.
  asio::co_spawn(io, script(), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    for (Driven* d : {&a, &b}) d->stop();
  });
  io.run_for(60s);
  // True when the work ran out within the 60 s; a coroutine still pending at the limit leaves it
  // false.
  EXPECT_TRUE(io.stopped());
  return out;
}

class RtpHandoffRun : public testing::GstTest {
protected:
  void SetUp() override {
    for (const char* name : {"x264enc", "rtph264pay", "rtph264depay", "avdec_h264"})
      TAVIMO_REQUIRE_COMPONENT(testing::have_element(name), name);
    profile_ = kLinuxProfile;
    // The source ends after 90 buffers, which lets the quiet second in hand_off come; is-live
    // paces it in real time.
    profile_.camera_branch = "videotestsrc name=camera_source is-live=true num-buffers=90 ! {} ! videoconvertscale";
    env_.profile = &profile_;
  }
  // Leaves layers empty, which means one stream without rids; tests change the copy they get.
  PublishStart camera_start() const {
    PublishStart start;
    start.target = session::CameraTarget{{"", "Cam", {}, {320, 180, 30, false}}};
    start.request.target = start.target;
    start.request.preset.audio = false;
    start.encoder = {VideoCodec::H264, "x264enc", false};
    return start;
  }
  ElementProfile profile_;
  PublishEnvironment env_;
};

TEST_F(RtpHandoffRun, CameraStreamDecodesAtTheOtherPeer) {
  auto start = camera_start();
  start.request.preset.kbps = 800;
  const auto got = hand_off(start, env_);
  ASSERT_FALSE(got.packets.empty());
  EXPECT_GE(testing::decode_frames(got.packets, got.payload_type), 50);  // of 90; a loaded machine may shed a few
  // Each frame's first packet carries the capture time.
  std::map<std::uint32_t, const rtc::MediaRtpPacket*> first;
  for (const auto& p : got.packets) {
    // Picks the lowest extended sequence per timestamp, so arrival order does not matter: 12 then
    // 11 keeps 11. The pointers stay valid because got is const.
    auto& slot = first[p.timestamp];
    if (slot == nullptr || p.extended_sequence < slot->extended_sequence) slot = &p;
  }
  int with_time = 0;
  for (const auto& [ts, p] : first) with_time += p->abs_capture_time.has_value() ? 1 : 0;
  EXPECT_EQ(with_time, static_cast<int>(first.size()));
}

TEST_F(RtpHandoffRun, FakeLadderArrivesAsThreeRids) {
  // Registered before hand_off, since the start below names qsvh264enc as its encoder.
  ASSERT_TRUE(testing::register_fake_hardware_encoders());
  auto start = camera_start();
  start.encoder = {VideoCodec::H264, "qsvh264enc", true};
  start.layers = {{"180", 320, 180, 600}, {"120", 212, 120, 400}, {"90", 160, 90, 300}};
  const auto got = hand_off(start, env_);
  std::set<std::string> rids;
  // A packet without a rid counts as "-", which makes the comparison fail rather than pass unseen.
  for (const auto& p : got.packets) rids.insert(p.rid.value_or("-"));
  EXPECT_EQ(rids, (std::set<std::string>{"180", "120", "90"}));
}

}  // namespace
}  // namespace tavimo::capture
