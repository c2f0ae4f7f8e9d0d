#include "protocol/server_message.hpp"

#include <utility>

#include "protocol/debug_text.hpp"

namespace tavimo::protocol {

const std::array<std::string_view, ServerMessage::kKinds> kServerMessageTags{
    "reception_state", "reception_restarted",  "reception_restart_rejected", "publication_state",
    "publication_update_rejected", "joined",    "room_updated",               "member_joined",
    "member_left",     "stream_started",       "stream_stopped",             "stream_watchers",
    "direct_layer",    "stream_layer",         "kicked",                     "answer",
    "ice_candidate",   "media_closed",         "error",                      "route",
    "p2p_offer",       "p2p_answer",           "p2p_ice_candidate",          "p2p_close",
    "whip_token",      "share_token",          "control_requested",          "control_state"};

namespace {

using SM = ServerMessage;

constexpr std::array<std::string_view, SM::kKinds> kKindNames{
    "ReceptionState", "ReceptionRestarted", "ReceptionRestartRejected", "PublicationState",
    "PublicationUpdateRejected", "Joined", "RoomUpdated", "MemberJoined",
    "MemberLeft", "StreamStarted", "StreamStopped", "StreamWatchers",
    "DirectLayer", "StreamLayer", "Kicked", "Answer",
    "IceCandidate", "MediaClosed", "Error", "Route",
    "P2pOffer", "P2pAnswer", "P2pIceCandidate", "P2pClose",
    "WhipToken", "ShareToken", "ControlRequested", "ControlState"};

constexpr std::string_view kBody = "an object";

ReadResult read_room_id(JsonValue v, RoomId& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  auto id = validate_room_id(std::string(v.as_string()));
  if (!id) return std::unexpected(read_error(ReadErrorKind::InvalidRoomId, id.error().message()));
  out = std::move(*id);
  return {};
}

// ---- the body readers: the message object, "type" included (it is no field, so it is skipped) ----

ReadResult read_body(JsonValue v, SM::ReceptionState& out) {
  static constexpr std::array<std::string_view, 5> keys{"stream", "epoch", "watch_attempt", "state", "codec"};
  return read_record(v, kBody, keys, 0b11111, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.stream);
      case 1: return read_value(x, out.epoch);
      case 2: return read_value(x, out.watch_attempt);
      case 3: return read_value(x, out.state);
      default: return read_value(x, out.codec);
    }
  });
}

ReadResult read_body(JsonValue v, SM::ReceptionRestarted& out) {
  static constexpr std::array<std::string_view, 4> keys{"stream", "epoch", "watch_attempt", "request_id"};
  return read_record(v, kBody, keys, 0b1111, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.stream);
      case 1: return read_value(x, out.epoch);
      case 2: return read_value(x, out.watch_attempt);
      default: return read_value(x, out.request_id);
    }
  });
}

ReadResult read_body(JsonValue v, SM::ReceptionRestartRejected& out) {
  static constexpr std::array<std::string_view, 3> keys{"stream", "request_id", "reason"};
  return read_record(v, kBody, keys, 0b111, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.stream);
      case 1: return read_value(x, out.request_id);
      default: return read_value(x, out.reason);
    }
  });
}

ReadResult read_body(JsonValue v, SM::PublicationState& out) { return read_value(v, out.state); }

ReadResult read_body(JsonValue v, SM::PublicationUpdateRejected& out) {
  static constexpr std::array<std::string_view, 4> keys{"request_id", "publication_id", "revision", "reason"};
  return read_record(v, kBody, keys, 0b1111, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.request_id);
      case 1: return read_value(x, out.publication_id);
      case 2: return read_value(x, out.revision);
      default: return read_value(x, out.reason);
    }
  });
}

