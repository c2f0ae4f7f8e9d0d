// The room server's websocket transport: accepting, TLS, the upgrade at "/ws" with its refusal modes, the
// write queue, pings, and reading text messages into the room logic.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>

#include "testing/room_server/server_impl.hpp"

namespace tavimo::room_server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

using PlainWs = ws::stream<beast::tcp_stream>;
using TlsWs = ws::stream<asio::ssl::stream<beast::tcp_stream>>;

// One client connection over either stream type. Each pending operation's handler holds a shared
// pointer to it, which keeps it alive while work is outstanding; it must therefore be made with
// make_shared, and start() called only after construction.
template <class Ws>
class WsConnection final : public Connection {
public:
  template <class... Args>
  WsConnection(RoomServer::Impl& server, ClientId id, Args&&... args)
      : server_(server), id_(id), ws_(std::forward<Args>(args)...), ping_timer_(server.io) {}

  ClientId id() const override { return id_; }
  bool open() const override { return open_; }

  // Text is queued only between the completed upgrade and the call to close(); outside that span
  // it is discarded.
  void send(std::string text) override {
    if (!open_ || closing_) return;
    outbox_.push_back(std::move(text));
    pump();
  }

  // The close waits behind what is already queued: send A, send B, close puts A, B and then the
  // close frame on the wire. A second call changes nothing, so the first code and reason stand.
  void close(std::uint16_t code, std::string reason) override {
    if (!open_ || closing_) return;
    closing_ = true;
    close_reason_ = ws::close_reason(static_cast<ws::close_code>(code), reason);
    pump();
  }

  // Ends the TCP socket directly, without a websocket close or TLS shutdown. It does not report to
  // the server itself: on an open connection the pending read fails and ended() does that.
  void drop() override {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    ping_timer_.cancel();
  }

  // TLS first when the stream has it, then the HTTP upgrade request.
  void start() {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                       [self = self()](beast::error_code ec) {
                                         if (!ec) self->read_request();
                                       });
    } else {
      read_request();
    }
  }

private:
  std::shared_ptr<WsConnection> self() { return std::static_pointer_cast<WsConnection>(shared_from_this()); }

  void read_request() {
    http::async_read(ws_.next_layer(), buffer_, request_, [self = self()](beast::error_code ec, std::size_t) {
      if (!ec) self->upgrade();
    });
  }

  // The refusal mode is read here and not at accept, so a change also affects connections whose
  // request is still arriving. The target must equal "/ws" exactly; "/ws?a=1" gets a 404.
  void upgrade() {
    const RefuseMode refusal = server_.refusal;
    if (refusal == RefuseMode::Http503) return answer(http::status::service_unavailable);
    if (refusal == RefuseMode::Http404 || request_.target() != "/ws" || !ws::is_upgrade(request_)) {
      return answer(http::status::not_found);
    }
    if (refusal == RefuseMode::NoHandshake) {
      // Holding a reference keeps the socket open with no answer; without it the connection would
      // be destroyed when this handler returns.
      server_.hanging.push_back(shared_from_this());
      return;
    }
    ws_.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(request_, [self = self()](beast::error_code ec) {
      if (ec) return;
      // Set before opened(), so that a message sent from inside that call is not discarded.
      // Reading starts last, so the server knows the client before its first text arrives.
      self->open_ = true;
      self->server_.opened(self);
      self->start_pings();
      self->read();
    });
  }

  void answer(http::status status) {
    // The write only refers to the response, so the handler holds it until the write is over.
    auto response = std::make_shared<http::response<http::string_body>>(status, request_.version());
    response->set(http::field::content_type, "text/plain");
    response->body() = std::string(http::obsolete_reason(status));
    response->keep_alive(false);
    response->prepare_payload();
    http::async_write(ws_.next_layer(), *response,
                      [self = self(), response](beast::error_code, std::size_t) { self->drop(); });
  }

  // Keeps one read outstanding at a time, so messages reach the server in order. Binary messages
  // are consumed and ignored.
  void read() {
    ws_.async_read(buffer_, [self = self()](beast::error_code ec, std::size_t) {
      if (ec) return self->ended();
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (self->ws_.got_text()) self->server_.on_text(self, std::move(text));
      self->read();
    });
  }

  void ended() {
    // The flag makes sure that closed() is called at most once, and not for a client that was
    // never announced through opened().
    if (!open_) return;
    open_ = false;
    ping_timer_.cancel();
    server_.closed(id_);
  }

  // Starts the next write if none is running, as the websocket stream allows one at a time. Queued
  // texts go first, and the close frame follows once the queue is empty.
  void pump() {
    if (writing_) return;
    if (!outbox_.empty()) {
      writing_ = true;
      ws_.text(true);
      ws_.async_write(asio::buffer(outbox_.front()), [self = self()](beast::error_code ec, std::size_t) {
        self->writing_ = false;
        if (ec) return;
        // Removed only now because the write reads straight from the string at the front; pushing
        // to the back of a deque leaves that string in place.
        self->outbox_.pop_front();
        self->pump();
      });
      return;
    }
    if (closing_ && !close_sent_) {
      close_sent_ = true;
      writing_ = true;
      ws_.async_close(close_reason_, [self = self()](beast::error_code) { self->writing_ = false; });
    }
  }

  // Each expiry sends a ping and arms the timer again; an interval of zero or less turns pings
  // off. Cancelling the timer or starting to close ends the chain.
  void start_pings() {
    const auto interval = server_.options.ping_interval;
    if (interval.count() <= 0) return;
    ping_timer_.expires_after(interval);
    ping_timer_.async_wait([self = self()](beast::error_code ec) {
      if (ec || !self->open_ || self->closing_) return;
      self->ws_.async_ping({}, [](beast::error_code) {});
      self->start_pings();
    });
  }

  RoomServer::Impl& server_;
  ClientId id_;
  Ws ws_;
  asio::steady_timer ping_timer_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::deque<std::string> outbox_;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  ws::close_reason close_reason_;
};

}  // namespace

// Takes one connection at a time and then calls itself again; an accept error, such as a closed
// acceptor, ends the loop.
void RoomServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    if (refusal == RefuseMode::Reset) {
      beast::error_code ignored;
      // Linger with a zero timeout makes the close send a TCP reset in place of an orderly end.
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
    } else if (tls) {
      auto c = std::make_shared<WsConnection<TlsWs>>(*this, next_client++, beast::tcp_stream(std::move(socket)), *tls);
      c->start();
    } else {
      auto c = std::make_shared<WsConnection<PlainWs>>(*this, next_client++, beast::tcp_stream(std::move(socket)));
      c->start();
    }
    accept();
  });
}

}  // namespace tavimo::room_server
