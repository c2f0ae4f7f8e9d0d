#include "protocol/records.hpp"

#include "core/json_writer.hpp"
#include "protocol/debug_text.hpp"

namespace tavimo::protocol {

std::vector<Player> ControlState::effective_players() const {
  if (!players.empty()) return players;
  if (controller) return {Player{*controller, permissions}};
  return {};
}

// ---- writing ----

void write_json(core::JsonWriter& w, const Layer& layer) {
  w.begin_object()
      .key("rid")
      .string(layer.rid)
      .key("width")
      .integer(layer.width)
      .key("height")
      .integer(layer.height)
      .key("kbps")
      .integer(layer.kbps)
      .end_object();
}

void write_json(core::JsonWriter& w, const ControlPermissions& p) {
  w.begin_object().key("keyboard").boolean(p.keyboard).key("mouse").boolean(p.mouse).key("gamepad").boolean(p.gamepad);
  w.end_object();
}

void write_json(core::JsonWriter& w, const StreamCapabilities& c) {
  w.begin_object();
  if (c.low_latency) w.key("low_latency").boolean(true);
  w.end_object();
}

void write_json_fields(core::JsonWriter& w, const PublicationConfig& config) {
  w.key("layers").begin_array();
  for (const Layer& layer : config.layers) write_json(w, layer);
  w.end_array();
  w.key("fps").integer(config.fps);
  w.key("audio_enabled").boolean(config.audio_enabled);
}

// ---- reading ----

ReadResult read_value(JsonValue v, SessionId& out) { return read_value(v, out.value); }

ReadResult read_value(JsonValue v, Layer& out) {
  static constexpr std::array<std::string_view, 4> keys{"rid", "width", "height", "kbps"};
  return read_record(v, "a Layer object", keys, 0b1111, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.rid);
      case 1: return read_value(x, out.width);
      case 2: return read_value(x, out.height);
      default: return read_value(x, out.kbps);
    }
  });
}

ReadResult read_value(JsonValue v, StreamCapabilities& out) {
  static constexpr std::array<std::string_view, 1> keys{"low_latency"};
  return read_record(v, "a StreamCapabilities object", keys, 0,
                     [&](std::size_t, JsonValue x) -> ReadResult { return read_value(x, out.low_latency); });
}

ReadResult read_value(JsonValue v, ControlPermissions& out) {
  static constexpr std::array<std::string_view, 3> keys{"keyboard", "mouse", "gamepad"};
  return read_record(v, "a ControlPermissions object", keys, 0, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.keyboard);
      case 1: return read_value(x, out.mouse);
      default: return read_value(x, out.gamepad);
    }
  });
}

ReadResult read_value(JsonValue v, Member& out) {
  static constexpr std::array<std::string_view, 8> keys{"session",    "name",     "guest",   "client",
                                                        "device_tag", "supervisor", "platform", "version"};
  return read_record(v, "a Member object", keys, 0b11, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.session);
      case 1: return read_value(x, out.name);
      case 2: return read_value(x, out.guest);
      case 3: return read_value(x, out.client);
      case 4: return read_value(x, out.device_tag);
      case 5: return read_value(x, out.supervisor);
      case 6: return read_value(x, out.platform);
      default: return read_value(x, out.version);
    }
  });
}

ReadResult read_value(JsonValue v, StreamWatchers& out) {
  static constexpr std::array<std::string_view, 2> keys{"stream", "watchers"};
  return read_record(v, "a StreamWatchers object", keys, 0b11, [&](std::size_t i, JsonValue x) -> ReadResult {
    return i == 0 ? read_value(x, out.stream) : read_value(x, out.watchers);
  });
}

ReadResult read_value(JsonValue v, StreamLayers& out) {
  static constexpr std::array<std::string_view, 2> keys{"stream", "layers"};
  return read_record(v, "a StreamLayers object", keys, 0b11, [&](std::size_t i, JsonValue x) -> ReadResult {
    return i == 0 ? read_value(x, out.stream) : read_value(x, out.layers);
  });
}

ReadResult read_value(JsonValue v, StreamColor& out) {
  static constexpr std::array<std::string_view, 2> keys{"stream", "color"};
  return read_record(v, "a StreamColor object", keys, 0b11, [&](std::size_t i, JsonValue x) -> ReadResult {
    return i == 0 ? read_value(x, out.stream) : read_value(x, out.color);
  });
}

ReadResult read_value(JsonValue v, StreamCapabilitiesEntry& out) {
  static constexpr std::array<std::string_view, 2> keys{"stream", "capabilities"};
  return read_record(v, "a StreamCapabilitiesEntry object", keys, 0b11, [&](std::size_t i, JsonValue x) -> ReadResult {
    return i == 0 ? read_value(x, out.stream) : read_value(x, out.capabilities);
  });
}

ReadResult read_value(JsonValue v, Player& out) {
  static constexpr std::array<std::string_view, 2> keys{"session", "permissions"};
  return read_record(v, "a Player object", keys, 0b1, [&](std::size_t i, JsonValue x) -> ReadResult {
    return i == 0 ? read_value(x, out.session) : read_value(x, out.permissions);
  });
}

