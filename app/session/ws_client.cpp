// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/session/ws_client.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <variant>

#include "client/host_port.hpp"

namespace tavimo::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::expected<ServerUrl, SessionError> parse_server_url(std::string_view address) {
  auto fail = [&] { return std::unexpected(SessionError::with_text(SessionError::Kind::Url, std::string(address))); };
  ServerUrl url;
  std::string_view trimmed = address;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  url.trimmed = std::string(trimmed);
  url.ws_url = url.trimmed + "/ws";
  auto sep = address.find("://");
  if (sep == std::string_view::npos) return fail();
  auto scheme = address.substr(0, sep);
  std::uint16_t default_port = 0;
  if (scheme == "ws" || scheme == "http") {
    default_port = 80;
  } else if (scheme == "wss" || scheme == "https") {
    default_port = 443;
    url.tls = true;
  } else {
    return fail();
  }
  auto rest = address.substr(sep + 3);
  auto slash = rest.find('/');
  auto host_part = rest.substr(0, slash);
  auto hp = client::parse_host_port(host_part, default_port);
  if (!hp || hp->host.empty()) return fail();
  url.host = hp->host;
  url.port = hp->port;
  url.host_header = std::string(host_part);
  // The offset found in the address also fits ws_url, since trimming cut only its tail. The
  // appended "/ws" guarantees that the search finds a slash.
  auto ws_rest = std::string_view(url.ws_url).substr(sep + 3);
  url.target = std::string(ws_rest.substr(ws_rest.find('/')));
  return url;
}

// The order of the tests matters: eof belongs to the misc category and operation_aborted to the
// system one, so both must be matched before the category test would call them Io. A beast timeout
// has a category of its own and is therefore named explicitly, yet counts as Io, not Reset.
SessionError ws_error(const boost::system::error_code& ec, std::uint16_t http_status) {
  using K = WsFailure::Kind;
  WsFailure f{K::Other, http_status};
  if (ec == websocket::error::closed) {
    f.kind = K::Closed;
  } else if (ec == websocket::error::upgrade_declined || http_status != 0) {
    f.kind = K::Refused;
  } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == beast::error::timeout) {
    f.kind = ec == beast::error::timeout ? K::Io : K::Reset;
  } else if (ec == asio::error::bad_descriptor || ec == asio::error::not_connected ||
             ec == asio::error::operation_aborted) {
    f.kind = K::AlreadyClosed;
  } else if (ec.category() == asio::error::get_system_category() || ec.category() == asio::error::get_misc_category() ||
             ec.category() == boost::system::generic_category()) {
    f.kind = K::Io;
  }
  return SessionError::from_ws(f, ec.message());
}

