/*
 * Offers a room server behind the LocalRoom interface in two forms: an object inside this process,
 * or a child process. Each room owns its server through a unique_ptr, so dropping the room
 * releases the server. The child picks its own port, so its first output line has to be awaited
 * and parsed before a room can be returned.
 */
#include "testing/demo/local_room.hpp"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "testing/demo/child_process.hpp"
#include "testing/room_server/room_server.hpp"

namespace tavimo::demo {
namespace {

class ForwardingRoom final : public LocalRoom {
public:
  explicit ForwardingRoom(std::unique_ptr<room_server::RoomServer> server) : server_(std::move(server)) {}
  std::uint16_t port() const override { return server_->port(); }

private:
  std::unique_ptr<room_server::RoomServer> server_;
};

// The port is stored because it is learned once, from the child's output; the in-process room asks
// its server each time.
class RoomProcess final : public LocalRoom {
public:
  RoomProcess(std::unique_ptr<ChildProcess> process, std::uint16_t port) : process_(std::move(process)), port_(port) {}
  std::uint16_t port() const override { return port_; }

private:
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_;
};

}  // namespace

std::expected<std::unique_ptr<LocalRoom>, std::string> start_local_room(bool direct_routes) {
  room_server::ServerOptions options;
  options.media = true;
  options.rooms.routing = direct_routes ? room_server::RoutePolicy::P2p : room_server::RoutePolicy::Sfu;
  auto server = room_server::RoomServer::start(std::move(options));
  if (!server) return std::unexpected(server.error());
  return std::make_unique<ForwardingRoom>(std::move(*server));
}

}  // namespace tavimo::demo

namespace tavimo::demo {

std::expected<std::unique_ptr<LocalRoom>, std::string> start_room_process(const std::filesystem::path& program,
                                                                          const std::vector<std::string>& env,
                                                                          bool direct_routes) {
  // Shared with the output callback, which can still be called for later lines after this function
  // has returned.
  struct FirstLine {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<std::string> line;
  };
  auto first = std::make_shared<FirstLine>();
  auto process = ChildProcess::start(
      program, {"tavimo-room-server", "--listen", "127.0.0.1:0", "--media", "on", "--routing", direct_routes ? "p2p" : "sfu"},
      env, [first](std::string_view line) {
        std::lock_guard lock(first->mutex);
        // Only the first line holds the address; later output must not replace it.
        if (!first->line) first->line = std::string(line);
        first->arrived.notify_all();
      });
  if (!process) return std::unexpected(process.error());
  std::unique_lock lock(first->mutex);
  // The predicate covers a line that came before the wait began. After ten seconds without one,
  // the empty text fails the check below and the process handle is dropped.
  first->arrived.wait_for(lock, std::chrono::seconds(10), [&] { return first->line.has_value(); });
  // "ws://127.0.0.1:<port>"
  const std::string line = first->line.value_or("");
  lock.unlock();
  const auto colon = line.rfind(':');
  if (!line.starts_with("ws://127.0.0.1:") || colon == std::string::npos)
    return std::unexpected("tavimo-room-server did not give its address: " + line);
  std::uint16_t port = 0;
  const auto digits = std::string_view(line).substr(colon + 1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc{} || port == 0) return std::unexpected("tavimo-room-server did not give its address: " + line);
  return std::make_unique<RoomProcess>(std::move(*process), port);
}

}  // namespace tavimo::demo
