// The room server's TLS websocket connections (wss), compiled apart from the plain ones.
#include "testing/room_server/ws_connection.hpp"

namespace tavimo::room_server {

using namespace ws_connection;

void start_tls_connection(RoomServer::Impl& server, ClientId id, boost::asio::ip::tcp::socket socket) {
  std::make_shared<WsConnection<TlsWs>>(server, id, beast::tcp_stream(std::move(socket)), *server.tls)->start();
}

}  // namespace tavimo::room_server