namespace {

template <class Stream>
class BeastConnection final : public SignalingConnection {
public:
  template <class... A>
  explicit BeastConnection(std::unique_ptr<asio::ssl::context> tls, A&&... args)
      : tls_(std::move(tls)), ws_(std::forward<A>(args)...) {
    // Beast runs this callback while a read is in progress, so pings and pongs are noticed only
    // then. It captures this, so the object must stay where it is; open_websocket keeps it on the
    // heap.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close && control_) control_();
    });
  }

  Stream& stream() { return ws_; }

  // Waits for the next text message and skips binary ones, with a fresh buffer for each. A close
  // frame becomes a WsClose and a stream that ends without one a WsEnd, both as values; a
  // connection reset and other failures come back as errors.
  asio::awaitable<std::expected<WsItem, SessionError>> read() override {
    for (;;) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == websocket::error::closed) {
        open_ = false;
        const auto& reason = ws_.reason();
        WsClose close;
        // Without a code in the peer's close frame, close.code keeps its default.
        if (reason.code != websocket::close_code::none) close.code = static_cast<std::uint16_t>(reason.code);
        close.reason = std::string(reason.reason.data(), reason.reason.size());
        co_return WsItem{close};
      }
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset) {
        open_ = false;
        if (ec == asio::error::connection_reset) co_return std::unexpected(ws_error(ec));
        co_return WsItem{WsEnd{}};
      }
      if (ec) {
        open_ = false;
        co_return std::unexpected(ws_error(ec));
      }
      if (!ws_.got_text()) continue;
      co_return WsItem{WsText{beast::buffers_to_string(buffer.data())}};
    }
  }

  // The text is taken by value because asio::buffer merely points at it, and the coroutine frame
  // keeps it alive until the write ends. Beast allows one write at a time on a stream, so callers
  // must take turns.
  asio::awaitable<std::expected<void, SessionError>> send(std::string text) override {
    boost::system::error_code ec;
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ws_error(ec));
    co_return std::expected<void, SessionError>{};
  }

  asio::awaitable<std::expected<void, SessionError>> ping() override {
    boost::system::error_code ec;
    co_await ws_.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ws_error(ec));
    co_return std::expected<void, SessionError>{};
  }

  asio::awaitable<void> close() override {
    if (!open_) co_return;
    // Cleared before the wait, so a second call made during the closing handshake returns at once.
    open_ = false;
    boost::system::error_code ec;
    co_await ws_.async_close(websocket::close_code::none, asio::redirect_error(asio::use_awaitable, ec));
  }

  void abort() override {
    open_ = false;
    boost::system::error_code ec;
    // Skips the closing handshake; operations still pending on the socket finish with an error,
    // which ends the coroutines waiting on them.
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  void on_control_frame(std::function<void()> callback) override { control_ = std::move(callback); }
  bool is_open() const override { return open_ && ws_.is_open(); }

private:
  std::unique_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
  Stream ws_;
  std::function<void()> control_;
  bool open_ = true;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
// asio's own TLS stream: clang 16 finds two equally good teardowns for beast::ssl_stream.
using TlsWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

template <class Ws>
asio::awaitable<std::expected<void, SessionError>> handshake(Ws& ws, const ServerUrl& url) {
  // The 30 seconds limit the opening and closing handshakes. There is no idle limit and Beast
  // sends no keep-alive pings, so noticing a silent peer is left to the users of ping() and the
  // control callback.
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  websocket::response_type response;
  boost::system::error_code ec;
  co_await ws.async_handshake(response, url.host_header, url.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // The response holds a real status only when the server answered and declined. Other failures
    // must pass 0, because ws_error takes any nonzero status as Refused.
    auto status = ec == websocket::error::upgrade_declined ? static_cast<std::uint16_t>(response.result_int()) : 0;
    co_return std::unexpected(ws_error(ec, status));
  }
  co_return std::expected<void, SessionError>{};
}

}  // namespace

// The URL is held by reference across the waits, so the caller must keep it alive until this
// finishes. The socket is moved into the connection, after which the caller's pointer no longer
// reaches the open one and stopping has to go through the abort slot.
asio::awaitable<std::expected<std::unique_ptr<SignalingConnection>, SessionError>> open_websocket(
    std::shared_ptr<tcp::socket> socket, const ServerUrl& url, AbortSlot abort) {
  if (!url.tls) {
    auto conn = std::make_unique<BeastConnection<PlainWs>>(nullptr, std::move(*socket));
    *abort = [c = conn.get()] { c->abort(); };
    auto ok = co_await handshake(conn->stream(), url);
    *abort = {};
    if (!ok) co_return std::unexpected(std::move(ok.error()));
    co_return std::unique_ptr<SignalingConnection>(std::move(conn));
  }
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(asio::ssl::verify_peer);
  // Taken before the move: the context itself stays in place on the heap while its owner moves
  // into the connection.
  auto* raw_ctx = ctx.get();
  auto conn = std::make_unique<BeastConnection<TlsWs>>(std::move(ctx), std::move(*socket), *raw_ctx);
  *abort = [c = conn.get()] { c->abort(); };
  // Empties the slot on every way out. Being declared after conn, it is destroyed first, so the
  // slot's raw pointer never outlives a connection dropped by an early return.
  struct Clear {
    AbortSlot slot;
    ~Clear() { *slot = {}; }
  } clear{abort};
  auto& tls = conn->stream().next_layer();
  // The host check and the server name sent to the peer must both be set before the TLS handshake,
  // which uses them.
  tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
  if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
    co_return std::unexpected(ws_error(boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                                                 asio::error::get_ssl_category())));
  }
  boost::system::error_code ec;
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ws_error(ec));
  auto ok = co_await handshake(conn->stream(), url);
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return std::unique_ptr<SignalingConnection>(std::move(conn));
}

}  // namespace tavimo::session
