/*
 * Opens, sizes, binds and returns a UDP socket, stopping at the first step that fails. The buffer
 * sizes are set before the bind, so datagrams arriving right after it already find the larger
 * buffers. A smaller grant is only logged, and the setup goes on.
 */
#include "client/peer/udp_socket.hpp"

#include <boost/asio/socket_base.hpp>

#include "client/peer/address.hpp"
#include "client/peer/texts.hpp"
#include "core/log.hpp"

namespace tavimo::client {
namespace {

namespace ip = boost::asio::ip;

// Linux reports twice the size it granted (the kernel's bookkeeping share); a grant below the request
// means the system capped it (net.core.rmem_max / wmem_max).
template <class Option>
void note_cap(UdpSocket& socket, std::string_view which) {
  // Reads the size back, since Linux accepts a too large request silently and caps it. A failure
  // to read it is ignored, as this only feeds the log.
  Option reported;
  boost::system::error_code ec;
  socket.get_option(reported, ec);
  if (ec) return;
  const int granted = granted_buffer_bytes(reported.value());
  // A reported 8388608 is a grant of 4194304, the full request; a reported 425984 is a grant of
  // 212992 and gets logged.
  if (granted >= kUdpBufferBytes) return;
  core::log::info(texts::kBufferCapped, {{"buffer", which}, {"requested", kUdpBufferBytes}, {"granted", granted}});
}

}  // namespace

std::expected<UdpSocket, std::error_code> bind_udp_socket(const boost::asio::any_io_executor& executor,
                                                          const rtc::SocketAddress& local) {
  UdpSocket socket(executor);
  boost::system::error_code ec;
  auto endpoint = to_endpoint(local);
  // Closes with a separate error code, so the error that stopped the setup is the one returned.
  auto fail = [&socket](boost::system::error_code e) -> std::unexpected<std::error_code> {
    boost::system::error_code ignored;
    socket.close(ignored);
    return std::unexpected(std::error_code(e));
  };
  socket.open(endpoint.protocol(), ec);
  if (ec) return fail(ec);
  socket.set_option(boost::asio::socket_base::receive_buffer_size(kUdpBufferBytes), ec);
  if (ec) return fail(ec);
  note_cap<boost::asio::socket_base::receive_buffer_size>(socket, "receive");
  socket.set_option(boost::asio::socket_base::send_buffer_size(kUdpBufferBytes), ec);
  if (ec) return fail(ec);
  note_cap<boost::asio::socket_base::send_buffer_size>(socket, "send");
  socket.bind(endpoint, ec);
  if (ec) return fail(ec);
  socket.non_blocking(true, ec);
  if (ec) return fail(ec);
  return socket;
}

}  // namespace tavimo::client
