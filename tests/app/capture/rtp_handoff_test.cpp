/*
 * Checks the two conversions that hand an RTP packet on: one into a media packet with an extended
 * sequence number, the other into an outgoing packet stamped on the monotonic clock. Both tests
 * fill a packet, convert it and compare the result field by field.
 */
#include "app/capture/rtp_handoff.hpp"

#include <gtest/gtest.h>

namespace tavimo::capture {
namespace {

TEST(RtpHandoff, MediaPacketSharesThePayload) {
  RtpPacket packet;
  packet.payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  packet.rtp_timestamp = 0xfffffff0;
  packet.marker = true;
  // 70000 does not fit in 16 bits, so this also shows that the sequence number is carried wider
  // than the RTP header's own field.
  const auto media = to_media_packet(packet, 70000, 102, "720");
  EXPECT_EQ(media.payload, packet.payload);  // shared, not copied
  EXPECT_EQ(media.seq_no, 70000u);
  EXPECT_EQ(media.time, 0xfffffff0u);
  EXPECT_EQ(media.payload_type, 102);
  EXPECT_TRUE(media.marker);
  EXPECT_EQ(media.rid, "720");
  EXPECT_EQ(to_media_packet(packet, 1, 96, std::nullopt).rid, std::nullopt);
}

TEST(RtpHandoff, OutgoingPacketTakesTheFramesCaptureTimeOntoTheMonotonicClock) {
  using namespace std::chrono;
  const core::Instant handed{seconds{100}};
  const core::WallTime wall{seconds{1'700'000'000}};
  struct Case {
    const char* name;
    std::optional<core::WallTime> capture;
    core::Instant expected;
  };
  // `wall` and `handed` name the same moment on two clocks, so the packet's age carries over: 15
  // ms before `wall` becomes 99.985 s. An age of 200 s would land at minus 100 s, hence the
  // fallback to `handed`.
  const Case cases[] = {
      {"no capture time: the hand-off instant", std::nullopt, handed},
      {"captured 15 ms before the hand-off", wall - milliseconds{15}, handed - milliseconds{15}},
      {"a capture time after the hand-off is not believed", wall + milliseconds{1}, handed},
      {"older than the monotonic clock's origin", wall - seconds{200}, handed},
  };
  for (const auto& c : cases) {
    RtpPacket packet;
    packet.layer = 7;
    packet.pts = 33'000'000;
    packet.received_at = handed;
    packet.capture_time = c.capture;
    packet.epoch = 3;
    packet.rtp_timestamp = 9000;
    packet.marker = true;
    const auto out = to_outgoing_packet(std::move(packet), wall);
    EXPECT_EQ(out.capture_time, c.expected) << c.name;
    EXPECT_EQ(out.layer, session::kLightLayer) << c.name;
    EXPECT_EQ(out.frame_time, 33'000'000u) << c.name;
    EXPECT_EQ(out.generation, 3u) << c.name;
    EXPECT_EQ(out.rtp_time, 9000u) << c.name;
    EXPECT_TRUE(out.marker) << c.name;
  }
}

}  // namespace
}  // namespace tavimo::capture
