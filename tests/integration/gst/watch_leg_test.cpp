// A real watch leg: H.264 RTP from an in-process sender, handed to the leg as its peer's events, through
// the reorder buffer and the video receive pipeline into the stream's FrameSlot.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/decode/reception_side.hpp"
#include "tests/app/decode/fakes/fake_watch.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/integration/gst/rtp_recording.hpp"
#include "tests/support/component.hpp"

namespace tavimo::decode {
namespace {

using namespace std::chrono_literals;
using tavimo::testing::have_element;
using tavimo::testing::record_rtp;
using tavimo::testing::RtpPacket;

// Waits for GStreamer's threads (not a time rule of ours): true once `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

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

class WatchLegGst : public tavimo::testing::GstTest {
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
      "videotestsrc num-buffers=20 pattern=ball ! video/x-raw,width=160,height=96,framerate=30/1 ! "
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
  ASSERT_TRUE(eventually([&] {
    fakes::run_on(io, reception->tick(clock.now()));
    return status.frame_slot && status.frame_slot->decoded_frames() >= 5;
  }));
  EXPECT_EQ(status.state.name(), "Playing");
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

}  // namespace
}  // namespace tavimo::decode
