#pragma once
// Socket addresses between Asio endpoints and the stack's form, always canonical: an IPv4-mapped IPv6
// address (::ffff:a.b.c.d) becomes a.b.c.d before it is stored or compared.
#include <boost/asio/ip/udp.hpp>

#include "rtc/net/address.hpp"

namespace tavimo::client {

rtc::SocketAddress canonical(const rtc::SocketAddress& address);
rtc::SocketAddress to_socket_address(const boost::asio::ip::udp::endpoint& endpoint);  // canonical
// One definition for the whole transport, with the exchange drivers (client/udp_exchange.cpp).
boost::asio::ip::udp::endpoint to_endpoint(const rtc::SocketAddress& address);

}  // namespace tavimo::client
