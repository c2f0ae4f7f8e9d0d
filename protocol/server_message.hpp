#pragma once
// Messages from the room server: 28 kinds, each one JSON object tagged by "type".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/color.hpp"
#include "protocol/enums.hpp"
#include "protocol/json_read.hpp"
#include "protocol/records.hpp"
#include "protocol/session_id.hpp"
#include "protocol/validate.hpp"

namespace tavimo::protocol {

struct ServerMessage {
  struct ReceptionState {
    SessionId stream{};
    std::uint64_t epoch = 0;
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
    RoomId room_id;
    SessionId session_id{};
    std::string name{};
    bool guest = false;
    std::vector<SessionId> streams{};
    std::vector<Member> members{};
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
    std::optional<RoomCapabilities> capabilities{};
    friend bool operator==(const Joined&, const Joined&) = default;
  };
  struct RoomUpdated {
    RoomCapabilities capabilities{};
    friend bool operator==(const RoomUpdated&, const RoomUpdated&) = default;
  };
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
    std::optional<std::uint32_t> max_height{};
    friend bool operator==(const DirectLayer&, const DirectLayer&) = default;
  };
  struct StreamLayer {
    SessionId stream{};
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
  struct IceCandidate {
    std::string candidate{};
    std::optional<std::string> sdp_mid{};
    std::optional<std::uint16_t> sdp_m_line_index{};
    friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
  };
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
    RouteMode mode = RouteMode::Pending;
    std::optional<SessionId> peer{};
    std::vector<IceServer> ice_servers{};
    friend bool operator==(const Route&, const Route&) = default;
  };
  struct P2pOffer {
    SessionId stream{};
    std::uint64_t epoch = 0;
    std::string sdp{};
    friend bool operator==(const P2pOffer&, const P2pOffer&) = default;
  };
  struct P2pAnswer {
    SessionId stream{};
    std::uint64_t epoch = 0;
    std::string sdp{};
    friend bool operator==(const P2pAnswer&, const P2pAnswer&) = default;
  };
  struct P2pIceCandidate {
    SessionId stream{};
    std::uint64_t epoch = 0;
    std::string candidate{};
    std::optional<std::string> sdp_mid{};
    std::optional<std::uint16_t> sdp_m_line_index{};
    friend bool operator==(const P2pIceCandidate&, const P2pIceCandidate&) = default;
  };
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
    std::optional<std::string> token{};  // secret: masked in debug texts
    friend bool operator==(const ShareToken&, const ShareToken&) = default;
  };
  struct ControlRequested {
    SessionId session{};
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
  static constexpr std::size_t kKinds = std::variant_size_v<Kind>;

  Kind kind;

  std::string_view tag() const;
  friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

// The wire tags of the 28 kinds, in kind order.
extern const std::array<std::string_view, ServerMessage::kKinds> kServerMessageTags;

// Reads the text of one websocket text message whole, or reports the first fault.
std::expected<ServerMessage, ReadError> parse_server_message(std::string_view text);

// "Joined { reception_updates: false, ... }"; WHIP and share tokens show as "***", SDP bodies by length.
void append_debug(std::string& out, const ServerMessage& message);

}  // namespace tavimo::protocol
