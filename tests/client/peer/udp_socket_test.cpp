/*
 * Binds real loopback sockets through bind_udp_socket and checks the address, the non-blocking
 * mode, the buffer sizes and the errors. Since the system may grant less buffer than requested,
 * the first test accepts either outcome but requires the log to agree with what the socket
 * reports.
 */
#include "client/peer/udp_socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "client/peer/address.hpp"
#include "core/log.hpp"

namespace tavimo::client {
namespace {

TEST(BindUdpSocket, BindsWithLargeBuffersOrNotesTheCap) {
  boost::asio::io_context io;
  // Set up before the bind, so that the notes logged during it are caught.
  core::log::Capture capture;
  auto socket = bind_udp_socket(io.get_executor(), *rtc::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(socket) << socket.error().message();
  auto local = to_socket_address(socket->local_endpoint());
  EXPECT_EQ(local.ip, rtc::IpAddress::v4(127, 0, 0, 1));
  EXPECT_NE(local.port, 0);
  EXPECT_TRUE(socket->non_blocking());

  boost::asio::socket_base::receive_buffer_size rcv;
  boost::asio::socket_base::send_buffer_size snd;
  socket->get_option(rcv);
  socket->get_option(snd);
  auto noted = capture.find("capped");
  // A cap of 2 MiB still reports 4 MiB: the grant is half the report.
  bool rcv_capped = granted_buffer_bytes(rcv.value()) < kUdpBufferBytes;
  bool snd_capped = granted_buffer_bytes(snd.value()) < kUdpBufferBytes;
  // One note per capped buffer, so zero, one or two, depending on the limits of the host.
  EXPECT_EQ(noted.size(), std::size_t(rcv_capped) + std::size_t(snd_capped));
  for (const auto& r : noted) {
    EXPECT_EQ(*r.field("requested"), "4194304");
    EXPECT_TRUE(*r.field("buffer") == "receive" ? rcv_capped : snd_capped) << "only a capped buffer is noted";
  }
}

TEST(BindUdpSocket, AddressInUseIsAnError) {
  boost::asio::io_context io;
  auto first = bind_udp_socket(io.get_executor(), *rtc::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(first);
  // The second bind fails only while `first` still holds this port, so `first` has to outlive it.
  auto taken = to_socket_address(first->local_endpoint());
  auto second = bind_udp_socket(io.get_executor(), taken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::address_in_use);
}

TEST(BindUdpSocket, Ipv6WhenAvailable) {
  boost::asio::io_context io;
  auto socket = bind_udp_socket(io.get_executor(), *rtc::SocketAddress::parse("[::1]:0"));
  if (!socket) GTEST_SKIP() << "no IPv6 loopback: " << socket.error().message();
  EXPECT_EQ(socket->local_endpoint().protocol(), boost::asio::ip::udp::v6());
}

}  // namespace
}  // namespace tavimo::client
