// A real watch leg: H.264 RTP from an in-process sender, handed to the leg as its peer's events, through
// the reorder buffer and the video receive pipeline into the stream's FrameSlot.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/decode/reception_side.hpp"
#include "client/peer/peer_config.hpp"
#include "tests/app/decode/fakes/fake_watch.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/integration/gst/rtp_recording.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/component.hpp"

namespace tavimo::decode {
namespace {

using namespace std::chrono_literals;
using tavimo::testing::have_element;
using tavimo::testing::record_rtp;
using tavimo::testing::RtpPacket;

using tavimo::testing::eventually;

// The peer's view of one plain RTP packet (no CSRC, no extension).
rtc::MediaRtpPacket media_packet_of(const RtpPacket& bytes) {
  rtc::MediaRtpPacket p;
  p.payload_type = bytes[1] & 0x7f;
  p.marker = (bytes[1] & 0x80) != 0;
  p.sequence = static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]);
  p.timestamp = tavimo::testing::rtp_timestamp(bytes);
  p.ssrc = static_cast<std::uint32_t>(bytes[8]) << 24 | static_cast<std::uint32_t>(bytes[9]) << 16 |
           static_cast<std::uint32_t>(bytes[10]) << 8 | bytes[11];
  p.payload.assign(bytes.begin() + 12, bytes.end());
  return p;
}

class WatchLegGst : public tavimo::testing::GstCriticalFreeTest {
protected:
  boost::asio::io_context io;
  core::ManualClock clock;
  fakes::FakeWatchHost host{io, clock};
  fakes::ScriptedPeer peer{clock};
};

TEST_F(WatchLegGst, H264RtpFromThePeerReachesTheFrameSlot) {
  TAVIMO_REQUIRE_COMPONENT(have_element("x264enc") && have_element("rtph264pay") && have_element("avdec_h264"),
                           "GStreamer H.264 elements");
  const auto packets = record_rtp(
      "videotestsrc num-buffers=20 pattern=ball ! video/x-raw,format=I420,width=160,height=96,framerate=30/1 ! "
      "x264enc tune=zerolatency key-int-max=10 speed-preset=ultrafast ! "
      "rtph264pay config-interval=-1 mtu=1200 pt=96 ! appsink name=out");
  ASSERT_GT(packets.size(), 10u);
  for (const auto& p : packets) ASSERT_EQ(p[0], 0x80);

  host.members[7] = "Ana";
  // Low latency: no jitter buffer and no synchronised sink between the pushes and the slot.
  host.low_latency_streams.insert(7);
  ReceptionOptions options;
  options.peer_of = [this](session::WatchLegCore&) -> WatchPeer* { return &peer; };
  auto reception = make_reception(host, std::move(options));
  ASSERT_TRUE(fakes::run_on(io, reception->start_watching(7, true)));
  ASSERT_NE(reception->leg(7), nullptr);

  // One drive per frame at the sender's pace, as the packets would arrive.
  peer.add(rtc::events::Connected{});
  for (std::size_t i = 0; i < packets.size(); ++i) {
    peer.add(media_packet_of(packets[i]));
    if (i + 1 < packets.size() && tavimo::testing::rtp_timestamp(packets[i + 1]) == tavimo::testing::rtp_timestamp(packets[i]))
      continue;
    auto deadline = fakes::run_on(io, reception->handle_event(7));
    ASSERT_TRUE(deadline);
    std::this_thread::sleep_for(33ms);
  }
  EXPECT_EQ(reception->leg(7)->status.packets, packets.size());
  EXPECT_EQ(reception->leg(7)->status.decoder, "avdec_h264 (software)");
  // Held packets go out once their hold has passed.
  clock.advance(1s);
  reception->release_due(clock.now());
  EXPECT_FALSE(reception->next_deadline());

  auto& status = reception->leg(7)->status;
  // Low latency keeps only the newest decoded frame: on a loaded machine most may be dropped on the way.
  ASSERT_TRUE(eventually([&] {
    fakes::run_on(io, reception->tick(clock.now()));
    return status.frame_slot && status.frame_slot->decoded_frames() >= 1;
  })) << status.state.debug_text() << " " << status.failure_code.value_or("-") << " " << host.lines.back();
  EXPECT_EQ(status.state.name(), "Playing") << status.state.debug_text() << " " << status.failure_code.value_or("-");
  auto frame = status.frame_slot->latest();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 160u);
  EXPECT_EQ(frame->height, 96u);
  // Without a presenter the frames reaching the slot finish their latency records.
  ASSERT_TRUE(status.latency_trace);
  auto summary = receive_stage_summary(*status.latency_trace, clock.now(), std::nullopt);
  ASSERT_TRUE(summary);
  EXPECT_GT(summary->frames, 0u);
  EXPECT_GT(host.soon_repaints->load(), 0);

  EXPECT_EQ(host.lines, (std::vector<std::string>{"pedindo para assistir Ana (modo controle remoto)", "mídia de Ana conectada",
                                                   "assistindo Ana: H.264 com avdec_h264 (software)"}));
  fakes::run_on(io, reception->stop_watching(7, true));
  EXPECT_EQ(reception->leg(7), nullptr);
  EXPECT_EQ(host.lines.back(), "parou de assistir Ana");
}

