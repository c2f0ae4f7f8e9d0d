/*
 * Models one client request as a variant of small value structs, and pairs those structs with
 * compile-time tables that let shared templates write, read and print them. The Boost descriptions
 * list the members, the WireRecord entries add a debug name and rules for single keys, and
 * WireUnion turns a variant position into the "type" word. A message goes out through to_json and
 * comes in through parse_client_message, both working from the same tables. A new kind therefore
 * needs its struct, its place in the variant, its description, its record and a tag at that same
 * place.
 */
#pragma once
// Messages to the room server: 30 kinds, each written as one compact JSON object with "type" first;
// described once for writing (the client) and reading (a server).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/color.hpp"
#include "protocol/describe.hpp"
#include "protocol/enums.hpp"
#include "protocol/records.hpp"
#include "protocol/session_id.hpp"
#include "protocol/validate.hpp"

namespace tavimo::protocol {

// One media leg of a "media_report".
struct MediaReportLeg {
  // No key of a leg has an omit rule, unlike "color" in WhipToken, so zero counters and the
  // default route are reported like other values.
  SessionId stream{};
  std::uint64_t epoch = 0;
  SessionId peer{};
  LegRoute route = LegRoute::Direct;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  friend bool operator==(const MediaReportLeg&, const MediaReportLeg&) = default;
};

// The active alternative alone says what the message is. There is no separate type field that
// could disagree with the payload.
struct ClientMessage {
  struct Join {
    RoomId room_id;
    JoinRoute route = JoinRoute::Auto;
    std::optional<std::string> token{};  // secret: masked in debug texts
    std::optional<std::string> name{};
    std::optional<std::string> device{};
    std::optional<ClientKind> client{};
    std::optional<std::string> platform{};
    std::optional<std::string> version{};
    friend bool operator==(const Join&, const Join&) = default;
  };
  // Without members the message is only its tag, {"type":"ping"}, and two pings compare equal.
  struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  // The six Enable kinds carry no on/off flag, and the variant has no kind that reverses them:
  // sending one is the whole request. They stay distinct types because the tag follows from the
  // variant position, not from a value inside.
  struct EnableLiveUpdates {
    friend bool operator==(const EnableLiveUpdates&, const EnableLiveUpdates&) = default;
  };
  struct EnableReceptionUpdates {
    friend bool operator==(const EnableReceptionUpdates&, const EnableReceptionUpdates&) = default;
  };
  struct EnableRemoteControl {
    friend bool operator==(const EnableRemoteControl&, const EnableRemoteControl&) = default;
  };
  struct EnableDirectMesh {
    friend bool operator==(const EnableDirectMesh&, const EnableDirectMesh&) = default;
  };
  struct EnableDirectLayers {
    friend bool operator==(const EnableDirectLayers&, const EnableDirectLayers&) = default;
  };
  struct EnableRoomUpdates {
    friend bool operator==(const EnableRoomUpdates&, const EnableRoomUpdates&) = default;
  };
  // Both attempt numbers travel as the caller set them; no order between expected_attempt and
  // next_attempt is checked here.
  struct RestartReception {
    SessionId stream{};
    std::uint64_t epoch = 0;
    std::uint64_t expected_attempt = 0;
    std::uint64_t next_attempt = 0;
    std::uint64_t request_id = 0;
    friend bool operator==(const RestartReception&, const RestartReception&) = default;
  };
  // expected_revision and request_id stand beside the settings on the wire, because config is
  // flattened into the message instead of nested under its own key.
  struct UpdatePublication {
    std::uint64_t publication_id = 0;
    std::uint64_t request_id = 0;
    std::uint64_t expected_revision = 0;
    PublicationConfig config{};  // its keys stand in the message
    friend bool operator==(const UpdatePublication&, const UpdatePublication&) = default;
  };
  // All three members may be left out, so a default Publish is written as {"type":"publish"} and
  // still means no layers, unknown colour and default capabilities.
  struct Publish {
    std::vector<Layer> layers{};               // left out when empty
    ColorSpec color{};                         // left out when unknown
    StreamCapabilities capabilities{};         // left out unless low latency
    friend bool operator==(const Publish&, const Publish&) = default;
  };
  struct Unpublish {
    friend bool operator==(const Unpublish&, const Unpublish&) = default;
  };
  struct Watch {
    // An empty optional is not the same as attempt 0: the two compare unequal, so keep "not given"
    // as nullopt.
    std::optional<std::uint64_t> watch_attempt{};
    SessionId stream{};
    std::optional<std::uint32_t> max_height{};
    friend bool operator==(const Watch&, const Watch&) = default;
  };
  struct Unwatch {
    SessionId stream{};
    friend bool operator==(const Unwatch&, const Unwatch&) = default;
  };
  // Has the stream and height limit of Watch but no watch_attempt, so it cannot name the attempt
  // it belongs to.
  struct SetLayer {
    SessionId stream{};
    std::optional<std::uint32_t> max_height{};
    friend bool operator==(const SetLayer&, const SetLayer&) = default;
  };
  struct Offer {
    std::optional<std::uint64_t> watch_attempt{};
    SessionId stream{};
    std::string sdp{};
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  using IceCandidate = ::tavimo::protocol::IceCandidate;
  struct Leave {
    friend bool operator==(const Leave&, const Leave&) = default;
  };
  using P2pOffer = ::tavimo::protocol::P2pOffer;
  using P2pAnswer = ::tavimo::protocol::P2pAnswer;
  using P2pIceCandidate = ::tavimo::protocol::P2pIceCandidate;
  struct P2pFailed {
    SessionId stream{};
    std::uint64_t epoch = 0;
    friend bool operator==(const P2pFailed&, const P2pFailed&) = default;
  };
  struct RouteConnected {
    SessionId stream{};
    std::uint64_t epoch = 0;
    // Stays empty when the path is not given; no member of ConnectedPath has to serve as
    // "unknown".
    std::optional<ConnectedPath> path{};
    friend bool operator==(const RouteConnected&, const RouteConnected&) = default;
  };
  struct MediaReport {
    std::vector<MediaReportLeg> legs{};
    friend bool operator==(const MediaReport&, const MediaReport&) = default;
  };
  // With an unknown colour only {"type":"whip_token"} is sent. Setting any one colour field, even
  // just the range, makes the "color" key appear.
  struct WhipToken {
    ColorSpec color{};  // left out when unknown
    friend bool operator==(const WhipToken&, const WhipToken&) = default;
  };
  struct ShareToken {
    friend bool operator==(const ShareToken&, const ShareToken&) = default;
  };
  // The default kind is expressed by absence: a Control request has just "type" and "stream", and
  // any other kind adds the "kind" key.
  struct ControlRequest {
    SessionId stream{};
    ControlKind kind = ControlKind::Control;  // written only as "play"
    friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
  };
  // A missing "permissions" key stands for full permission. Changing the defaults of
  // ControlPermissions would thus change the meaning of messages that omit it.
  struct ControlGrant {
    SessionId controller{};
    ControlPermissions permissions{};  // left out when all three are allowed
    friend bool operator==(const ControlGrant&, const ControlGrant&) = default;
  };
  // Has the same members as ControlGrant, so only the tag tells the two apart; keep their omit
  // rules alike.
  struct ControlSet {
    SessionId controller{};
    ControlPermissions permissions{};  // left out when all three are allowed
    friend bool operator==(const ControlSet&, const ControlSet&) = default;
  };
  struct ControlRevoke {
    SessionId stream{};
    // Optional because a revoke may name just the stream; an empty value differs from a session id
    // of zero.
    std::optional<SessionId> session{};
    friend bool operator==(const ControlRevoke&, const ControlRevoke&) = default;
  };