ReadResult read_body(JsonValue v, SM::Joined& out) {
  static constexpr std::array<std::string_view, 20> keys{
      "reception_updates", "live_reconfigure", "remote_control", "room_id",     "session_id",
      "name",              "guest",            "streams",        "members",     "watchers",
      "layers",            "colors",           "stream_capabilities", "controllers", "supervisor",
      "direct_mesh",       "direct_layers",    "media_report",   "direct_only", "capabilities"};
  constexpr std::uint32_t required = field_bit(3) | field_bit(4) | field_bit(7);
  return read_record(v, kBody, keys, required, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.reception_updates);
      case 1: return read_value(x, out.live_reconfigure);
      case 2: return read_value(x, out.remote_control);
      case 3: return read_room_id(x, out.room_id);
      case 4: return read_value(x, out.session_id);
      case 5: return read_value(x, out.name);
      case 6: return read_value(x, out.guest);
      case 7: return read_value(x, out.streams);
      case 8: return read_value(x, out.members);
      case 9: return read_value(x, out.watchers);
      case 10: return read_value(x, out.layers);
      case 11: return read_value(x, out.colors);
      case 12: return read_value(x, out.stream_capabilities);
      case 13: return read_value(x, out.controllers);
      case 14: return read_value(x, out.supervisor);
      case 15: return read_value(x, out.direct_mesh);
      case 16: return read_value(x, out.direct_layers);
      case 17: return read_value(x, out.media_report);
      case 18: return read_value(x, out.direct_only);
      default: return read_value(x, out.capabilities);
    }
  });
}

ReadResult read_body(JsonValue v, SM::RoomUpdated& out) {
  static constexpr std::array<std::string_view, 1> keys{"capabilities"};
  return read_record(v, kBody, keys, 0b1,
                     [&](std::size_t, JsonValue x) -> ReadResult { return read_value(x, out.capabilities); });
}

ReadResult read_body(JsonValue v, SM::MemberJoined& out) {
  static constexpr std::array<std::string_view, 7> keys{"session",    "name",     "guest",  "client",
                                                        "device_tag", "platform", "version"};
  return read_record(v, kBody, keys, 0b11, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.session);
      case 1: return read_value(x, out.name);
      case 2: return read_value(x, out.guest);
      case 3: return read_value(x, out.client);
      case 4: return read_value(x, out.device_tag);
      case 5: return read_value(x, out.platform);
      default: return read_value(x, out.version);
    }
  });
}

ReadResult read_body(JsonValue v, SM::MemberLeft& out) {
  static constexpr std::array<std::string_view, 1> keys{"session"};
  return read_record(v, kBody, keys, 0b1, [&](std::size_t, JsonValue x) -> ReadResult { return read_value(x, out.session); });
}

ReadResult read_body(JsonValue v, SM::StreamStarted& out) {
  static constexpr std::array<std::string_view, 4> keys{"stream", "layers", "color", "capabilities"};
  return read_record(v, kBody, keys, 0b1, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.stream);
      case 1: return read_value(x, out.layers);
      case 2: return read_value(x, out.color);
      default: return read_value(x, out.capabilities);
    }
  });
}

ReadResult read_body(JsonValue v, SM::StreamStopped& out) {
  static constexpr std::array<std::string_view, 1> keys{"stream"};
  return read_record(v, kBody, keys, 0b1, [&](std::size_t, JsonValue x) -> ReadResult { return read_value(x, out.stream); });
}

ReadResult read_body(JsonValue v, SM::StreamWatchers& out) {
  static constexpr std::array<std::string_view, 2> keys{"stream", "watchers"};
  return read_record(v, kBody, keys, 0b11, [&](std::size_t i, JsonValue x) -> ReadResult {
    return i == 0 ? read_value(x, out.stream) : read_value(x, out.watchers);
  });
}

ReadResult read_body(JsonValue v, SM::DirectLayer& out) {
  static constexpr std::array<std::string_view, 3> keys{"stream", "epoch", "max_height"};
  return read_record(v, kBody, keys, 0b11, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.stream);
      case 1: return read_value(x, out.epoch);
      default: return read_value(x, out.max_height);
    }
  });
}

