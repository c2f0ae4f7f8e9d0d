/*
 * Defines the values that signaling messages are built from and ties each to its JSON form in two
 * steps after the structs. BOOST_DESCRIBE_STRUCT lists a record's members, then a
 * TAVIMO_WIRE_RECORD macro gives the record its name and the rules for keys that need one. A new
 * member has to be added to its description as well: without that the code still compiles and ==
 * compares the member, but code that walks the descriptions does not see it. Records nest by
 * value, as ControlState does with Player and Player with ControlPermissions, so copies share no
 * state.
 */
#pragma once
// The records inside the signaling messages: plain values, each described once for reading, writing and
// debug texts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/color.hpp"
#include "protocol/describe.hpp"
#include "protocol/enums.hpp"
#include "protocol/json_read.hpp"
#include "protocol/session_id.hpp"

namespace tavimo::protocol {

// One simulcast layer; its rid is the layer's height in decimal.
struct Layer {
  // Stored apart from height and not derived here, so code that builds a layer sets both: height
  // 720 goes with rid "720".
  std::string rid{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t kbps = 0;
  friend bool operator==(const Layer&, const Layer&) = default;
};

struct StreamCapabilities {
  bool low_latency = false;  // defaulted
  friend bool operator==(const StreamCapabilities&, const StreamCapabilities&) = default;
};

// Each flag defaults to true on its own.
struct ControlPermissions {
  // ControlPermissions{} therefore grants everything and all() returns true for it; code that
  // means to deny an input has to clear its flag.
  bool keyboard = true;
  bool mouse = true;
  bool gamepad = true;

  bool all() const { return keyboard && mouse && gamepad; }
  friend bool operator==(const ControlPermissions&, const ControlPermissions&) = default;
};

struct Member {
  SessionId session{};
  std::string name{};
  bool guest = false;
  std::optional<ClientKind> client{};
  std::optional<std::string> device_tag{};
  bool supervisor = false;
  std::optional<std::string> platform{};
  std::optional<std::string> version{};
  friend bool operator==(const Member&, const Member&) = default;
};

struct StreamWatchers {
  SessionId stream{};
  std::vector<SessionId> watchers{};
  friend bool operator==(const StreamWatchers&, const StreamWatchers&) = default;
};

struct StreamLayers {
  SessionId stream{};
  std::vector<Layer> layers{};
  friend bool operator==(const StreamLayers&, const StreamLayers&) = default;
};

struct StreamColor {
  SessionId stream{};
  ColorSpec color{};
  friend bool operator==(const StreamColor&, const StreamColor&) = default;
};

// Pairs capabilities with their stream so that a list can cover several streams.
// ServerMessage::StreamStarted names its own stream and holds StreamCapabilities directly.
struct StreamCapabilitiesEntry {
  SessionId stream{};
  StreamCapabilities capabilities{};
  friend bool operator==(const StreamCapabilitiesEntry&, const StreamCapabilitiesEntry&) = default;
};

struct Player {
  SessionId session{};
  ControlPermissions permissions{};
  friend bool operator==(const Player&, const Player&) = default;
};

// Holds the players in one of two forms, a list or a single controller, and effective_players()
// turns either into a list. With neither, the result is empty.
struct ControlState {
  SessionId stream{};
  std::optional<SessionId> controller{};
  std::uint64_t grant = 0;
  ControlPermissions permissions{};
  // When this list has entries, controller and the state's own permissions are ignored by
  // effective_players(). An empty list does not mean that nobody has control: with a controller
  // set and mouse false in permissions, the result is that one player with mouse false.
  std::vector<Player> players{};

