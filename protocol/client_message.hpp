#pragma once
// Messages to the room server: 30 kinds, each written as one compact JSON object with "type" first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/color.hpp"
#include "protocol/enums.hpp"
#include "protocol/records.hpp"
#include "protocol/session_id.hpp"
#include "protocol/validate.hpp"

namespace tavimo::protocol {

// One media leg of a "media_report".
struct MediaReportLeg {
  SessionId stream{};
  std::uint64_t epoch = 0;
  SessionId peer{};
  LegRoute route = LegRoute::Direct;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  friend bool operator==(const MediaReportLeg&, const MediaReportLeg&) = default;
};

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
  struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
  };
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
  struct RestartReception {
    SessionId stream{};
    std::uint64_t epoch = 0;
    std::uint64_t expected_attempt = 0;
    std::uint64_t next_attempt = 0;
    std::uint64_t request_id = 0;
    friend bool operator==(const RestartReception&, const RestartReception&) = default;
  };
  struct UpdatePublication {
    std::uint64_t publication_id = 0;
    std::uint64_t request_id = 0;
    std::uint64_t expected_revision = 0;
    PublicationConfig config{};  // its keys stand in the message
    friend bool operator==(const UpdatePublication&, const UpdatePublication&) = default;
  };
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
    std::optional<std::uint64_t> watch_attempt{};
    SessionId stream{};
    std::optional<std::uint32_t> max_height{};
    friend bool operator==(const Watch&, const Watch&) = default;
  };
  struct Unwatch {
    SessionId stream{};
    friend bool operator==(const Unwatch&, const Unwatch&) = default;
  };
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
  // No "stream"; absent mid and line index are written as null.
  struct IceCandidate {
    std::string candidate{};
    std::optional<std::string> sdp_mid{};
    std::optional<std::uint16_t> sdp_m_line_index{};
    friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
  };
  struct Leave {
    friend bool operator==(const Leave&, const Leave&) = default;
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
  struct P2pFailed {
    SessionId stream{};
    std::uint64_t epoch = 0;
    friend bool operator==(const P2pFailed&, const P2pFailed&) = default;
  };
  struct RouteConnected {
    SessionId stream{};
    std::uint64_t epoch = 0;
    std::optional<ConnectedPath> path{};
    friend bool operator==(const RouteConnected&, const RouteConnected&) = default;
  };
  struct MediaReport {
    std::vector<MediaReportLeg> legs{};
    friend bool operator==(const MediaReport&, const MediaReport&) = default;
  };
  struct WhipToken {
    ColorSpec color{};  // left out when unknown
    friend bool operator==(const WhipToken&, const WhipToken&) = default;
  };
  struct ShareToken {
    friend bool operator==(const ShareToken&, const ShareToken&) = default;
  };
  struct ControlRequest {
    SessionId stream{};
    ControlKind kind = ControlKind::Control;  // written only as "play"
    friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
  };
  struct ControlGrant {
    SessionId controller{};
    ControlPermissions permissions{};  // left out when all three are allowed
    friend bool operator==(const ControlGrant&, const ControlGrant&) = default;
  };
  struct ControlSet {
    SessionId controller{};
    ControlPermissions permissions{};  // left out when all three are allowed
    friend bool operator==(const ControlSet&, const ControlSet&) = default;
  };
  struct ControlRevoke {
    SessionId stream{};
    std::optional<SessionId> session{};
    friend bool operator==(const ControlRevoke&, const ControlRevoke&) = default;
  };

  using Kind = std::variant<Join, Ping, EnableLiveUpdates, EnableReceptionUpdates, EnableRemoteControl,
                            EnableDirectMesh, EnableDirectLayers, EnableRoomUpdates, RestartReception,
                            UpdatePublication, Publish, Unpublish, Watch, Unwatch, SetLayer, Offer, IceCandidate,
                            Leave, P2pOffer, P2pAnswer, P2pIceCandidate, P2pFailed, RouteConnected, MediaReport,
                            WhipToken, ShareToken, ControlRequest, ControlGrant, ControlSet, ControlRevoke>;
  static constexpr std::size_t kKinds = std::variant_size_v<Kind>;

  Kind kind;

  std::string_view tag() const;
  // The compact JSON text of the message; cannot fail.
  std::string to_json() const;
  friend bool operator==(const ClientMessage&, const ClientMessage&) = default;
};

// The wire tags of the 30 kinds, in kind order.
extern const std::array<std::string_view, ClientMessage::kKinds> kClientMessageTags;

// "Join { room_id: RoomId(\"abc\"), ... }"; tokens show as "***" and SDP bodies by kind and length.
void append_debug(std::string& out, const ClientMessage& message);
void append_debug(std::string& out, const MediaReportLeg& leg);

}  // namespace tavimo::protocol
