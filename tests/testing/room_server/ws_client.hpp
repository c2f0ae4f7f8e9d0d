#pragma once
// A raw Beast websocket client on loopback for the room server's tests: every wait has a limit.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "protocol/client_message.hpp"
#include "protocol/server_message.hpp"

namespace tavimo::room_server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using namespace std::chrono_literals;

class WsClient {
public:
  // The websocket handshake's outcome: empty on success, else the error text.
  std::string connect(std::uint16_t port, std::chrono::milliseconds limit = 3s) {
    beast::error_code result = asio::error::timed_out;
    bool done = false;
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().async_connect(endpoint, [&](beast::error_code ec) {
      if (ec) {
        result = ec;
        done = true;
        return;
      }
      ws_.async_handshake("127.0.0.1", "/ws", [&](beast::error_code ec2) {
        result = ec2;
        done = true;
      });
    });
    run(limit, done);
    return result ? result.message() : std::string();
  }

  void send(const protocol::ClientMessage& m) { send_raw(m.to_json()); }
  void send_raw(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }

  // The next text message; none at the limit or at the end of the connection.
  std::optional<std::string> read(std::chrono::milliseconds limit = 3s) {
    std::optional<std::string> out;
    bool done = false;
    buffer_.clear();
    ws_.async_read(buffer_, [&](beast::error_code ec, std::size_t) {
      done = true;
      if (ec) {
        closed_ = true;
        last_error_ = ec;
        return;
      }
      out = beast::buffers_to_string(buffer_.data());
    });
    run(limit, done);
    return out;
  }

  // Reads until a message of that kind; the ones before it are dropped.
  std::optional<protocol::ServerMessage> next(std::string_view tag, std::chrono::milliseconds limit = 3s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto text = read(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!text) return std::nullopt;
      auto m = protocol::parse_server_message(*text);
      if (m && m->tag() == tag) return std::move(*m);
    }
    return std::nullopt;
  }

  bool closed() const { return closed_; }
  beast::error_code last_error() const { return last_error_; }

private:
  void run(std::chrono::milliseconds limit, bool& done) {
    io_.restart();
    io_.run_for(limit);
    if (!done) {
      beast::error_code ignored;
      ws_.next_layer().socket().cancel(ignored);
      io_.restart();
      io_.run_for(1s);
    }
  }

  asio::io_context io_;
  ws::stream<beast::tcp_stream> ws_{io_};
  beast::flat_buffer buffer_;
  bool closed_ = false;
  beast::error_code last_error_;
};

}  // namespace tavimo::room_server::testing
