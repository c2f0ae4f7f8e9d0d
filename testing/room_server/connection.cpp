// The room server's accepting side and its plain websocket connections.
#include "testing/room_server/ws_connection.hpp"

namespace tavimo::room_server {

using namespace ws_connection;

void RoomServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    if (refusal == RefuseMode::Reset) {
      beast::error_code ignored;
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
    } else if (tls) {
      start_tls_connection(*this, next_client++, std::move(socket));
    } else {
      std::make_shared<WsConnection<PlainWs>>(*this, next_client++, beast::tcp_stream(std::move(socket)))->start();
    }
    accept();
  });
}

}  // namespace tavimo::room_server
