/*
 * Checks the stack configuration that peer_config builds, with and without video retransmission,
 * and what with_opus does to a configuration that already holds Opus. kTable is the expected codec
 * list; the parameterised tests walk it beside the built list, so an entry added, removed or moved
 * in one has to be matched in the other. Format parameters are looked up by payload type instead,
 * which keeps those checks independent of the order.
 */
#include "client/peer/peer_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tavimo::client {
namespace {

using rtc::Codec;

// One expected entry. rtx is compared for video only, and only in the run that asks for
// retransmission.
struct Expected {
  std::uint8_t pt;
  std::optional<std::uint8_t> rtx;
  Codec codec;
};

// Order counts, because row i is compared with config.codecs[i]. A codec can fill several rows
// that differ in their format parameters, as 127 and 35 do for H264.
const std::vector<Expected> kTable = {
    {127, 121, Codec::H264}, {125, 107, Codec::H264}, {108, 109, Codec::H264}, {124, 120, Codec::H264},
    {123, 119, Codec::H264}, {35, 36, Codec::H264},   {114, 115, Codec::H264}, {102, 103, Codec::H265},
    {98, 99, Codec::Vp9},    {100, 101, Codec::Vp9},  {45, 46, Codec::Av1},    {96, 97, Codec::Vp8},
    {106, 110, Codec::H265}, {111, 112, Codec::Opus},
};

class PeerConfigTable : public ::testing::TestWithParam<bool> {};

TEST_P(PeerConfigTable, PayloadTypesInOrderWithRetransmissionOnlyWhenAsked) {
  bool rtx = GetParam();
  auto config = peer_config(rtx);
  // Asserted, because the loop indexes both lists up to kTable.size() and would read past the end
  // of a shorter one.
  ASSERT_EQ(config.codecs.size(), kTable.size());
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    const auto& got = config.codecs[i];
    const auto& want = kTable[i];
    // Printed through int, since a uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << "entry " << i << " pt " << int(want.pt));
    EXPECT_EQ(got.pt, want.pt);
    EXPECT_EQ(got.codec, want.codec);
    bool video = rtc::is_video(got.codec);
    EXPECT_EQ(got.clock_rate, video ? 90000u : 48000u);
    if (video) {
      // For entry 0 this is 121 with retransmission and no value without it; NACK feedback is on
      // or off along with it.
      EXPECT_EQ(got.resend, rtx ? want.rtx : std::nullopt);
      EXPECT_EQ(got.fb_nack, rtx);
      EXPECT_TRUE(got.fb_pli && got.fb_fir && got.fb_remb && got.fb_transport_cc);
    } else {
      // The audio entry does not depend on video retransmission.
      EXPECT_EQ(got.resend, std::optional<std::uint8_t>(112));
      EXPECT_TRUE(got.fb_nack && got.fb_transport_cc);
      EXPECT_FALSE(got.fb_pli || got.fb_fir || got.fb_remb);
      EXPECT_EQ(got.channels, std::optional<std::uint8_t>(2));
    }
  }
}

TEST_P(PeerConfigTable, StackSettings) {
  auto config = peer_config(GetParam());
  EXPECT_TRUE(config.rtp_mode);
  EXPECT_EQ(config.stats_interval, std::chrono::milliseconds(1000));
  EXPECT_EQ(config.audio_send_buffer, 100u);
  EXPECT_EQ(config.stream_packet_count, 4096u);
  EXPECT_EQ(config.extensions.lookup(5), rtc::Extension::AbsoluteCaptureTime);
  // The standard extensions stay where they were.
  EXPECT_EQ(config.extensions.id_of(rtc::Extension::TransportSequenceNumber), std::optional<std::uint8_t>(3));
}

INSTANTIATE_TEST_SUITE_P(VideoRtx, PeerConfigTable, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "with_rtx" : "without_rtx"; });

TEST(PeerConfig, FormatParametersStayWithTheirCodec) {
  auto config = peer_config(true);
  // Takes the first entry with the payload type, wherever it stands in the list.
  auto by_pt = [&](std::uint8_t pt) {
    auto it = std::find_if(config.codecs.begin(), config.codecs.end(), [pt](const auto& p) { return p.pt == pt; });
    EXPECT_NE(it, config.codecs.end());
    return it->format.to_string();
  };
  EXPECT_EQ(by_pt(111), "minptime=10;useinbandfec=1");
  EXPECT_EQ(by_pt(127), "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f");
  EXPECT_EQ(by_pt(35), "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=4d001f");
  EXPECT_EQ(by_pt(102), "profile-id=1;tier-flag=0;level-id=180");
  EXPECT_EQ(by_pt(106), "profile-id=2;tier-flag=0;level-id=180");
  EXPECT_EQ(by_pt(98), "profile-id=0");
  EXPECT_EQ(by_pt(100), "profile-id=2");
  EXPECT_EQ(by_pt(45), "");
  EXPECT_EQ(by_pt(96), "");
  // The texts above cover only the payload types they name; this loop shows for the whole list
  // that no video entry carries an Opus parameter.
  for (const auto& p : config.codecs) {
    if (p.codec == Codec::Opus) continue;
    EXPECT_FALSE(p.format.min_ptime || p.format.use_inband_fec || p.format.stereo) << int(p.pt);
  }
}

TEST(WithOpus, LeavesExactlyOneOpusEntry) {
  rtc::PeerConfig config;  // the stack's defaults hold an Opus entry of their own
  // Opus under another payload type, with VP8 added after it, so the result shows both that older
  // Opus entries go and that the new one is placed last.
  config.add_codec(109, std::nullopt, Codec::Opus, 48000, 2, {});
  config.enable_vp8();
  auto out = with_opus(config);
  auto opus = std::count_if(out.codecs.begin(), out.codecs.end(), [](const auto& p) { return p.codec == Codec::Opus; });
  // Asserted, because back() below needs a list that is not empty.
  ASSERT_EQ(opus, 1);
  EXPECT_EQ(out.codecs.back().pt, 111);
  EXPECT_EQ(out.codecs.back().resend, std::optional<std::uint8_t>(112));
  EXPECT_TRUE(out.codecs.back().fb_nack);
  EXPECT_EQ(out.audio_send_buffer, 100u);
  // The other entries are kept as they were.
  EXPECT_TRUE(std::any_of(out.codecs.begin(), out.codecs.end(), [](const auto& p) { return p.codec == Codec::Vp8; }));
  // Applying it again changes nothing.
  EXPECT_EQ(with_opus(out).codecs, out.codecs);
}

}  // namespace
}  // namespace tavimo::client
