#pragma once
// The datagrams one poll of a Peer produces leave together: one sendmmsg per run of datagrams for the same
// socket, each message one datagram or a segmented send of several. How a run of messages goes on after a
// partial send or an error is kept apart from the socket, so a scripted send can show it.
#include <cstddef>
#include <expected>
#include <system_error>

namespace tavimo::client {

// The most datagrams one sendmmsg takes.
inline constexpr std::size_t kSendBatch = 32;

// Where a run stopped: `next` is the first datagram not sent; `error` is why (none: the run is done).
struct RunStop {
  std::size_t next = 0;
  std::error_code error;
};

// Whether a send error only loses this datagram (the route may still work) rather than the socket.
bool is_transient_send_error(const std::error_code& ec);
// Whether the send buffer is full: the datagram waits for room rather than being dropped.
inline bool is_send_buffer_full(const std::error_code& ec) {
  return ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again;
}

// Sends messages [first, count) with `send_some(from, n)`, which sends from the `from`-th on and returns
// how many went (at least one) or the error of the first. A message refused with a transient error is
// dropped (`dropped(index, error)`) and the run goes on after it; a full send buffer or a lasting error
// ends the run there.
template <class SendSome, class Dropped>
RunStop send_run(std::size_t first, std::size_t count, SendSome&& send_some, Dropped&& dropped) {
  std::size_t next = first;
  while (next < count) {
    std::expected<std::size_t, std::error_code> sent = send_some(next, count - next);
    if (sent) {
      next += *sent;
      continue;
    }
    if (is_send_buffer_full(sent.error()) || !is_transient_send_error(sent.error())) return {next, sent.error()};
    dropped(next, sent.error());
    ++next;
  }
  return {next, {}};
}

}  // namespace tavimo::client
