/*
 * Models a server message as one variant, ServerMessage::kind, whose alternatives are the message
 * bodies. parse_server_message turns text into a ServerMessage or a ReadError, and to_json and
 * append_debug turn the message back into text. The position of an alternative in Kind links it to
 * its tag in WireUnion, so both lists must change together. A new kind needs a body, a place in
 * Kind, a description, a wire record and a tag at the same position. Bodies equal to a shared
 * record are aliases of it and take their description and rules from records.hpp.
 */
#pragma once
// Messages from the room server: 28 kinds, each one JSON object tagged by "type", described once for
// reading (the client) and writing (a server).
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
#include "protocol/json_read.hpp"
#include "protocol/records.hpp"
#include "protocol/session_id.hpp"
#include "protocol/validate.hpp"

namespace tavimo::protocol {

// Groups the bodies as nested types, some of which reuse the name of a record in the namespace.
// Inside this struct the short name means the nested body, so the record is written with its full
// ::tavimo::protocol:: name.
struct ServerMessage {
  struct ReceptionState {
    SessionId stream{};
    std::uint64_t epoch = 0;
    // A plain number here and in ReceptionRestarted, while Answer, MediaClosed and Route hold it
    // as an optional and can go without it.
    std::uint64_t watch_attempt = 0;
    CodecSupport state = CodecSupport::Compatible;
    SafeCodecSpec codec{};
    friend bool operator==(const ReceptionState&, const ReceptionState&) = default;
  };
  struct ReceptionRestarted {
    SessionId stream{};
    std::uint64_t epoch = 0;
    std::uint64_t watch_attempt = 0;
    std::uint64_t request_id = 0;
    friend bool operator==(const ReceptionRestarted&, const ReceptionRestarted&) = default;
  };
  struct ReceptionRestartRejected {
    SessionId stream{};
    std::uint64_t request_id = 0;
    RestartRejectReason reason = RestartRejectReason::NotWatching;
    friend bool operator==(const ReceptionRestartRejected&, const ReceptionRestartRejected&) = default;
  };
  // Its record's keys stand in the message itself.
  struct PublicationState {
    ::tavimo::protocol::PublicationState state{};
    friend bool operator==(const PublicationState&, const PublicationState&) = default;
  };
  struct PublicationUpdateRejected {
    std::uint64_t request_id = 0;
    std::uint64_t publication_id = 0;
    std::uint64_t revision = 0;
    std::string reason{};
    friend bool operator==(const PublicationUpdateRejected&, const PublicationUpdateRejected&) = default;
  };
  struct Joined {
    bool reception_updates = false;
    bool live_reconfigure = false;
    bool remote_control = false;
    // The one member without an initializer. Code that builds a Joined has to supply a room id, as
    // blank() does for the reader.
    RoomId room_id;
    SessionId session_id{};
    std::string name{};
    bool guest = false;
    std::vector<SessionId> streams{};
    std::vector<Member> members{};
    // The full name picks the namespace record, since ServerMessage also declares a StreamWatchers
    // body further down. The same holds for ControlState in controllers.
    std::vector<::tavimo::protocol::StreamWatchers> watchers{};
    std::vector<StreamLayers> layers{};
    std::vector<StreamColor> colors{};
    std::vector<StreamCapabilitiesEntry> stream_capabilities{};
    std::vector<::tavimo::protocol::ControlState> controllers{};
    bool supervisor = false;
    bool direct_mesh = false;
    bool direct_layers = false;
    bool media_report = false;
    bool direct_only = false;
    // Empty means that the message gave no capabilities, which differs from a RoomCapabilities
    // with both flags false. RoomUpdated holds the value without an optional.
    std::optional<RoomCapabilities> capabilities{};
    friend bool operator==(const Joined&, const Joined&) = default;
  };
  struct RoomUpdated {
    RoomCapabilities capabilities{};
    friend bool operator==(const RoomUpdated&, const RoomUpdated&) = default;
  };
  // Has the members of the Member record except supervisor, so a handler that turns this into a
  // Member leaves that flag at false or sets it from elsewhere.
  struct MemberJoined {
    SessionId session{};
    std::string name{};
    bool guest = false;
    std::optional<ClientKind> client{};
    std::optional<std::string> device_tag{};
    std::optional<std::string> platform{};
    std::optional<std::string> version{};
    friend bool operator==(const MemberJoined&, const MemberJoined&) = default;
  };
  struct MemberLeft {
    SessionId session{};
    friend bool operator==(const MemberLeft&, const MemberLeft&) = default;
  };
  struct StreamStarted {
    SessionId stream{};
    std::vector<Layer> layers{};
    ColorSpec color{};
    StreamCapabilities capabilities{};
    friend bool operator==(const StreamStarted&, const StreamStarted&) = default;
  };
  struct StreamStopped {
    SessionId stream{};
    friend bool operator==(const StreamStopped&, const StreamStopped&) = default;
  };
  struct StreamWatchers {
    SessionId stream{};
    std::vector<SessionId> watchers{};
    friend bool operator==(const StreamWatchers&, const StreamWatchers&) = default;
  };
  struct DirectLayer {
    SessionId stream{};
    std::uint64_t epoch = 0;
    // Empty means that no height was given; it is not the same as 0, so check for presence before
    // using the number.
    std::optional<std::uint32_t> max_height{};
    friend bool operator==(const DirectLayer&, const DirectLayer&) = default;
  };
  struct StreamLayer {
    SessionId stream{};
    // An optional, so a message without a current layer can be told apart from one with an empty
    // string.
    std::optional<std::string> current{};
    std::vector<Layer> available{};
    friend bool operator==(const StreamLayer&, const StreamLayer&) = default;
  };
  struct Kicked {
    std::string reason{};
    bool replaced = false;
    friend bool operator==(const Kicked&, const Kicked&) = default;
  };
  struct Answer {
    std::optional<std::uint64_t> watch_attempt{};
    SessionId stream{};
    std::string sdp{};
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  using IceCandidate = ::tavimo::protocol::IceCandidate;
  struct MediaClosed {
    std::optional<std::uint64_t> watch_attempt{};
    SessionId stream{};
    std::string reason{};
    friend bool operator==(const MediaClosed&, const MediaClosed&) = default;
  };
  struct Error {
    ErrorCode code = ErrorCode::InvalidMessage;
    std::string message{};
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Route {
    std::optional<std::uint64_t> watch_attempt{};
    SessionId stream{};
    std::uint64_t epoch = 0;
    // A Route built without further values is pending and has no peer and no ICE servers.
    RouteMode mode = RouteMode::Pending;
    std::optional<SessionId> peer{};
    std::vector<IceServer> ice_servers{};
    friend bool operator==(const Route&, const Route&) = default;
  };
  using P2pOffer = ::tavimo::protocol::P2pOffer;
  using P2pAnswer = ::tavimo::protocol::P2pAnswer;
  using P2pIceCandidate = ::tavimo::protocol::P2pIceCandidate;
  struct P2pClose {
    SessionId stream{};
    std::uint64_t epoch = 0;
    friend bool operator==(const P2pClose&, const P2pClose&) = default;
  };
  struct WhipToken {
    std::string token{};  // secret: masked in debug texts
    std::uint64_t expires_in_secs = 0;
    friend bool operator==(const WhipToken&, const WhipToken&) = default;
  };
  struct ShareToken {
    // Unlike the token of WhipToken this one may be absent, so check it before use.
    std::optional<std::string> token{};  // secret: masked in debug texts
    friend bool operator==(const ShareToken&, const ShareToken&) = default;
  };
  struct ControlRequested {
    SessionId session{};
    // The initial value also serves as the default on the wire: a request that gives only
    // "session" reads as ControlKind::Control.
    ControlKind kind = ControlKind::Control;
    friend bool operator==(const ControlRequested&, const ControlRequested&) = default;
  };
  // Its record's keys stand in the message itself.
  struct ControlState {
    ::tavimo::protocol::ControlState state{};
    friend bool operator==(const ControlState&, const ControlState&) = default;
  };

