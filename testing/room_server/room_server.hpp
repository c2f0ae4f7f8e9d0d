#pragma once
// A small room server for tests and the local demo: the server side of the signaling protocol over a Beast
// websocket at "/ws" on one Asio thread, rooms and their options, routes with epochs, the relay of direct
// (peer-to-peer) negotiation, and a scripting seam through which tests expect, send, intercept, drop and
// refuse. Written to serve a handful of rooms correctly; no persistence, no authentication beyond a room's
// token. Never linked into the program.
//
// In-process use (tests, drivers): the server runs its own thread.
//   auto server = RoomServer::start({});            // 127.0.0.1, any free port, media server off
//   if (!server) fail(server.error());
//   connect to (*server)->url() + "/ws"             // "ws://127.0.0.1:<port>"; (*server)->port()
//   ... (*server)->expect(client, "join", 2s) ...   // scripting, from any thread
//   server->reset();                                // stops: connections end without close frames
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/client_message.hpp"
#include "protocol/server_message.hpp"
#include "testing/room_server/media_plane.hpp"

namespace tavimo::room_server {

// How a watch is routed.
enum class RoutePolicy : std::uint8_t {
  Sfu,         // through the media server (never chosen while there is none: then as P2p)
  P2p,         // direct between viewer and publisher
  P2pThenSfu,  // direct, and through the media server for a viewer whose direct route failed
};

// Which opt-ins `joined` offers.
struct OptIns {
  bool reception_updates = true;
  bool live_reconfigure = true;
  bool remote_control = true;
  bool direct_mesh = true;
  bool direct_layers = true;
  bool media_report = true;
};

struct RoomOptions {
  std::optional<std::string> token;  // required in `join` when set
  bool direct_only = false;
  bool send_capabilities = true;     // `joined` carries `capabilities`
  bool whip = false;                 // `whip_token` is answered (else `error` `whip_disabled`)
  OptIns opt_ins{};
  RoutePolicy routing = RoutePolicy::P2p;
  std::vector<protocol::IceServer> ice_servers;
};

struct TlsFiles {
  std::string certificate_chain;  // PEM
  std::string private_key;        // PEM
};

struct ServerOptions {
  std::string host = "127.0.0.1";  // loopback unless told otherwise
  std::uint16_t port = 0;  // 0: any free port
  std::optional<TlsFiles> tls;
  std::chrono::milliseconds ping_interval{0};  // websocket ping frames; 0: none
  RoomOptions rooms{};                         // options of rooms made on their first join
  std::map<std::string, RoomOptions> room_options;  // by room id, before `rooms`
  // The media server: the forwarder answers offers on loopback UDP (rooms may still switch it off).
  bool media = false;
};

class SfuPlane;

// How the server meets the next connections.
enum class RefuseMode : std::uint8_t {
  None,
  Reset,           // TCP reset before any HTTP
  Http503,         // "503 Service Unavailable" to the upgrade request
  Http404,         // "404 Not Found"
  NoHandshake,     // the upgrade request is read and never answered
  NoJoined,        // the websocket opens but `join` is never answered
};

struct Recorded {
  ClientId client = 0;
  bool incoming = false;  // from the client
  std::string kind;       // the tag, or "" for a text that is no readable message
  std::string text;
};

// What an intercept handler decides for a client message.
enum class Verdict : std::uint8_t { Handle, Swallow };
using Intercept = std::function<Verdict(ClientId client, const protocol::ClientMessage& message)>;

class RoomServer {
public:
  // Listens and starts the thread; the error text when the address cannot be bound or the TLS files fail.
  // A given media plane is used as it is; else the forwarder when `options.media`, else none: offers get
  // `error` `sfu_unavailable` and routing never chooses `sfu`.
  static std::expected<std::unique_ptr<RoomServer>, std::string> start(ServerOptions options,
                                                                       std::unique_ptr<MediaPlane> media = nullptr);
  ~RoomServer();  // stops the thread; connections end without close frames
  RoomServer(const RoomServer&) = delete;
  RoomServer& operator=(const RoomServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:port" (or wss), without "/ws".
  std::string url() const;

  // ---- scripting (any thread) ----

  // Waits up to `limit` for the next not yet expected message of that kind from the client; its text.
  std::optional<std::string> expect(ClientId client, std::string_view kind, std::chrono::milliseconds limit);
  // Waits until `count` clients have connected; their ids.
  std::vector<ClientId> wait_clients(std::size_t count, std::chrono::milliseconds limit);
  bool send(ClientId client, const protocol::ServerMessage& message);
  bool send_raw(ClientId client, std::string text);  // any text: unknown kinds, broken JSON
  // Every later client message of that kind goes to the handler first.
  void intercept(std::string kind, Intercept handler);
  bool drop(ClientId client);  // TCP end without a close frame
  bool close(ClientId client, std::uint16_t code, std::string reason);
  void refuse(RefuseMode mode);
  // While stalled the server reads on but neither handles nor answers; what came meanwhile is handled after.
  void stall(bool on);
  // Ends the room: every member gets `kicked` "sala fechada".
  void close_room(std::string_view room);
  // Switches the room's media server on or off; its members get `room_updated`. False for no such room.
  bool set_room_media(std::string_view room, bool on);

  // Runs `f` on the server thread with the forwarder (scripted media_closed, cut media, dropped packets,
  // counters); false when the media server is not the forwarder.
  bool with_forwarder(const std::function<void(SfuPlane&)>& f);

  std::vector<Recorded> recorded() const;
  std::optional<protocol::SessionId> session_of(ClientId client) const;
  std::optional<ClientId> client_of(protocol::SessionId session) const;

  struct Impl;

private:
  explicit RoomServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "sala fechada": the reason of `kicked` when a room ends.
inline constexpr std::string_view kRoomClosedReason = "sala fechada";
// The reason of `kicked` for a connection replaced by the same device joining again.
inline constexpr std::string_view kReplacedReason = "substituído por outra conexão";

}  // namespace tavimo::room_server
