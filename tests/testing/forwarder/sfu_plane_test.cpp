// The plane's answers to offers it cannot take, without media.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "testing/room_server/sfu_plane.hpp"

namespace tavimo::room_server {
namespace {

TEST(ForwarderPlane, OffersItCannotTakeGetAnErrorAndLeaveNoLeg) {
  boost::asio::io_context io;
  std::vector<std::string> closed;
  SfuSink sink;
  sink.media_closed = [&](SessionId, SessionId, std::optional<std::uint64_t>, const std::string& reason) {
    closed.push_back(reason);
  };
  SfuPlane plane(io.get_executor(), core::system_clock(), sink);
  EXPECT_FALSE(plane.offer(SessionId{1}, SessionId{1}, std::nullopt, "not an sdp"));
  EXPECT_FALSE(plane.offer(SessionId{2}, SessionId{1}, 3, ""));
  // A member's own stream with a watch attempt is no watch.
  EXPECT_FALSE(plane.offer(SessionId{1}, SessionId{1}, 3, "v=0\r\n"));
  EXPECT_EQ(plane.leg_count(), 0u);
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

}  // namespace
}  // namespace tavimo::room_server
