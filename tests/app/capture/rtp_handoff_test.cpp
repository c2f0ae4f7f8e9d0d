#include "app/capture/rtp_handoff.hpp"

#include <gtest/gtest.h>

namespace tavimo::capture {
namespace {

TEST(RtpHandoff, MediaPacketSharesThePayload) {
  RtpPacket packet;
  packet.payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  packet.rtp_timestamp = 0xfffffff0;
  packet.marker = true;
  const auto media = to_media_packet(packet, 70000, 102, "720");
  EXPECT_EQ(media.payload, packet.payload);  // shared, not copied
  EXPECT_EQ(media.seq_no, 70000u);
  EXPECT_EQ(media.time, 0xfffffff0u);
  EXPECT_EQ(media.payload_type, 102);
  EXPECT_TRUE(media.marker);
  EXPECT_EQ(media.rid, "720");
  EXPECT_EQ(to_media_packet(packet, 1, 96, std::nullopt).rid, std::nullopt);
}

TEST(RtpHandoff, AbsCaptureTimeIsNtpQ32) {
  using namespace std::chrono;
  EXPECT_EQ(abs_capture_ntp(core::WallTime{}), 2'208'988'800ull << 32);
  EXPECT_EQ(abs_capture_ntp(core::WallTime{seconds{1} + milliseconds{500}}), ((2'208'988'801ull) << 32) | 0x80000000u);
  EXPECT_EQ(abs_capture_ntp(core::WallTime{seconds{1'700'000'000} + nanoseconds{250'000'000}}),
            ((1'700'000'000ull + 2'208'988'800ull) << 32) | 0x40000000u);
  EXPECT_EQ(abs_capture_ntp(core::WallTime{seconds{-5}}), 2'208'988'800ull << 32);
}

}  // namespace
}  // namespace tavimo::capture