  using Kind = std::variant<Join, Ping, EnableLiveUpdates, EnableReceptionUpdates, EnableRemoteControl,
                            EnableDirectMesh, EnableDirectLayers, EnableRoomUpdates, RestartReception,
                            UpdatePublication, Publish, Unpublish, Watch, Unwatch, SetLayer, Offer, IceCandidate,
                            Leave, P2pOffer, P2pAnswer, P2pIceCandidate, P2pFailed, RouteConnected, MediaReport,
                            WhipToken, ShareToken, ControlRequest, ControlGrant, ControlSet, ControlRevoke>;
  // Sizes the tag table from the variant. A surplus tag stops the build, but a forgotten one does
  // not: the array would fill its last place with an empty word.
  static constexpr std::size_t kKinds = std::variant_size_v<Kind>;

  Kind kind;

  std::string_view tag() const;
  // The compact JSON text of the message; cannot fail.
  std::string to_json() const;
  // The variant compares the kind first, so a ControlGrant and a ControlSet with equal members are
  // still different messages.
  friend bool operator==(const ClientMessage&, const ClientMessage&) = default;
};

// A member missing from its list is invisible to code that walks the description, so a new field
// must be added here too. IceCandidate, P2pOffer, P2pAnswer and P2pIceCandidate have no entry
// because they are aliases of types declared outside this header.
BOOST_DESCRIBE_STRUCT(MediaReportLeg, (), (stream, epoch, peer, route, sent, received))
BOOST_DESCRIBE_STRUCT(ClientMessage::Join, (), (room_id, route, token, name, device, client, platform, version))
BOOST_DESCRIBE_STRUCT(ClientMessage::Ping, (), ())
BOOST_DESCRIBE_STRUCT(ClientMessage::EnableLiveUpdates, (), ())
BOOST_DESCRIBE_STRUCT(ClientMessage::EnableReceptionUpdates, (), ())
BOOST_DESCRIBE_STRUCT(ClientMessage::EnableRemoteControl, (), ())
BOOST_DESCRIBE_STRUCT(ClientMessage::EnableDirectMesh, (), ())
BOOST_DESCRIBE_STRUCT(ClientMessage::EnableDirectLayers, (), ())
BOOST_DESCRIBE_STRUCT(ClientMessage::EnableRoomUpdates, (), ())
BOOST_DESCRIBE_STRUCT(ClientMessage::RestartReception, (), (stream, epoch, expected_attempt, next_attempt, request_id))
BOOST_DESCRIBE_STRUCT(ClientMessage::UpdatePublication, (), (publication_id, request_id, expected_revision, config))
BOOST_DESCRIBE_STRUCT(ClientMessage::Publish, (), (layers, color, capabilities))
BOOST_DESCRIBE_STRUCT(ClientMessage::Unpublish, (), ())
BOOST_DESCRIBE_STRUCT(ClientMessage::Watch, (), (watch_attempt, stream, max_height))
BOOST_DESCRIBE_STRUCT(ClientMessage::Unwatch, (), (stream))
BOOST_DESCRIBE_STRUCT(ClientMessage::SetLayer, (), (stream, max_height))
BOOST_DESCRIBE_STRUCT(ClientMessage::Offer, (), (watch_attempt, stream, sdp))
BOOST_DESCRIBE_STRUCT(ClientMessage::Leave, (), ())
BOOST_DESCRIBE_STRUCT(ClientMessage::P2pFailed, (), (stream, epoch))
BOOST_DESCRIBE_STRUCT(ClientMessage::RouteConnected, (), (stream, epoch, path))
BOOST_DESCRIBE_STRUCT(ClientMessage::MediaReport, (), (legs))
BOOST_DESCRIBE_STRUCT(ClientMessage::WhipToken, (), (color))
BOOST_DESCRIBE_STRUCT(ClientMessage::ShareToken, (), ())
BOOST_DESCRIBE_STRUCT(ClientMessage::ControlRequest, (), (stream, kind))
BOOST_DESCRIBE_STRUCT(ClientMessage::ControlGrant, (), (controller, permissions))
BOOST_DESCRIBE_STRUCT(ClientMessage::ControlSet, (), (controller, permissions))
BOOST_DESCRIBE_STRUCT(ClientMessage::ControlRevoke, (), (stream, session))

TAVIMO_WIRE_RECORD(MediaReportLeg, "MediaReportLeg");
// Written out in full because Join needs its own blank(). The id "-" must go on passing
// validate_room_id, since its result is dereferenced without a check.
template <>
struct WireRecord<ClientMessage::Join> {
  static constexpr std::string_view name = "Join";
  // The rule concerns debug text, where the token shows as "***"; the server still needs the real
  // value in the JSON. The array length must grow with each rule added.
  static constexpr std::array<KeyRule, 1> keys{{{"token", kSecret}}};
  // Some room id until the required "room_id" is read.
  static ClientMessage::Join blank() { return ClientMessage::Join{.room_id = *validate_room_id("-")}; }
};
// The second argument is the name for debug text, not the wire tag: this kind prints as "Ping" but
// travels as "ping" from the WireUnion table.
TAVIMO_WIRE_RECORD(ClientMessage::Ping, "Ping");
TAVIMO_WIRE_RECORD(ClientMessage::EnableLiveUpdates, "EnableLiveUpdates");
TAVIMO_WIRE_RECORD(ClientMessage::EnableReceptionUpdates, "EnableReceptionUpdates");
TAVIMO_WIRE_RECORD(ClientMessage::EnableRemoteControl, "EnableRemoteControl");
TAVIMO_WIRE_RECORD(ClientMessage::EnableDirectMesh, "EnableDirectMesh");
TAVIMO_WIRE_RECORD(ClientMessage::EnableDirectLayers, "EnableDirectLayers");
TAVIMO_WIRE_RECORD(ClientMessage::EnableRoomUpdates, "EnableRoomUpdates");
TAVIMO_WIRE_RECORD(ClientMessage::RestartReception, "RestartReception");
// Flattening puts the keys of PublicationConfig next to publication_id, request_id and
// expected_revision, so none of them may share a name with these or with "type".
TAVIMO_WIRE_RECORD(ClientMessage::UpdatePublication, "UpdatePublication", {"config", kFlatten});
// The rule here covers the whole record, so a member added to Publish is omitted at its default as
// well, without a rule of its own.
TAVIMO_WIRE_RECORD_DEFAULTS(ClientMessage::Publish, "Publish", kOmitDefault);
TAVIMO_WIRE_RECORD(ClientMessage::Unpublish, "Unpublish");
TAVIMO_WIRE_RECORD(ClientMessage::Watch, "Watch");
TAVIMO_WIRE_RECORD(ClientMessage::Unwatch, "Unwatch");
TAVIMO_WIRE_RECORD(ClientMessage::SetLayer, "SetLayer");
// Gives "sdp" a rule of its own, as an SDP body is long; debug text shows its kind and length
// instead of the body.
TAVIMO_WIRE_RECORD(ClientMessage::Offer, "Offer", {"sdp", kOfferSdp});
TAVIMO_WIRE_RECORD(ClientMessage::Leave, "Leave");
TAVIMO_WIRE_RECORD(ClientMessage::P2pFailed, "P2pFailed");
TAVIMO_WIRE_RECORD(ClientMessage::RouteConnected, "RouteConnected");
TAVIMO_WIRE_RECORD(ClientMessage::MediaReport, "MediaReport");
TAVIMO_WIRE_RECORD(ClientMessage::WhipToken, "WhipToken", {"color", kOmitDefault});
TAVIMO_WIRE_RECORD(ClientMessage::ShareToken, "ShareToken");
TAVIMO_WIRE_RECORD(ClientMessage::ControlRequest, "ControlRequest", {"kind", kOmitDefault});
TAVIMO_WIRE_RECORD(ClientMessage::ControlGrant, "ControlGrant", {"permissions", kOmitDefault});
TAVIMO_WIRE_RECORD(ClientMessage::ControlSet, "ControlSet", {"permissions", kOmitDefault});
TAVIMO_WIRE_RECORD(ClientMessage::ControlRevoke, "ControlRevoke");

// The wire tags of the 30 kinds, in kind order.
template <>
struct WireUnion<ClientMessage> {
  static constexpr std::string_view what = "client message";
  // The position is the contract: Join is alternative 0 and takes "join", Publish is alternative
  // 10 and takes "publish". Moving a kind in the variant without moving its word here would send
  // it under another kind's tag.
  static constexpr std::array<std::string_view, ClientMessage::kKinds> tags{
      "join", "ping", "enable_live_updates", "enable_reception_updates", "enable_remote_control",
      "enable_direct_mesh", "enable_direct_layers", "enable_room_updates", "restart_reception", "update_publication",
      "publish", "unpublish", "watch", "unwatch", "set_layer",
      "offer", "ice_candidate", "leave", "p2p_offer", "p2p_answer",
      "p2p_ice_candidate", "p2p_failed", "route_connected", "media_report", "whip_token",
      "share_token", "control_request", "control_grant", "control_set", "control_revoke"};
};

// A reference to the table itself, not a copy, so the list cannot drift from the tags used for
// writing and reading.
inline constexpr const auto& kClientMessageTags = WireUnion<ClientMessage>::tags;

// Reads the text of one client message whole (what a server reads), or reports the first fault.
std::expected<ClientMessage, ReadError> parse_client_message(std::string_view text);

// "Join { room_id: RoomId(\"abc\"), ... }"; tokens show as "***" and SDP bodies by kind and length.
void append_debug(std::string& out, const ClientMessage& message);

}  // namespace tavimo::protocol