ReadResult read_body(JsonValue v, SM::StreamLayer& out) {
  static constexpr std::array<std::string_view, 3> keys{"stream", "current", "available"};
  return read_record(v, kBody, keys, 0b101, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.stream);
      case 1: return read_value(x, out.current);
      default: return read_value(x, out.available);
    }
  });
}

ReadResult read_body(JsonValue v, SM::Kicked& out) {
  static constexpr std::array<std::string_view, 2> keys{"reason", "replaced"};
  return read_record(v, kBody, keys, 0b1, [&](std::size_t i, JsonValue x) -> ReadResult {
    return i == 0 ? read_value(x, out.reason) : read_value(x, out.replaced);
  });
}

ReadResult read_body(JsonValue v, SM::Answer& out) {
  static constexpr std::array<std::string_view, 3> keys{"watch_attempt", "stream", "sdp"};
  return read_record(v, kBody, keys, 0b110, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.watch_attempt);
      case 1: return read_value(x, out.stream);
      default: return read_value(x, out.sdp);
    }
  });
}

ReadResult read_body(JsonValue v, SM::IceCandidate& out) {
  static constexpr std::array<std::string_view, 3> keys{"candidate", "sdp_mid", "sdp_m_line_index"};
  return read_record(v, kBody, keys, 0b1, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.candidate);
      case 1: return read_value(x, out.sdp_mid);
      default: return read_value(x, out.sdp_m_line_index);
    }
  });
}

ReadResult read_body(JsonValue v, SM::MediaClosed& out) {
  static constexpr std::array<std::string_view, 3> keys{"watch_attempt", "stream", "reason"};
  return read_record(v, kBody, keys, 0b110, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.watch_attempt);
      case 1: return read_value(x, out.stream);
      default: return read_value(x, out.reason);
    }
  });
}

ReadResult read_body(JsonValue v, SM::Error& out) {
  static constexpr std::array<std::string_view, 2> keys{"code", "message"};
  return read_record(v, kBody, keys, 0b11, [&](std::size_t i, JsonValue x) -> ReadResult {
    return i == 0 ? read_value(x, out.code) : read_value(x, out.message);
  });
}

ReadResult read_body(JsonValue v, SM::Route& out) {
  static constexpr std::array<std::string_view, 6> keys{"watch_attempt", "stream", "epoch", "mode", "peer", "ice_servers"};
  return read_record(v, kBody, keys, 0b1110, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.watch_attempt);
      case 1: return read_value(x, out.stream);
      case 2: return read_value(x, out.epoch);
      case 3: return read_value(x, out.mode);
      case 4: return read_value(x, out.peer);
      default: return read_value(x, out.ice_servers);
    }
  });
}

template <class K>
ReadResult read_sdp_body(JsonValue v, K& out) {
  static constexpr std::array<std::string_view, 3> keys{"stream", "epoch", "sdp"};
  return read_record(v, kBody, keys, 0b111, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.stream);
      case 1: return read_value(x, out.epoch);
      default: return read_value(x, out.sdp);
    }
  });
}

ReadResult read_body(JsonValue v, SM::P2pOffer& out) { return read_sdp_body(v, out); }
ReadResult read_body(JsonValue v, SM::P2pAnswer& out) { return read_sdp_body(v, out); }

ReadResult read_body(JsonValue v, SM::P2pIceCandidate& out) {
  static constexpr std::array<std::string_view, 5> keys{"stream", "epoch", "candidate", "sdp_mid", "sdp_m_line_index"};
  return read_record(v, kBody, keys, 0b111, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.stream);
      case 1: return read_value(x, out.epoch);
      case 2: return read_value(x, out.candidate);
      case 3: return read_value(x, out.sdp_mid);
      default: return read_value(x, out.sdp_m_line_index);
    }
  });
}

