// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/session/direct_setup.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

namespace tavimo::session {

namespace asio = boost::asio;

asio::awaitable<void> direct_setup_task(DirectSetup setup, PreparedQueue prepared) {
  // The list stays on the heap while the preparation reads it.
  auto ice = std::make_unique<std::vector<protocol::IceServer>>(std::move(setup.ice_servers));
  auto outcome = co_await prepare_direct_peer(std::move(setup.config), setup.pacing, setup.server_addr, *ice,
                                              setup.fallback_ip, setup.switches, std::move(setup.probes), *setup.clock);
  auto record = std::unique_ptr<PreparedConnection>(new PreparedConnection{
      std::move(outcome), std::move(*ice), setup.epoch, setup.viewer, setup.watch_stream, std::move(setup.offer),
      setup.switches.mode});
  co_await prepared->send(std::move(record));
}

void spawn_direct_setup(const asio::any_io_executor& executor, DirectSetup setup, PreparedQueue prepared) {
  asio::co_spawn(executor, direct_setup_task(std::move(setup), std::move(prepared)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

}  // namespace tavimo::session
