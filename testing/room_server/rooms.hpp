#pragma once
// The room server's signaling logic without sockets: members, rooms, streams, routes and their epochs, the
// relay of direct negotiation, remote control and tokens. Fed the messages read from each connection and
// told when a connection ends; answers through `Links`. One thread (the server's event loop).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/client_message.hpp"
#include "protocol/server_message.hpp"
#include "testing/room_server/media_plane.hpp"
#include "testing/room_server/room_server.hpp"

namespace tavimo::room_server {

class Rooms final : public MediaEvents {
public:
  using Links = RoomLinks;

  Rooms(const ServerOptions& options, MediaPlane& media, Links& links);

  void message(ClientId client, const protocol::ClientMessage& message);
  // A text that is no readable message: `error` `invalid_message` naming the fault; the connection stays.
  void unreadable(ClientId client, std::string fault);
  // The connection ended: its member leaves.
  void gone(ClientId client);

  // Every member gets `kicked` "sala fechada"; the room is gone.
  void close_room(std::string_view room);
  // Switches the room's media server; members get `room_updated`. False for an unknown room.
  bool set_room_media(std::string_view room, bool on);
  // While set, `join` is read and never answered.
  void hold_joins(bool on) { hold_joins_ = on; }

  std::optional<SessionId> session_of(ClientId client) const;
  std::optional<ClientId> client_of(SessionId session) const;

  // MediaEvents: what the media plane tells members.
  void stream_layer(SessionId viewer, SessionId stream, std::uint64_t epoch, std::optional<std::string> current,
                    std::vector<protocol::Layer> available) override;
  void media_closed(SessionId member, SessionId stream, std::optional<std::uint64_t> watch_attempt,
                    std::string reason) override;
  void reception_state(SessionId viewer, SessionId stream, bool compatible, protocol::SafeCodecSpec codec) override;
  std::optional<std::uint64_t> route_epoch(SessionId viewer, SessionId stream) const override;
  std::vector<protocol::Layer> stream_layers(SessionId stream) const override;

private:
  struct Member {
    ClientId client = 0;
    std::string room;
    std::string name;
    bool guest = false;
    std::optional<protocol::ClientKind> kind;
    std::optional<std::string> device;
    std::optional<std::string> platform;
    std::optional<std::string> version;
    protocol::JoinRoute route = protocol::JoinRoute::Auto;
    bool live_updates = false;  // enable_live_updates seen
    bool reception_updates = false;  // enable_reception_updates seen
    bool direct_layers = false;
  };
  // One viewer's route to a stream.
  struct Route {
    std::uint64_t epoch = 0;
    std::optional<std::uint64_t> watch_attempt;
    protocol::RouteMode mode = protocol::RouteMode::Pending;
    std::optional<std::uint32_t> max_height;  // the viewer's last `set_layer` (or `watch`)
  };
  struct Stream {
    std::vector<protocol::Layer> layers;
    protocol::ColorSpec color;
    protocol::StreamCapabilities capabilities;
    std::uint64_t epochs = 0;                    // the last epoch given
    std::optional<std::uint64_t> publisher_sfu;  // the epoch of the publisher's media-server route
    std::map<SessionId, Route> routes;           // by viewer
    protocol::PublicationState publication;
    protocol::ControlState control;
  };
  struct Room {
    RoomOptions options;
    bool media_on = true;
    std::vector<SessionId> members{};  // in joining order
    std::map<SessionId, Stream> streams{};  // by publisher
  };

  using CM = protocol::ClientMessage;
  using SM = protocol::ServerMessage;

  void send(SessionId member, const SM& message);
  void error(ClientId client, protocol::ErrorCode code, std::string text);
  void broadcast(const Room& room, const SM& message, std::optional<SessionId> except = {});
  bool sfu_possible(const Room& room) const;
  protocol::RoomCapabilities capabilities(const Room& room) const;

  void join(ClientId client, const CM::Join& m);
  void leave(SessionId self);
  void in_room(SessionId self, Member& member, Room& room, const CM::Kind& kind);
  void publish(SessionId self, Room& room, const CM::Publish& m);
  void unpublish(SessionId self, Room& room);
  void watch(SessionId self, Room& room, const CM::Watch& m);
  void unwatch(SessionId viewer, Room& room, SessionId stream_id);
  void restart(SessionId self, Room& room, const CM::RestartReception& m);
  void offer(SessionId self, Room& room, const CM::Offer& m);
  void set_layer(SessionId self, Room& room, const CM::SetLayer& m);
  void route(Room& room, SessionId stream_id, Stream& stream, SessionId viewer, bool after_direct_failure);
  void publisher_to_sfu(SessionId stream_id, Stream& stream);
  void close_direct(SessionId stream_id, const Route& route);
  void send_watchers(const Room& room, SessionId stream_id, const Stream& stream);
  template <class P2p>
  void relay(SessionId self, Room& room, const P2p& m);
  void direct_failed(SessionId self, Room& room, const CM::P2pFailed& m);
  void control(SessionId self, Room& room, const CM::Kind& kind);
  void control_changed(const Room& room, Stream& stream);
  void drop_player(Room& room, SessionId player);

  const ServerOptions* options_;
  MediaPlane* media_;
  Links* links_;
  bool hold_joins_ = false;
  std::uint64_t next_session_ = 1;
  std::uint64_t next_publication_ = 1;
  std::map<ClientId, SessionId> sessions_;
  std::map<SessionId, Member> members_;
  std::map<std::string, Room> rooms_;
};

}  // namespace tavimo::room_server