ReadResult read_body(JsonValue v, SM::P2pClose& out) {
  static constexpr std::array<std::string_view, 2> keys{"stream", "epoch"};
  return read_record(v, kBody, keys, 0b11, [&](std::size_t i, JsonValue x) -> ReadResult {
    return i == 0 ? read_value(x, out.stream) : read_value(x, out.epoch);
  });
}

ReadResult read_body(JsonValue v, SM::WhipToken& out) {
  static constexpr std::array<std::string_view, 2> keys{"token", "expires_in_secs"};
  return read_record(v, kBody, keys, 0b11, [&](std::size_t i, JsonValue x) -> ReadResult {
    return i == 0 ? read_value(x, out.token) : read_value(x, out.expires_in_secs);
  });
}

ReadResult read_body(JsonValue v, SM::ShareToken& out) {
  static constexpr std::array<std::string_view, 1> keys{"token"};
  return read_record(v, kBody, keys, 0, [&](std::size_t, JsonValue x) -> ReadResult { return read_value(x, out.token); });
}

ReadResult read_body(JsonValue v, SM::ControlRequested& out) {
  static constexpr std::array<std::string_view, 2> keys{"session", "kind"};
  return read_record(v, kBody, keys, 0b1, [&](std::size_t i, JsonValue x) -> ReadResult {
    return i == 0 ? read_value(x, out.session) : read_value(x, out.kind);
  });
}

ReadResult read_body(JsonValue v, SM::ControlState& out) { return read_value(v, out.state); }

// A kind ready to be filled. A Joined needs some RoomId until its required "room_id" is read.
template <class K>
K blank() {
  return K{};
}
template <>
SM::Joined blank<SM::Joined>() {
  return SM::Joined{.room_id = *validate_room_id("-")};
}

template <std::size_t I>
std::expected<ServerMessage, ReadError> read_kind(JsonValue body) {
  using K = std::variant_alternative_t<I, SM::Kind>;
  K kind = blank<K>();
  if (auto r = read_body(body, kind); !r) return std::unexpected(std::move(r.error()));
  return ServerMessage{SM::Kind(std::in_place_index<I>, std::move(kind))};
}

using KindReader = std::expected<ServerMessage, ReadError> (*)(JsonValue);

template <std::size_t... I>
constexpr std::array<KindReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {&read_kind<I>...};
}

constexpr auto kReaders = make_readers(std::make_index_sequence<SM::kKinds>{});

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether `c` starts a JSON value other than an object.
bool starts_other_value(char c) {
  return c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

}  // namespace

std::string_view ServerMessage::tag() const { return kServerMessageTags[kind.index()]; }

std::expected<ServerMessage, ReadError> parse_server_message(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && is_json_space(text[first])) ++first;
  if (first < text.size() && starts_other_value(text[first])) {
    return std::unexpected(read_error(ReadErrorKind::NotObject, "a server message must be a JSON object"));
  }
  auto doc = parse_json(text);
  if (!doc) {
    auto kind = doc.error().kind == JsonError::Kind::TooDeep ? ReadErrorKind::TooDeep : ReadErrorKind::Syntax;
    return std::unexpected(read_error(kind, std::move(doc.error().message)));
  }
  JsonValue root = doc->root();
  if (!root.is_object()) {
    return std::unexpected(read_error(ReadErrorKind::NotObject, "a server message must be a JSON object"));
  }

  std::optional<std::size_t> index;
  bool have_tag = false;
  for (JsonMember m : root.members()) {
    if (m.key() != "type") continue;
    if (have_tag) return std::unexpected(read_error(ReadErrorKind::DuplicateTag, "duplicate field `type`"));
    have_tag = true;
    JsonValue tag = m.value();
    if (!tag.is_string()) {
      auto e = invalid_type(tag, one_of(kServerMessageTags));
      e.kind = ReadErrorKind::UnknownTag;
      return std::unexpected(at_key(std::move(e), "type"));
    }
    for (std::size_t i = 0; i < kServerMessageTags.size(); ++i) {
      if (kServerMessageTags[i] == tag.as_string()) index = i;
    }
    if (!index) {
      auto e = unknown_variant(tag.as_string(), kServerMessageTags);
      e.kind = ReadErrorKind::UnknownTag;
      return std::unexpected(at_key(std::move(e), "type"));
    }
  }
  if (!have_tag) return std::unexpected(read_error(ReadErrorKind::MissingTag, "missing field `type`"));

  auto message = kReaders[*index](root);
  if (!message) message.error().context = std::string(kServerMessageTags[*index]);
  return message;
}