  // In the order of the tags' table: an unknown tag's error lists the tags in this order.
  using Kind = std::variant<ReceptionState, ReceptionRestarted, ReceptionRestartRejected, PublicationState,
                            PublicationUpdateRejected, Joined, RoomUpdated, MemberJoined, MemberLeft, StreamStarted,
                            StreamStopped, StreamWatchers, DirectLayer, StreamLayer, Kicked, Answer, IceCandidate,
                            MediaClosed, Error, Route, P2pOffer, P2pAnswer, P2pIceCandidate, P2pClose, WhipToken,
                            ShareToken, ControlRequested, ControlState>;
  // Sizes the tag table, so it follows Kind when an alternative is added or removed.
  static constexpr std::size_t kKinds = std::variant_size_v<Kind>;

  // Holds exactly one body. A default-constructed message holds the first alternative, an empty
  // ReceptionState, so code that builds a message must assign the body it means.
  Kind kind;

  std::string_view tag() const;
  // The compact JSON text of the message, "type" first (what a server writes); cannot fail.
  std::string to_json() const;
  // Compares the held alternative first and then its body. A P2pOffer and a P2pAnswer with equal
  // stream, epoch and sdp are therefore different messages.
  friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

BOOST_DESCRIBE_STRUCT(ServerMessage::ReceptionState, (), (stream, epoch, watch_attempt, state, codec))
BOOST_DESCRIBE_STRUCT(ServerMessage::ReceptionRestarted, (), (stream, epoch, watch_attempt, request_id))
BOOST_DESCRIBE_STRUCT(ServerMessage::ReceptionRestartRejected, (), (stream, request_id, reason))
BOOST_DESCRIBE_STRUCT(ServerMessage::PublicationState, (), (state))
BOOST_DESCRIBE_STRUCT(ServerMessage::PublicationUpdateRejected, (), (request_id, publication_id, revision, reason))
BOOST_DESCRIBE_STRUCT(ServerMessage::Joined, (),
                      (reception_updates, live_reconfigure, remote_control, room_id, session_id, name, guest, streams,
                       members, watchers, layers, colors, stream_capabilities, controllers, supervisor, direct_mesh,
                       direct_layers, media_report, direct_only, capabilities))
BOOST_DESCRIBE_STRUCT(ServerMessage::RoomUpdated, (), (capabilities))
BOOST_DESCRIBE_STRUCT(ServerMessage::MemberJoined, (), (session, name, guest, client, device_tag, platform, version))
BOOST_DESCRIBE_STRUCT(ServerMessage::MemberLeft, (), (session))
BOOST_DESCRIBE_STRUCT(ServerMessage::StreamStarted, (), (stream, layers, color, capabilities))
BOOST_DESCRIBE_STRUCT(ServerMessage::StreamStopped, (), (stream))
BOOST_DESCRIBE_STRUCT(ServerMessage::StreamWatchers, (), (stream, watchers))
BOOST_DESCRIBE_STRUCT(ServerMessage::DirectLayer, (), (stream, epoch, max_height))
BOOST_DESCRIBE_STRUCT(ServerMessage::StreamLayer, (), (stream, current, available))
BOOST_DESCRIBE_STRUCT(ServerMessage::Kicked, (), (reason, replaced))
BOOST_DESCRIBE_STRUCT(ServerMessage::Answer, (), (watch_attempt, stream, sdp))
BOOST_DESCRIBE_STRUCT(ServerMessage::MediaClosed, (), (watch_attempt, stream, reason))
BOOST_DESCRIBE_STRUCT(ServerMessage::Error, (), (code, message))
BOOST_DESCRIBE_STRUCT(ServerMessage::Route, (), (watch_attempt, stream, epoch, mode, peer, ice_servers))
BOOST_DESCRIBE_STRUCT(ServerMessage::P2pClose, (), (stream, epoch))
BOOST_DESCRIBE_STRUCT(ServerMessage::WhipToken, (), (token, expires_in_secs))
BOOST_DESCRIBE_STRUCT(ServerMessage::ShareToken, (), (token))
BOOST_DESCRIBE_STRUCT(ServerMessage::ControlRequested, (), (session, kind))
BOOST_DESCRIBE_STRUCT(ServerMessage::ControlState, (), (state))

TAVIMO_WIRE_RECORD(ServerMessage::ReceptionState, "ReceptionState");
TAVIMO_WIRE_RECORD(ServerMessage::ReceptionRestarted, "ReceptionRestarted");
TAVIMO_WIRE_RECORD(ServerMessage::ReceptionRestartRejected, "ReceptionRestartRejected");
// Without kFlatten the record would sit under a "state" key. The record flattens its own config
// too, so "layers" and "fps" end up at the same level as "type" and "stream", and names must stay
// distinct across all three levels.
TAVIMO_WIRE_RECORD(ServerMessage::PublicationState, "PublicationState", {"state", kFlatten});
TAVIMO_WIRE_RECORD(ServerMessage::PublicationUpdateRejected, "PublicationUpdateRejected");
// Spelled out instead of using the macro, because it supplies its own blank(). The reader needs a
// complete Joined to fill, and room_id has no initial value. blank() dereferences the result of
// validate_room_id, so "-" has to remain an id which that function accepts.
template <>
struct WireRecord<ServerMessage::Joined> {
  static constexpr std::string_view name = "Joined";
  // Applies to the keys not listed below: a message with just the three required ones reads with
  // its flags false, its other lists empty and no capabilities.
  static constexpr KeyRules defaults = kDefaulted;
  // The count is written by hand. Making another key required means raising the 3 as well, or the
  // extra entry does not compile.
  static constexpr std::array<KeyRule, 3> keys{{{"room_id", kRequired}, {"session_id", kRequired}, {"streams", kRequired}}};
  // Some room id until the required "room_id" is read.
  static ServerMessage::Joined blank() { return ServerMessage::Joined{.room_id = *validate_room_id("-")}; }
};
TAVIMO_WIRE_RECORD(ServerMessage::RoomUpdated, "RoomUpdated");
TAVIMO_WIRE_RECORD(ServerMessage::MemberJoined, "MemberJoined", {"guest", kDefaulted});
TAVIMO_WIRE_RECORD(ServerMessage::MemberLeft, "MemberLeft");
// Only "stream" must be present. Without the other keys the body has no layers, a default
// ColorSpec and low_latency false.
TAVIMO_WIRE_RECORD_DEFAULTS(ServerMessage::StreamStarted, "StreamStarted", kDefaulted, {"stream", kRequired});
TAVIMO_WIRE_RECORD(ServerMessage::StreamStopped, "StreamStopped");
TAVIMO_WIRE_RECORD(ServerMessage::StreamWatchers, "StreamWatchers");
TAVIMO_WIRE_RECORD(ServerMessage::DirectLayer, "DirectLayer");
TAVIMO_WIRE_RECORD(ServerMessage::StreamLayer, "StreamLayer");
// A message without "replaced" reads as false, so only an explicit true marks a replacement.
TAVIMO_WIRE_RECORD(ServerMessage::Kicked, "Kicked", {"replaced", kDefaulted});
TAVIMO_WIRE_RECORD(ServerMessage::Answer, "Answer", {"sdp", kAnswerSdp});
TAVIMO_WIRE_RECORD(ServerMessage::MediaClosed, "MediaClosed");
TAVIMO_WIRE_RECORD(ServerMessage::Error, "Error");
// A missing "ice_servers" reads as an empty list, so a handler cannot tell it from a list sent
// empty.
TAVIMO_WIRE_RECORD(ServerMessage::Route, "Route", {"ice_servers", kDefaulted});
TAVIMO_WIRE_RECORD(ServerMessage::P2pClose, "P2pClose");
TAVIMO_WIRE_RECORD(ServerMessage::WhipToken, "WhipToken", {"token", kSecret});
TAVIMO_WIRE_RECORD(ServerMessage::ShareToken, "ShareToken", {"token", kSecret});
TAVIMO_WIRE_RECORD(ServerMessage::ControlRequested, "ControlRequested", {"kind", kDefaulted});
// The record's own rules still hold after flattening: "permissions" and "players" may be missing
// from the message, and effective_players() on state then falls back to the controller.
TAVIMO_WIRE_RECORD(ServerMessage::ControlState, "ControlState", {"state", kFlatten});

// The wire tags of the 28 kinds, in kind order.
template <>
struct WireUnion<ServerMessage> {
  static constexpr std::string_view what = "server message";
  // Index n here names alternative n of Kind: "reception_state" is 0 and "kicked" is 14, as is
  // Kicked. Too many tags fail to compile, but too few leave empty ones at the end, and two
  // swapped tags compile while pairing each text with the wrong body. Check the order by hand
  // after an edit.
  static constexpr std::array<std::string_view, ServerMessage::kKinds> tags{
      "reception_state", "reception_restarted", "reception_restart_rejected", "publication_state",
      "publication_update_rejected", "joined", "room_updated", "member_joined",
      "member_left", "stream_started", "stream_stopped", "stream_watchers",
      "direct_layer", "stream_layer", "kicked", "answer",
      "ice_candidate", "media_closed", "error", "route",
      "p2p_offer", "p2p_answer", "p2p_ice_candidate", "p2p_close",
      "whip_token", "share_token", "control_requested", "control_state"};
};

// A reference to the table and not a copy, so it cannot drift from the tags that WireUnion holds.
inline constexpr const auto& kServerMessageTags = WireUnion<ServerMessage>::tags;

// Reads the text of one websocket text message whole, or reports the first fault.
std::expected<ServerMessage, ReadError> parse_server_message(std::string_view text);

// "Joined { reception_updates: false, ... }"; WHIP and share tokens show as "***", SDP bodies by length.
void append_debug(std::string& out, const ServerMessage& message);

}  // namespace tavimo::protocol
