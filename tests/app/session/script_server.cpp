/*
 * Accepts websocket clients on loopback one after another and hands each to the script, with
 * blocking calls on a single thread. The constructor listens before it starts that thread, so a
 * client can connect as soon as it returns. The next client is accepted only when the script for
 * the current one has returned, and the destructor waits for a running script too.
 */
#include "script_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tavimo::session::testing {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct ScriptConnection::Impl {
  explicit Impl(tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<tcp::socket> ws;
};

ScriptConnection::ScriptConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScriptConnection::~ScriptConnection() = default;

// Beast answers pings and close frames only inside a read, so a script that stops reading leaves
// them unanswered.
std::optional<std::string> ScriptConnection::read() {
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  impl_->ws.read(buffer, ec);
  if (ec) return std::nullopt;
  return boost::beast::buffers_to_string(buffer.data());
}

// A failed write is not reported; the script learns of a lost client from its next read().
void ScriptConnection::send(const std::string& text) {
  boost::system::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
}

void ScriptConnection::ping() {
  boost::system::error_code ec;
  impl_->ws.ping({}, ec);
}

// Blocks until the client answers the close frame or the connection fails.
void ScriptConnection::close(std::uint16_t code, const std::string& reason) {
  boost::system::error_code ec;
  impl_->ws.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
}

void ScriptConnection::drop() {
  boost::system::error_code ec;
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  impl_->ws.next_layer().close(ec);
}

struct ScriptServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

ScriptServer::ScriptServer(Script script, int connections) : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free one, read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this, script = std::move(script), connections] {
    // A failed handshake also uses up a turn: with one connection, no further client is served.
    for (int i = 0; i < connections; ++i) {
      boost::system::error_code ec;
      tcp::socket socket(impl_->io);
      impl_->acceptor.accept(socket, ec);
      if (ec || stop_) return;
      auto impl = std::make_unique<ScriptConnection::Impl>(std::move(socket));
      impl->ws.accept(ec);
      if (ec) continue;
      ScriptConnection conn(std::move(impl));
      script(conn);
    }
  });
}

ScriptServer::~ScriptServer() {
  // Unblocks an accept still waiting with a connection of our own.
  stop_ = true;
  asio::io_context io;
  tcp::socket poke(io);
  boost::system::error_code ec;
  poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
  if (thread_.joinable()) thread_.join();
}

}  // namespace tavimo::session::testing
