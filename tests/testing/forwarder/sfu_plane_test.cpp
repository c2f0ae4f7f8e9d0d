// The plane's answers to offers it cannot take, without media.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "client/peer/peer.hpp"
#include "client/peer/peer_config.hpp"
#include "testing/room_server/media_leg.hpp"
#include "testing/room_server/sfu_plane.hpp"

namespace tavimo::room_server {
namespace {

TEST(ForwarderPlane, OffersItCannotTakeGetAnErrorAndLeaveNoLeg) {
  boost::asio::io_context io;
  std::vector<std::string> closed;
  SfuSink sink;
  // Collects the reason of every close the plane reports, so that the test can check that refused
  // offers and calls on absent legs report none.
  sink.media_closed = [&](SessionId, SessionId, std::optional<std::uint64_t>, const std::string& reason) {
    closed.push_back(reason);
  };
  SfuPlane plane(io.get_executor(), core::system_clock(), sink);
  // Equal ids with no attempt number make this a publisher's offer; the next call, with different
  // ids and attempt 3, is a watch.
  EXPECT_FALSE(plane.offer(SessionId{1}, SessionId{1}, std::nullopt, "not an sdp"));
  EXPECT_FALSE(plane.offer(SessionId{2}, SessionId{1}, 3, ""));
  // A member's own stream with a watch attempt is no watch.
  EXPECT_FALSE(plane.offer(SessionId{1}, SessionId{1}, 3, "v=0\r\n"));
  EXPECT_EQ(plane.leg_count(), 0u);
  // No offer was accepted, so the calls from here on meet a plane without legs: those with a
  // result return false, and the others must simply do nothing.
  EXPECT_FALSE(plane.add_candidate(SessionId{2}, "candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host"));
  EXPECT_FALSE(plane.close_media(SessionId{2}, SessionId{1}, "sfu_node_lost"));
  EXPECT_FALSE(plane.cut_media(SessionId{2}, SessionId{1}));
  EXPECT_FALSE(plane.drop_packets(SessionId{1}, SessionId{1}, true, 1));
  plane.close(SessionId{2}, SessionId{1});
  plane.close_member(SessionId{2});
  plane.set_layer(SessionId{2}, SessionId{1}, 360);
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(plane.current_layer(SessionId{2}, SessionId{1}), std::nullopt);
}

TEST(ForwarderPlane, TheReceptionStateNamesTheEntryTheVideoFlowsWith) {
  ForwardSource source;
  rtc::PayloadParams opus{111, std::nullopt, rtc::Codec::Opus, 48000, 2, {}};
  rtc::PayloadParams baseline{96, 97, rtc::Codec::H264, 90000, std::nullopt, {}};
  baseline.format.profile_level_id = 0x42001f;
  rtc::PayloadParams main = baseline;
  main.pt = 98;
  main.format.profile_level_id = 0x4d001f;
  source.payloads = {opus, baseline, main};
  // Without a payload type the first video entry is taken, here 96, although Opus stands before it
  // in the list.
  EXPECT_EQ(video_codec_of(source, std::nullopt)->format.profile_level_id, 0x42001fu) << "before any packet";
  // Both video entries are H.264 and differ in number and profile, so only the payload type of the
  // flowing packets tells them apart.
  EXPECT_EQ(video_codec_of(source, 98)->format.profile_level_id, 0x4d001fu);
  EXPECT_EQ(video_codec_of(source, 111)->pt, 96) << "not a video entry";
  // With no entries there is nothing to fall back on, and the result is empty.
  EXPECT_FALSE(video_codec_of(ForwardSource{}, 98));
}

// The program offers NACK and RTX for its sound; the forwarder keeps no audio history, so its answer takes
// neither and a viewer has nothing to ask for.
TEST(ForwarderLeg, AnswersNoAudioRepairItCannotGive) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, so the viewer and the leg can both use this address.
  auto local = *rtc::SocketAddress::parse("127.0.0.1:0");
  auto viewer = client::Peer::create(io.get_executor(), client::peer_config(true), local, true);
  ASSERT_TRUE(viewer);
  auto offer = viewer->create_offer(rtc::Direction::RecvOnly, true, {});
  ASSERT_TRUE(offer);
  // Checked first because the missing line in the answer means something only if the offer had it.
  ASSERT_NE(offer->find("a=rtcp-fb:111 nack"), std::string::npos) << *offer;
  auto leg = MediaLeg::create(io.get_executor(), core::system_clock(), 1, local);
  ASSERT_TRUE(leg);
  auto answer = (*leg)->accept_offer(*offer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find("a=rtcp-fb:111 nack"), std::string::npos) << *answer;
  // An RTX entry names the payload type it repairs with apt, so no apt=111 means no retransmission
  // stream for the Opus entry.
  EXPECT_EQ(answer->find("apt=111"), std::string::npos) << *answer;
}

}  // namespace
}  // namespace tavimo::room_server
