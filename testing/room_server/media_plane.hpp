#pragma once
// The room server's seam to a media server: what an `offer`, a member's `ice_candidate`, a `set_layer` and
// the end of a leg do to media. The room keeps membership, streams and routes; a plane answers offers.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/enums.hpp"
#include "protocol/records.hpp"
#include "protocol/server_message.hpp"
#include "protocol/session_id.hpp"

namespace tavimo::room_server {

using protocol::SessionId;

// One accepted connection, numbered from 1 in arrival order.
using ClientId = std::uint64_t;

// The connections, as the room logic sees them.
class RoomLinks {
public:
  virtual ~RoomLinks() = default;
  virtual void send(ClientId client, const protocol::ServerMessage& message) = 0;
  // A close frame after what was sent before.
  virtual void close(ClientId client, std::uint16_t code, std::string_view reason) = 0;
};

// Why a plane gave no answer; the member gets it as `error`.
struct MediaRefusal {
  protocol::ErrorCode code = protocol::ErrorCode::SfuUnavailable;
  std::string message;
};

// What a plane tells members through the room, and what it asks of the room.
class MediaEvents {
public:
  virtual ~MediaEvents() = default;
  // `stream_layer`: the layer the viewer now gets (its rid) of the layers the stream offers. Sent only
  // while `epoch` is the viewer's route epoch of the stream.
  virtual void stream_layer(SessionId viewer, SessionId stream, std::uint64_t epoch, std::optional<std::string> current,
                            std::vector<protocol::Layer> available) = 0;
  // `media_closed`: the member's leg of the stream ended (the member's watch or transmission ends with it).
  virtual void media_closed(SessionId member, SessionId stream, std::optional<std::uint64_t> watch_attempt,
                            std::string reason) = 0;
  // `reception_state` for the viewer's current route of the stream.
  virtual void reception_state(SessionId viewer, SessionId stream, bool compatible, protocol::SafeCodecSpec codec) = 0;
  // The viewer's route epoch of the stream; none while it does not watch.
  virtual std::optional<std::uint64_t> route_epoch(SessionId viewer, SessionId stream) const = 0;
  // The layers the publisher announced.
  virtual std::vector<protocol::Layer> stream_layers(SessionId stream) const = 0;
};

class MediaPlane {
public:
  virtual ~MediaPlane() = default;

  // Called once by the server before any other call, on its thread.
  virtual void attach(MediaEvents&) {}

  // Whether a media server is there at all: the room's `capabilities.sfu`, and whether routing may choose it.
  virtual bool available() const = 0;
  // An `offer` of `member`: its own stream (`stream` is the member, no watch attempt) or a watch of `stream`.
  // Gives the answer SDP, sent as `answer`.
  virtual std::expected<std::string, MediaRefusal> offer(SessionId member, SessionId stream,
                                                         std::optional<std::uint64_t> watch_attempt,
                                                         std::string_view sdp) = 0;
  // An `ice_candidate` of the member; it names no stream.
  virtual void add_candidate(SessionId member, std::string_view candidate) = 0;
  // `set_layer`: the largest height the viewer wants of the stream; none removes the limit.
  virtual void set_layer(SessionId viewer, SessionId stream, std::optional<std::uint32_t> max_height) = 0;
  // unwatch, unpublish: the member's leg of the stream ends.
  virtual void close(SessionId member, SessionId stream) = 0;
  // leave or a lost connection: every leg of the member ends.
  virtual void close_member(SessionId member) = 0;
};

inline constexpr std::string_view kNoMediaServerText = "servidor de mídia desligado";

// The media server off: every offer is answered with `error` `sfu_unavailable`.
class NoMediaPlane final : public MediaPlane {
public:
  bool available() const override { return false; }
  std::expected<std::string, MediaRefusal> offer(SessionId, SessionId, std::optional<std::uint64_t>,
                                                 std::string_view) override {
    return std::unexpected(MediaRefusal{protocol::ErrorCode::SfuUnavailable, std::string(kNoMediaServerText)});
  }
  void add_candidate(SessionId, std::string_view) override {}
  void set_layer(SessionId, SessionId, std::optional<std::uint32_t>) override {}
  void close(SessionId, SessionId) override {}
  void close_member(SessionId) override {}
};

}  // namespace tavimo::room_server
