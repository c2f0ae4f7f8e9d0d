#pragma once
// The records inside the signaling messages. Plain values; the ones the client sends also have a writer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/color.hpp"
#include "protocol/enums.hpp"
#include "protocol/json_read.hpp"
#include "protocol/session_id.hpp"

namespace tavimo::core {
class JsonWriter;
}

namespace tavimo::protocol {

// One simulcast layer; its rid is the layer's height in decimal.
struct Layer {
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

struct ControlState {
  SessionId stream{};
  std::optional<SessionId> controller{};
  std::uint64_t grant = 0;
  ControlPermissions permissions{};
  std::vector<Player> players{};

  // The players the state stands for: its list, else the controller alone with the state's permissions.
  std::vector<Player> effective_players() const;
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
  std::optional<std::uint64_t> request_id{};
  PublicationConfig config{};  // flattened
  friend bool operator==(const PublicationState&, const PublicationState&) = default;
};

// Writers (compact, keys in declaration order).
void write_json(core::JsonWriter& w, const Layer& layer);
void write_json(core::JsonWriter& w, const ControlPermissions& permissions);  // all three flags
void write_json(core::JsonWriter& w, const StreamCapabilities& capabilities);  // {} unless low latency
// The three keys into the object being written.
void write_json_fields(core::JsonWriter& w, const PublicationConfig& config);

// Readers. PublicationState reads its config from the same object (flattened).
ReadResult read_value(JsonValue v, SessionId& out);
ReadResult read_value(JsonValue v, Layer& out);
ReadResult read_value(JsonValue v, StreamCapabilities& out);
ReadResult read_value(JsonValue v, ControlPermissions& out);
ReadResult read_value(JsonValue v, Member& out);
ReadResult read_value(JsonValue v, StreamWatchers& out);
ReadResult read_value(JsonValue v, StreamLayers& out);
ReadResult read_value(JsonValue v, StreamColor& out);
ReadResult read_value(JsonValue v, StreamCapabilitiesEntry& out);
ReadResult read_value(JsonValue v, Player& out);
ReadResult read_value(JsonValue v, ControlState& out);
ReadResult read_value(JsonValue v, RoomCapabilities& out);
ReadResult read_value(JsonValue v, IceServer& out);
ReadResult read_value(JsonValue v, SafeCodecSpec& out);
ReadResult read_value(JsonValue v, PublicationState& out);

void append_debug(std::string& out, const Layer& v);
void append_debug(std::string& out, const StreamCapabilities& v);
void append_debug(std::string& out, const ControlPermissions& v);
void append_debug(std::string& out, const Member& v);
void append_debug(std::string& out, const StreamWatchers& v);
void append_debug(std::string& out, const StreamLayers& v);
void append_debug(std::string& out, const StreamColor& v);
void append_debug(std::string& out, const StreamCapabilitiesEntry& v);
void append_debug(std::string& out, const Player& v);
void append_debug(std::string& out, const ControlState& v);
void append_debug(std::string& out, const RoomCapabilities& v);
void append_debug(std::string& out, const IceServer& v);  // credential as "***"
void append_debug(std::string& out, const SafeCodecSpec& v);
void append_debug(std::string& out, const PublicationConfig& v);
void append_debug(std::string& out, const PublicationState& v);

}  // namespace tavimo::protocol
