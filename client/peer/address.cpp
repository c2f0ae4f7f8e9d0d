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
  return out.canonical();
}

ip::udp::endpoint to_endpoint(const rtc::SocketAddress& address) {
  if (address.ip.is_v4()) {
    ip::address_v4::bytes_type b{};
    std::copy_n(address.ip.bytes.begin(), 4, b.begin());
    return {ip::address_v4(b), address.port};
  }
  ip::address_v6::bytes_type b{};
  std::copy_n(address.ip.bytes.begin(), 16, b.begin());
  return {ip::address_v6(b), address.port};
}

}  // namespace tavimo::client