  // The players the state stands for: its list, else the controller alone with the state's permissions.
  std::vector<Player> effective_players() const;
  // Compares the stored fields, not the players they stand for. A state with only a controller
  // differs from one that lists the same player, even where effective_players() returns equal
  // lists.
  friend bool operator==(const ControlState&, const ControlState&) = default;
};

struct RoomCapabilities {
  bool sfu = false;
  bool whip = false;
  friend bool operator==(const RoomCapabilities&, const RoomCapabilities&) = default;
};

struct IceServer {
  std::vector<std::string> urls{};
  std::optional<std::string> username{};
  std::optional<std::string> credential{};  // never shown in debug texts
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

struct SafeCodecSpec {
  std::string name{};
  std::uint32_t clock_rate = 0;
  std::string fmtp{};
  friend bool operator==(const SafeCodecSpec&, const SafeCodecSpec&) = default;
};

// Bodies that both directions carry alike: the direct negotiation of one route (its stream and epoch), and
// an ICE candidate of a media-server leg (no "stream"; an absent mid or line index is written as null).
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
  // Index 0 is a real value, so test for presence with has_value() and not by comparing with zero.
  std::optional<std::uint16_t> sdp_m_line_index{};
  friend bool operator==(const P2pIceCandidate&, const P2pIceCandidate&) = default;
};
struct IceCandidate {
  std::string candidate{};
  std::optional<std::string> sdp_mid{};
  std::optional<std::uint16_t> sdp_m_line_index{};
  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

// The live-changeable part of a publication; its keys always stand in the enclosing object.
struct PublicationConfig {
  std::vector<Layer> layers{};
  std::uint32_t fps = 0;
  bool audio_enabled = false;
  friend bool operator==(const PublicationConfig&, const PublicationConfig&) = default;
};

struct PublicationState {
  SessionId stream{};
  std::uint64_t publication_id = 0;
  std::uint64_t revision = 0;
  // Empty when the state names no request; this stays distinct from a request id of 0.
  std::optional<std::uint64_t> request_id{};
  PublicationConfig config{};  // flattened
  friend bool operator==(const PublicationState&, const PublicationState&) = default;
};

// Descriptions: members in key order; WireRecord says what a key needs beyond its name.
BOOST_DESCRIBE_STRUCT(Layer, (), (rid, width, height, kbps))
BOOST_DESCRIBE_STRUCT(StreamCapabilities, (), (low_latency))
BOOST_DESCRIBE_STRUCT(ControlPermissions, (), (keyboard, mouse, gamepad))
BOOST_DESCRIBE_STRUCT(Member, (), (session, name, guest, client, device_tag, supervisor, platform, version))
BOOST_DESCRIBE_STRUCT(StreamWatchers, (), (stream, watchers))
BOOST_DESCRIBE_STRUCT(StreamLayers, (), (stream, layers))
BOOST_DESCRIBE_STRUCT(StreamColor, (), (stream, color))
BOOST_DESCRIBE_STRUCT(StreamCapabilitiesEntry, (), (stream, capabilities))
BOOST_DESCRIBE_STRUCT(Player, (), (session, permissions))
BOOST_DESCRIBE_STRUCT(ControlState, (), (stream, controller, grant, permissions, players))
BOOST_DESCRIBE_STRUCT(RoomCapabilities, (), (sfu, whip))
BOOST_DESCRIBE_STRUCT(IceServer, (), (urls, username, credential))
BOOST_DESCRIBE_STRUCT(SafeCodecSpec, (), (name, clock_rate, fmtp))
BOOST_DESCRIBE_STRUCT(PublicationConfig, (), (layers, fps, audio_enabled))
BOOST_DESCRIBE_STRUCT(PublicationState, (), (stream, publication_id, revision, request_id, config))
BOOST_DESCRIBE_STRUCT(P2pOffer, (), (stream, epoch, sdp))
BOOST_DESCRIBE_STRUCT(P2pAnswer, (), (stream, epoch, sdp))
BOOST_DESCRIBE_STRUCT(P2pIceCandidate, (), (stream, epoch, candidate, sdp_mid, sdp_m_line_index))
BOOST_DESCRIBE_STRUCT(IceCandidate, (), (candidate, sdp_mid, sdp_m_line_index))

TAVIMO_WIRE_RECORD(Layer, "Layer");
// Written as {} unless low latency.
TAVIMO_WIRE_RECORD_DEFAULTS(StreamCapabilities, "StreamCapabilities", kOmitDefault);
// All three flags are written.
TAVIMO_WIRE_RECORD_DEFAULTS(ControlPermissions, "ControlPermissions", kDefaulted);
// A missing "guest" or "supervisor" reads as false, the member's initial value.
TAVIMO_WIRE_RECORD(Member, "Member", {"guest", kDefaulted}, {"supervisor", kDefaulted});
TAVIMO_WIRE_RECORD(StreamWatchers, "StreamWatchers");
TAVIMO_WIRE_RECORD(StreamLayers, "StreamLayers");
TAVIMO_WIRE_RECORD(StreamColor, "StreamColor");
TAVIMO_WIRE_RECORD(StreamCapabilitiesEntry, "StreamCapabilitiesEntry");
// A player sent without "permissions" gets ControlPermissions{}, so all three inputs are allowed.
TAVIMO_WIRE_RECORD(Player, "Player", {"permissions", kDefaulted});
// Both defaults work together: a state with a controller but neither "permissions" nor "players"
// reads as an empty list with all flags true, and effective_players() then gives the controller
// full control.
TAVIMO_WIRE_RECORD(ControlState, "ControlState", {"permissions", kDefaulted}, {"players", kDefaulted});
TAVIMO_WIRE_RECORD(RoomCapabilities, "RoomCapabilities");
TAVIMO_WIRE_RECORD(IceServer, "IceServer", {"credential", kSecret});
TAVIMO_WIRE_RECORD(SafeCodecSpec, "SafeCodecSpec");
TAVIMO_WIRE_RECORD(PublicationConfig, "PublicationConfig");
// The keys of config stand beside "stream" and "revision", so a new member of PublicationConfig
// must not share a name with a member here.
TAVIMO_WIRE_RECORD(PublicationState, "PublicationState", {"config", kFlatten});
// P2pOffer and P2pAnswer have the same members but different SDP rules, so one cannot stand in for
// the other.
TAVIMO_WIRE_RECORD(P2pOffer, "P2pOffer", {"sdp", kOfferSdp});
TAVIMO_WIRE_RECORD(P2pAnswer, "P2pAnswer", {"sdp", kAnswerSdp});
TAVIMO_WIRE_RECORD(P2pIceCandidate, "P2pIceCandidate",
                   {"sdp_mid", kNullWhenAbsent}, {"sdp_m_line_index", kNullWhenAbsent});
TAVIMO_WIRE_RECORD(IceCandidate, "IceCandidate", {"sdp_mid", kNullWhenAbsent}, {"sdp_m_line_index", kNullWhenAbsent});

}  // namespace tavimo::protocol
