// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/session/socket_readers.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>

#include "client/peer/address.hpp"
#include "client/peer/udp_batch.hpp"
#include "core/log.hpp"

namespace tavimo::session {

namespace asio = boost::asio;

namespace {

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

asio::awaitable<void> socket_reader_task(Leg leg, client::UdpSocketHandle socket, DatagramQueue datagrams) {
  std::vector<std::uint8_t> buffer(kReaderBufferBytes);
  client::UdpBatch batch(kReaderBatch, kReaderSlotBytes);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    // A batch of what waits first: one wake-up of the loop for all of it.
    const std::size_t n = batch.read(socket->native_handle());
    for (std::size_t i = 0; i < n; ++i) {
      if (batch.truncated(i)) {
        // Longer than a slot (beyond a jumbo frame): cut, so dropped like a damaged datagram.
        core::log::warn("recvmmsg: datagram longer than a slot", {{"key", leg.debug_text()}});
        continue;
      }
      const auto bytes = batch.bytes(i);
      Datagram d{leg, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), client::to_socket_address(batch.sender(i))};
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
