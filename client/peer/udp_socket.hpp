#pragma once
// The Peer's UDP sockets: Asio sockets on the session thread's event loop, shared with the socket
// reader tasks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <system_error>

#include "rtc/net/address.hpp"

namespace tavimo::client {

using UdpSocket = boost::asio::ip::udp::socket;
using UdpSocketHandle = std::shared_ptr<UdpSocket>;

inline constexpr int kUdpBufferBytes = 4 * 1024 * 1024;

// The buffer size the system granted, from the size a socket reports (Linux reports twice the grant).
inline int granted_buffer_bytes(int reported) { return reported / 2; }

// A non-blocking socket of the address's family with 4 MiB receive and send buffers, bound to `local`.
// A system that grants smaller buffers is noted in the log; that is not an error.
std::expected<UdpSocket, std::error_code> bind_udp_socket(const boost::asio::any_io_executor& executor,
                                                          const rtc::SocketAddress& local);

}  // namespace tavimo::client
