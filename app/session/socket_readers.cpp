// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/session/socket_readers.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstring>
#include <exception>

#include "client/peer/address.hpp"
#include "core/log.hpp"

namespace tavimo::session {

namespace asio = boost::asio;

namespace {

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// The sender of a datagram read by recvmmsg, canonical as the endpoint form gives it.
rtc::SocketAddress sender_of(const sockaddr_storage& from, socklen_t length) {
  asio::ip::udp::endpoint endpoint;
  if (length <= endpoint.capacity()) {
    std::memcpy(endpoint.data(), &from, length);
    endpoint.resize(length);
  }
  return client::to_socket_address(endpoint);
}

// The datagrams waiting on the socket, up to a batch, into `slots`; 0 when none wait (or on an error,
// which the next blocking read reports).
std::size_t read_batch(int fd, std::vector<std::uint8_t>& slots, std::array<mmsghdr, kReaderBatch>& messages,
                       std::array<iovec, kReaderBatch>& vectors, std::array<sockaddr_storage, kReaderBatch>& from) {
  for (std::size_t i = 0; i < kReaderBatch; ++i) {
    vectors[i] = {slots.data() + i * kReaderSlotBytes, kReaderSlotBytes};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &from[i];
    messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  }
  const int n = ::recvmmsg(fd, messages.data(), kReaderBatch, MSG_DONTWAIT, nullptr);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

asio::awaitable<void> socket_reader_task(Leg leg, client::UdpSocketHandle socket, DatagramQueue datagrams) {
  std::vector<std::uint8_t> buffer(kReaderBufferBytes);
  std::vector<std::uint8_t> slots(kReaderBatch * kReaderSlotBytes);
  std::array<mmsghdr, kReaderBatch> messages{};
  std::array<iovec, kReaderBatch> vectors{};
  std::array<sockaddr_storage, kReaderBatch> from_addrs{};
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    // A batch of what waits first: one wake-up of the loop for all of it.
    const std::size_t n = read_batch(socket->native_handle(), slots, messages, vectors, from_addrs);
    for (std::size_t i = 0; i < n; ++i) {
      const mmsghdr& m = messages[i];
      if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        // Longer than a slot (beyond a jumbo frame): cut, so dropped like a damaged datagram.
        core::log::warn("recvmmsg: datagram longer than a slot", {{"key", leg.debug_text()}});
        continue;
      }
      const auto* start = slots.data() + i * kReaderSlotBytes;
      Datagram d{leg, std::vector<std::uint8_t>(start, start + m.msg_len),
                 sender_of(from_addrs[i], m.msg_hdr.msg_namelen)};
      if (datagrams->closed()) co_return;
      if (datagrams->size() < datagrams->capacity()) {
        datagrams->try_push(std::move(d));
      } else if (!co_await datagrams->send(std::move(d))) {
        co_return;
      }
    }
    if (n == kReaderBatch) continue;  // more may wait

    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    auto got = co_await socket->async_receive_from(asio::buffer(buffer), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    if (ec) {
      core::log::warn("recv_from", {{"err", ec.message()}, {"key", leg.debug_text()}});
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
      continue;
    }
    Datagram d{leg, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)),
               client::to_socket_address(from)};
    if (!co_await datagrams->send(std::move(d))) co_return;
  }
}

}  // namespace

SocketReaders spawn_socket_readers(const asio::any_io_executor& executor, std::vector<client::UdpSocketHandle> sockets,
                                   Leg leg, DatagramQueue datagrams) {
  SocketReaders readers;
  for (auto& socket : sockets) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    // The handler keeps the signal alive: the reader's last wait still uses its slot after the set is gone.
    asio::co_spawn(executor, socket_reader_task(leg, std::move(socket), datagrams),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);  // a panic, not a quiet end of the reader
                   }));
    readers.add(std::move(signal));
  }
  return readers;
}

}  // namespace tavimo::session