std::size_t entries(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

struct ProcessCounts {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  bool operator==(const ProcessCounts&) const = default;
};

ProcessCounts process_counts() {
  g_thread_pool_stop_unused_threads();
  return {entries("/proc/self/fd"), entries("/proc/self/task")};
}

// Real legs as the session makes them: a Peer on loopback with its socket readers in the leg's core, and
// the two pipelines started idle. Stopping every leg gives back every socket, descriptor and thread.
TEST_F(WatchLegGst, FiftyLegsLeaveNoDescriptorOrThreadBehind) {
  TAVIMO_REQUIRE_COMPONENT(have_element("avdec_h264") && have_element("opusdec"), "GStreamer H.264 and Opus decoders");
  auto reception = make_reception(host);
  std::vector<std::uint16_t> ports;
  auto start_leg = [&](std::uint64_t stream) {
    ASSERT_TRUE(fakes::run_on(io, reception->start_watching(stream, false)));
    auto* core = reception->leg(stream);
    ASSERT_NE(core, nullptr);
    auto peer = client::Peer::create(io.get_executor(), client::peer_config(true),
                                     *rtc::SocketAddress::parse("127.0.0.1:0"), true, clock);
    ASSERT_TRUE(peer) << peer.error().to_string();
    core->peer.emplace(std::move(*peer));
    ports.push_back(core->peer->local_addrs().at(0).port);
    core->readers = host.spawn_socket_readers(core->peer->sockets(), session::Leg::watch(stream));
    auto& leg = *find_watch_leg(*reception, stream);
    auto video = start_video_receive_pipeline(VideoCodec::H264, 96, {"avdec_h264", false}, {}, leg.media.clock, false);
    ASSERT_TRUE(video) << video.error().text();
    leg.media.video = std::move(*video);
    auto audio = start_audio_receive_pipeline(111, leg.media.clock);
    ASSERT_TRUE(audio) << audio.error().text();
    leg.media.audio = std::move(*audio);
    // One drive: the idle peer names its next deadline.
    auto deadline = fakes::run_on(io, reception->handle_event(stream));
    ASSERT_TRUE(deadline);
    EXPECT_TRUE(*deadline);
  };
  auto settle = [&] {
    io.restart();
    io.poll();
  };

  start_leg(1000);
  fakes::run_on(io, reception->stop_watching(1000, true));
  settle();
  ports.clear();
  const ProcessCounts baseline = process_counts();

  for (std::uint64_t stream = 101; stream <= 150; ++stream) start_leg(stream);
  ASSERT_EQ(reception->streams().size(), 50u);
  EXPECT_GT(process_counts().descriptors, baseline.descriptors);
  for (std::uint64_t stream = 101; stream <= 150; ++stream) fakes::run_on(io, reception->stop_watching(stream, true));
  settle();
  EXPECT_TRUE(reception->streams().empty());

  ProcessCounts after = process_counts();
  // Streaming threads end as their pipelines reach NULL; pooled ones may take a moment to leave.
  eventually([&] {
    after = process_counts();
    return after.descriptors == baseline.descriptors && after.threads <= baseline.threads;
  }, 5s);
  EXPECT_EQ(after.descriptors, baseline.descriptors);
  EXPECT_LE(after.threads, baseline.threads);
  ASSERT_EQ(ports.size(), 50u);
  for (auto port : ports) {
    boost::asio::ip::udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(boost::asio::ip::udp::v4(), ec);
    ASSERT_FALSE(ec);
    socket.bind({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec) << "port " << port << ": " << ec.message();
  }
}

}  // namespace
}  // namespace tavimo::decode