// ---- debug texts ----

namespace {

void debug_body(std::string& out, std::string_view n, const SM::ReceptionState& m) {
  DebugRecord(out, n)
      .field("stream", m.stream)
      .field("epoch", m.epoch)
      .field("watch_attempt", m.watch_attempt)
      .field("state", m.state)
      .field("codec", m.codec);
}

void debug_body(std::string& out, std::string_view n, const SM::ReceptionRestarted& m) {
  DebugRecord(out, n)
      .field("stream", m.stream)
      .field("epoch", m.epoch)
      .field("watch_attempt", m.watch_attempt)
      .field("request_id", m.request_id);
}

void debug_body(std::string& out, std::string_view n, const SM::ReceptionRestartRejected& m) {
  DebugRecord(out, n).field("stream", m.stream).field("request_id", m.request_id).field("reason", m.reason);
}

void debug_body(std::string& out, std::string_view n, const SM::PublicationState& m) {
  DebugRecord(out, n).field("state", m.state);
}

void debug_body(std::string& out, std::string_view n, const SM::PublicationUpdateRejected& m) {
  DebugRecord(out, n)
      .field("request_id", m.request_id)
      .field("publication_id", m.publication_id)
      .field("revision", m.revision)
      .field("reason", m.reason);
}

void debug_body(std::string& out, std::string_view n, const SM::Joined& m) {
  DebugRecord(out, n)
      .field("reception_updates", m.reception_updates)
      .field("live_reconfigure", m.live_reconfigure)
      .field("remote_control", m.remote_control)
      .field("room_id", m.room_id)
      .field("session_id", m.session_id)
      .field("name", m.name)
      .field("guest", m.guest)
      .field("streams", m.streams)
      .field("members", m.members)
      .field("watchers", m.watchers)
      .field("layers", m.layers)
      .field("colors", m.colors)
      .field("stream_capabilities", m.stream_capabilities)
      .field("controllers", m.controllers)
      .field("supervisor", m.supervisor)
      .field("direct_mesh", m.direct_mesh)
      .field("direct_layers", m.direct_layers)
      .field("media_report", m.media_report)
      .field("direct_only", m.direct_only)
      .field("capabilities", m.capabilities);
}

void debug_body(std::string& out, std::string_view n, const SM::RoomUpdated& m) {
  DebugRecord(out, n).field("capabilities", m.capabilities);
}

void debug_body(std::string& out, std::string_view n, const SM::MemberJoined& m) {
  DebugRecord(out, n)
      .field("session", m.session)
      .field("name", m.name)
      .field("guest", m.guest)
      .field("client", m.client)
      .field("device_tag", m.device_tag)
      .field("platform", m.platform)
      .field("version", m.version);
}

void debug_body(std::string& out, std::string_view n, const SM::MemberLeft& m) {
  DebugRecord(out, n).field("session", m.session);
}

void debug_body(std::string& out, std::string_view n, const SM::StreamStarted& m) {
  DebugRecord(out, n)
      .field("stream", m.stream)
      .field("layers", m.layers)
      .field("color", m.color)
      .field("capabilities", m.capabilities);
}

void debug_body(std::string& out, std::string_view n, const SM::StreamStopped& m) {
  DebugRecord(out, n).field("stream", m.stream);
}

void debug_body(std::string& out, std::string_view n, const SM::StreamWatchers& m) {
  DebugRecord(out, n).field("stream", m.stream).field("watchers", m.watchers);
}

void debug_body(std::string& out, std::string_view n, const SM::DirectLayer& m) {
  DebugRecord(out, n).field("stream", m.stream).field("epoch", m.epoch).field("max_height", m.max_height);
}

void debug_body(std::string& out, std::string_view n, const SM::StreamLayer& m) {
  DebugRecord(out, n).field("stream", m.stream).field("current", m.current).field("available", m.available);
}

void debug_body(std::string& out, std::string_view n, const SM::Kicked& m) {
  DebugRecord(out, n).field("reason", m.reason).field("replaced", m.replaced);
}

void debug_body(std::string& out, std::string_view n, const SM::Answer& m) {
  DebugRecord(out, n)
      .field("watch_attempt", m.watch_attempt)
      .field("stream", m.stream)
      .raw("sdp", sdp_summary("answer", m.sdp));
}

void debug_body(std::string& out, std::string_view n, const SM::IceCandidate& m) {
  DebugRecord(out, n)
      .field("candidate", m.candidate)
      .field("sdp_mid", m.sdp_mid)
      .field("sdp_m_line_index", m.sdp_m_line_index);
}

void debug_body(std::string& out, std::string_view n, const SM::MediaClosed& m) {
  DebugRecord(out, n).field("watch_attempt", m.watch_attempt).field("stream", m.stream).field("reason", m.reason);
}

void debug_body(std::string& out, std::string_view n, const SM::Error& m) {
  DebugRecord(out, n).field("code", m.code).field("message", m.message);
}

void debug_body(std::string& out, std::string_view n, const SM::Route& m) {
  DebugRecord(out, n)
      .field("watch_attempt", m.watch_attempt)
      .field("stream", m.stream)
      .field("epoch", m.epoch)
      .field("mode", m.mode)
      .field("peer", m.peer)
      .field("ice_servers", m.ice_servers);
}

void debug_body(std::string& out, std::string_view n, const SM::P2pOffer& m) {
  DebugRecord(out, n).field("stream", m.stream).field("epoch", m.epoch).raw("sdp", sdp_summary("offer", m.sdp));
}

void debug_body(std::string& out, std::string_view n, const SM::P2pAnswer& m) {
  DebugRecord(out, n).field("stream", m.stream).field("epoch", m.epoch).raw("sdp", sdp_summary("answer", m.sdp));
}

void debug_body(std::string& out, std::string_view n, const SM::P2pIceCandidate& m) {
  DebugRecord(out, n)
      .field("stream", m.stream)
      .field("epoch", m.epoch)
      .field("candidate", m.candidate)
      .field("sdp_mid", m.sdp_mid)
      .field("sdp_m_line_index", m.sdp_m_line_index);
}

void debug_body(std::string& out, std::string_view n, const SM::P2pClose& m) {
  DebugRecord(out, n).field("stream", m.stream).field("epoch", m.epoch);
}

void debug_body(std::string& out, std::string_view n, const SM::WhipToken& m) {
  DebugRecord(out, n).raw("token", "***").field("expires_in_secs", m.expires_in_secs);
}

void debug_body(std::string& out, std::string_view n, const SM::ShareToken& m) {
  DebugRecord(out, n).raw("token", masked(m.token));
}

void debug_body(std::string& out, std::string_view n, const SM::ControlRequested& m) {
  DebugRecord(out, n).field("session", m.session).field("kind", m.kind);
}

void debug_body(std::string& out, std::string_view n, const SM::ControlState& m) {
  DebugRecord(out, n).field("state", m.state);
}

}  // namespace

void append_debug(std::string& out, const ServerMessage& message) {
  std::string_view name = kKindNames[message.kind.index()];
  std::visit([&](const auto& body) { debug_body(out, name, body); }, message.kind);
}

}  // namespace tavimo::protocol