ReadResult read_value(JsonValue v, ControlState& out) {
  static constexpr std::array<std::string_view, 5> keys{"stream", "controller", "grant", "permissions", "players"};
  return read_record(v, "a ControlState object", keys, 0b101, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.stream);
      case 1: return read_value(x, out.controller);
      case 2: return read_value(x, out.grant);
      case 3: return read_value(x, out.permissions);
      default: return read_value(x, out.players);
    }
  });
}

ReadResult read_value(JsonValue v, RoomCapabilities& out) {
  static constexpr std::array<std::string_view, 2> keys{"sfu", "whip"};
  return read_record(v, "a RoomCapabilities object", keys, 0b11, [&](std::size_t i, JsonValue x) -> ReadResult {
    return i == 0 ? read_value(x, out.sfu) : read_value(x, out.whip);
  });
}

ReadResult read_value(JsonValue v, IceServer& out) {
  static constexpr std::array<std::string_view, 3> keys{"urls", "username", "credential"};
  return read_record(v, "an IceServer object", keys, 0b1, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.urls);
      case 1: return read_value(x, out.username);
      default: return read_value(x, out.credential);
    }
  });
}

ReadResult read_value(JsonValue v, SafeCodecSpec& out) {
  static constexpr std::array<std::string_view, 3> keys{"name", "clock_rate", "fmtp"};
  return read_record(v, "a SafeCodecSpec object", keys, 0b111, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.name);
      case 1: return read_value(x, out.clock_rate);
      default: return read_value(x, out.fmtp);
    }
  });
}

ReadResult read_value(JsonValue v, PublicationState& out) {
  static constexpr std::array<std::string_view, 7> keys{"stream", "publication_id", "revision",     "request_id",
                                                        "layers", "fps",            "audio_enabled"};
  return read_record(v, "a PublicationState object", keys, 0b1110111, [&](std::size_t i, JsonValue x) -> ReadResult {
    switch (i) {
      case 0: return read_value(x, out.stream);
      case 1: return read_value(x, out.publication_id);
      case 2: return read_value(x, out.revision);
      case 3: return read_value(x, out.request_id);
      case 4: return read_value(x, out.config.layers);
      case 5: return read_value(x, out.config.fps);
      default: return read_value(x, out.config.audio_enabled);
    }
  });
}

// ---- debug texts ----

void append_debug(std::string& out, const Layer& v) {
  DebugRecord(out, "Layer").field("rid", v.rid).field("width", v.width).field("height", v.height).field("kbps", v.kbps);
}

void append_debug(std::string& out, const StreamCapabilities& v) {
  DebugRecord(out, "StreamCapabilities").field("low_latency", v.low_latency);
}

void append_debug(std::string& out, const ControlPermissions& v) {
  DebugRecord(out, "ControlPermissions").field("keyboard", v.keyboard).field("mouse", v.mouse).field("gamepad", v.gamepad);
}

void append_debug(std::string& out, const Member& v) {
  DebugRecord(out, "Member")
      .field("session", v.session)
      .field("name", v.name)
      .field("guest", v.guest)
      .field("client", v.client)
      .field("device_tag", v.device_tag)
      .field("supervisor", v.supervisor)
      .field("platform", v.platform)
      .field("version", v.version);
}

void append_debug(std::string& out, const StreamWatchers& v) {
  DebugRecord(out, "StreamWatchers").field("stream", v.stream).field("watchers", v.watchers);
}

void append_debug(std::string& out, const StreamLayers& v) {
  DebugRecord(out, "StreamLayers").field("stream", v.stream).field("layers", v.layers);
}

void append_debug(std::string& out, const StreamColor& v) {
  DebugRecord(out, "StreamColor").field("stream", v.stream).field("color", v.color);
}

void append_debug(std::string& out, const StreamCapabilitiesEntry& v) {
  DebugRecord(out, "StreamCapabilitiesEntry").field("stream", v.stream).field("capabilities", v.capabilities);
}

void append_debug(std::string& out, const Player& v) {
  DebugRecord(out, "Player").field("session", v.session).field("permissions", v.permissions);
}

void append_debug(std::string& out, const ControlState& v) {
  DebugRecord(out, "ControlState")
      .field("stream", v.stream)
      .field("controller", v.controller)
      .field("grant", v.grant)
      .field("permissions", v.permissions)
      .field("players", v.players);
}

void append_debug(std::string& out, const RoomCapabilities& v) {
  DebugRecord(out, "RoomCapabilities").field("sfu", v.sfu).field("whip", v.whip);
}

void append_debug(std::string& out, const IceServer& v) {
  DebugRecord(out, "IceServer").field("urls", v.urls).field("username", v.username).raw("credential", masked(v.credential));
}

void append_debug(std::string& out, const SafeCodecSpec& v) {
  DebugRecord(out, "SafeCodecSpec").field("name", v.name).field("clock_rate", v.clock_rate).field("fmtp", v.fmtp);
}

void append_debug(std::string& out, const PublicationConfig& v) {
  DebugRecord(out, "PublicationConfig").field("layers", v.layers).field("fps", v.fps).field("audio_enabled", v.audio_enabled);
}

void append_debug(std::string& out, const PublicationState& v) {
  DebugRecord(out, "PublicationState")
      .field("stream", v.stream)
      .field("publication_id", v.publication_id)
      .field("revision", v.revision)
      .field("request_id", v.request_id)
      .field("config", v.config);
}

}  // namespace tavimo::protocol
