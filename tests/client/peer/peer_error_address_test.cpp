/*
 * Compares tables of inputs with expected texts for two small pieces: the display text of
 * PeerError, and the conversion between asio endpoints and socket addresses, where an IPv4-mapped
 * IPv6 address becomes plain IPv4.
 */
#include <gtest/gtest.h>

#include "client/peer/address.hpp"
#include "client/peer/peer_error.hpp"

namespace tavimo::client {
namespace {

TEST(PeerError, DisplayTexts) {
  struct Row {
    PeerError error;
    std::string text;
  };
  // The expected text is built from the code's own message, because its wording depends on the
  // platform.
  auto refused = std::make_error_code(std::errc::connection_refused);
  const Row rows[] = {
      {PeerError::from_io(refused), "io: " + refused.message()},
      {PeerError::rtc("bad sdp"), "rtc: bad sdp"},
      {PeerError::from_stack("ice failed"), "rtc: ice failed"},
      {PeerError::unexpected("answer without a pending offer"), "answer without a pending offer"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.error.to_string(), r.text);
}

TEST(CanonicalAddress, MappedIpv4BecomesIpv4BothWays) {
  namespace ip = boost::asio::ip;
  struct Row {
    const char* endpoint_ip;
    std::uint16_t port;
    const char* canonical;
  };
  const Row rows[] = {
      {"::ffff:10.0.0.1", 5000, "10.0.0.1:5000"},
      {"10.0.0.1", 5000, "10.0.0.1:5000"},
      {"::1", 7, "[::1]:7"},
      {"2001:db8::ffff:10.0.0.1", 9, "[2001:db8::ffff:a00:1]:9"},  // not of the mapped form
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.endpoint_ip);
    ip::udp::endpoint ep(ip::make_address(r.endpoint_ip), r.port);
    auto addr = to_socket_address(ep);
    EXPECT_EQ(addr.to_string(), r.canonical);
    // Going back through an endpoint must not change the address, or comparing two canonical
    // addresses would fail.
    EXPECT_EQ(to_socket_address(to_endpoint(addr)), addr);
  }
  // The same rule for an address that was parsed from text and never was an endpoint.
  auto mapped = rtc::SocketAddress::parse("[::ffff:10.0.0.1]:5000");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(canonical(*mapped), rtc::SocketAddress::parse("10.0.0.1:5000"));
}

}  // namespace
}  // namespace tavimo::client
