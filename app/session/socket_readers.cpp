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
#include "core/log.hpp"

namespace tavimo::session {

namespace asio = boost::asio;

namespace {

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

asio::awaitable<void> socket_reader_task(Leg leg, client::UdpSocketHandle socket, DatagramQueue datagrams) {
  std::vector<std::uint8_t> buffer(kReaderBufferBytes);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    auto n = co_await socket->async_receive_from(asio::buffer(buffer), from,
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    if (ec) {
      core::log::warn("recv_from", {{"err", ec.message()}, {"key", leg.debug_text()}});
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
      continue;
    }
    Datagram d{leg, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)),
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
    asio::co_spawn(executor, socket_reader_task(leg, std::move(socket), datagrams),
                   // The handler holds the signal: the reader's last completion still reaches its slot
                   // after the set that aborted it is gone.
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);  // a panic, not a quiet end of the reader
                   }));
    readers.add(std::move(signal));
  }
  return readers;
}

}  // namespace tavimo::session
