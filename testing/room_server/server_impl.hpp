#pragma once
// The room server's inside, shared by its public face (room_server.cpp) and its websocket transport
// (connection.cpp). Everything but the scripting side's record runs on the one server thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/room_server/room_server.hpp"

namespace tavimo::room_server {

// One accepted websocket; the transport's concrete kinds live in connection.cpp.
class Connection : public std::enable_shared_from_this<Connection> {
public:
  virtual ~Connection() = default;
  virtual ClientId id() const = 0;
  virtual bool open() const = 0;
  virtual void send(std::string text) = 0;  // queued, in order
  virtual void close(std::uint16_t code, std::string reason) = 0;  // after what is queued
  virtual void drop() = 0;  // the TCP end at once, without a close frame
};

// forwarder_plane.cpp: the media server on the server's loop, and the forwarder inside a plane (or none).
std::unique_ptr<MediaPlane> make_forwarder_plane(boost::asio::any_io_executor executor);
SfuPlane* forwarder_of(MediaPlane& plane);

class Rooms;

struct RoomServer::Impl final : RoomLinks {
  Impl();
  ~Impl() override;

  ServerOptions options;
  std::unique_ptr<MediaPlane> media;
  boost::asio::io_context io;
  std::optional<boost::asio::ssl::context> tls;
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;
  std::unique_ptr<Rooms> rooms;

  // Shared with the scripting side.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Recorded> record;
  std::map<std::pair<ClientId, std::string>, std::size_t> expect_cursor;  // per client and kind
  std::vector<ClientId> connected;

  // Server thread only.
  ClientId next_client = 1;
  RefuseMode refusal = RefuseMode::None;
  bool stalled = false;
  std::deque<std::pair<std::weak_ptr<Connection>, std::string>> held;
  std::map<ClientId, std::shared_ptr<Connection>> connections;
  std::map<std::string, Intercept> intercepts;
  std::vector<std::shared_ptr<void>> hanging;  // connections kept without an answer

  void note(ClientId client, bool incoming, std::string kind, std::string text);

  void accept();  // connection.cpp
  void opened(const std::shared_ptr<Connection>& c);
  void closed(ClientId client);
  void on_text(const std::shared_ptr<Connection>& c, std::string text);

  // RoomLinks
  void send(ClientId client, const protocol::ServerMessage& message) override;
  void close(ClientId client, std::uint16_t code, std::string_view reason) override;
};

}  // namespace tavimo::room_server
