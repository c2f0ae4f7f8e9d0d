/*
 * Converts Asio UDP endpoints into the stack's address form, copying the bytes in network order.
 */
#include "client/peer/address.hpp"

#include <algorithm>

namespace tavimo::client {

namespace ip = boost::asio::ip;

rtc::SocketAddress canonical(const rtc::SocketAddress& address) { return address.canonical(); }

rtc::SocketAddress to_socket_address(const ip::udp::endpoint& endpoint) {
  rtc::SocketAddress out;
  out.port = endpoint.port();
  auto addr = endpoint.address();
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    out.ip = rtc::IpAddress::v4(b[0], b[1], b[2], b[3]);
  } else {
    auto b = addr.to_v6().to_bytes();
    out.ip.family = rtc::AddressFamily::V6;
    std::copy(b.begin(), b.end(), out.ip.bytes.begin());
  }
  // Applied to both branches, so a mapped address from a dual-stack socket compares equal to its
  // plain IPv4 form.
  return out.canonical();
}

}  // namespace tavimo::client
