#include "protocol/client_message.hpp"

#include "core/json_writer.hpp"
#include "protocol/debug_text.hpp"

namespace tavimo::protocol {

const std::array<std::string_view, ClientMessage::kKinds> kClientMessageTags{
    "join",           "ping",           "enable_live_updates", "enable_reception_updates", "enable_remote_control",
    "enable_direct_mesh", "enable_direct_layers", "enable_room_updates", "restart_reception", "update_publication",
    "publish",        "unpublish",      "watch",               "unwatch",                  "set_layer",
    "offer",          "ice_candidate",  "leave",               "p2p_offer",                "p2p_answer",
    "p2p_ice_candidate", "p2p_failed",  "route_connected",     "media_report",             "whip_token",
    "share_token",    "control_request", "control_grant",      "control_set",              "control_revoke"};

namespace {

using CM = ClientMessage;
using core::JsonWriter;

constexpr std::array<std::string_view, CM::kKinds> kKindNames{
    "Join",           "Ping",           "EnableLiveUpdates", "EnableReceptionUpdates", "EnableRemoteControl",
    "EnableDirectMesh", "EnableDirectLayers", "EnableRoomUpdates", "RestartReception", "UpdatePublication",
    "Publish",        "Unpublish",      "Watch",             "Unwatch",                "SetLayer",
    "Offer",          "IceCandidate",   "Leave",             "P2pOffer",               "P2pAnswer",
    "P2pIceCandidate", "P2pFailed",     "RouteConnected",    "MediaReport",            "WhipToken",
    "ShareToken",     "ControlRequest", "ControlGrant",      "ControlSet",             "ControlRevoke"};

void id(JsonWriter& w, std::string_view key, SessionId v) { w.key(key).integer(v.value); }

template <class T>
void opt_integer(JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  if (v) w.key(key).integer(*v);
}

void opt_string(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.key(key).string(*v);
}

// "sdp_mid" and "sdp_m_line_index" are always written, null when absent.
void candidate_place(JsonWriter& w, const std::optional<std::string>& mid, const std::optional<std::uint16_t>& index) {
  w.key("sdp_mid");
  if (mid) {
    w.string(*mid);
  } else {
    w.null();
  }
  w.key("sdp_m_line_index");
  if (index) {
    w.integer(*index);
  } else {
    w.null();
  }
}

void color_unless_unknown(JsonWriter& w, const ColorSpec& color) {
  if (color.is_unknown()) return;
  w.key("color");
  write_json(w, color);
}

void permissions_unless_all(JsonWriter& w, const ControlPermissions& p) {
  if (p.all()) return;
  w.key("permissions");
  write_json(w, p);
}

void write_leg(JsonWriter& w, const MediaReportLeg& leg) {
  w.begin_object();
  id(w, "stream", leg.stream);
  w.key("epoch").integer(leg.epoch);
  id(w, "peer", leg.peer);
  w.key("route").string(wire_name(leg.route));
  w.key("sent").integer(leg.sent);
  w.key("received").integer(leg.received);
  w.end_object();
}

// Kinds without keys.
template <class K>
  requires std::is_empty_v<K>
void body(JsonWriter&, const K&) {}

void body(JsonWriter& w, const CM::Join& m) {
  w.key("room_id").string(m.room_id.str());
  w.key("route").string(wire_name(m.route));
  opt_string(w, "token", m.token);
  opt_string(w, "name", m.name);
  opt_string(w, "device", m.device);
  if (m.client) w.key("client").string(wire_name(*m.client));
  opt_string(w, "platform", m.platform);
  opt_string(w, "version", m.version);
}

void body(JsonWriter& w, const CM::RestartReception& m) {
  id(w, "stream", m.stream);
  w.key("epoch").integer(m.epoch);
  w.key("expected_attempt").integer(m.expected_attempt);
  w.key("next_attempt").integer(m.next_attempt);
  w.key("request_id").integer(m.request_id);
}

void body(JsonWriter& w, const CM::UpdatePublication& m) {
  w.key("publication_id").integer(m.publication_id);
  w.key("request_id").integer(m.request_id);
  w.key("expected_revision").integer(m.expected_revision);
  write_json_fields(w, m.config);
}

void body(JsonWriter& w, const CM::Publish& m) {
  if (!m.layers.empty()) {
    w.key("layers").begin_array();
    for (const Layer& layer : m.layers) write_json(w, layer);
    w.end_array();
  }
  color_unless_unknown(w, m.color);
  if (m.capabilities.low_latency) {
    w.key("capabilities");
    write_json(w, m.capabilities);
  }
}

void body(JsonWriter& w, const CM::Watch& m) {
  opt_integer(w, "watch_attempt", m.watch_attempt);
  id(w, "stream", m.stream);
  opt_integer(w, "max_height", m.max_height);
}

void body(JsonWriter& w, const CM::Unwatch& m) { id(w, "stream", m.stream); }

void body(JsonWriter& w, const CM::SetLayer& m) {
  id(w, "stream", m.stream);
  opt_integer(w, "max_height", m.max_height);
}

void body(JsonWriter& w, const CM::Offer& m) {
  opt_integer(w, "watch_attempt", m.watch_attempt);
  id(w, "stream", m.stream);
  w.key("sdp").string(m.sdp);
}

void body(JsonWriter& w, const CM::IceCandidate& m) {
  w.key("candidate").string(m.candidate);
  candidate_place(w, m.sdp_mid, m.sdp_m_line_index);
}

template <class K>
  requires std::same_as<K, CM::P2pOffer> || std::same_as<K, CM::P2pAnswer>
void body(JsonWriter& w, const K& m) {
  id(w, "stream", m.stream);
  w.key("epoch").integer(m.epoch);
  w.key("sdp").string(m.sdp);
}

void body(JsonWriter& w, const CM::P2pIceCandidate& m) {
  id(w, "stream", m.stream);
  w.key("epoch").integer(m.epoch);
  w.key("candidate").string(m.candidate);
  candidate_place(w, m.sdp_mid, m.sdp_m_line_index);
}

void body(JsonWriter& w, const CM::P2pFailed& m) {
  id(w, "stream", m.stream);
  w.key("epoch").integer(m.epoch);
}

void body(JsonWriter& w, const CM::RouteConnected& m) {
  id(w, "stream", m.stream);
  w.key("epoch").integer(m.epoch);
  if (m.path) w.key("path").string(wire_name(*m.path));
}

void body(JsonWriter& w, const CM::MediaReport& m) {
  w.key("legs").begin_array();
  for (const MediaReportLeg& leg : m.legs) write_leg(w, leg);
  w.end_array();
}

void body(JsonWriter& w, const CM::WhipToken& m) { color_unless_unknown(w, m.color); }

void body(JsonWriter& w, const CM::ControlRequest& m) {
  id(w, "stream", m.stream);
  if (m.kind == ControlKind::Play) w.key("kind").string(wire_name(m.kind));
}

void body(JsonWriter& w, const CM::ControlGrant& m) {
  id(w, "controller", m.controller);
  permissions_unless_all(w, m.permissions);
}

void body(JsonWriter& w, const CM::ControlSet& m) {
  id(w, "controller", m.controller);
  permissions_unless_all(w, m.permissions);
}

void body(JsonWriter& w, const CM::ControlRevoke& m) {
  id(w, "stream", m.stream);
  if (m.session) id(w, "session", *m.session);
}

// ---- debug texts ----

template <class K>
  requires std::is_empty_v<K>
void debug_body(std::string& out, std::string_view name, const K&) {
  DebugRecord(out, name);
}

void debug_body(std::string& out, std::string_view n, const CM::Join& m) {
  DebugRecord(out, n)
      .field("room_id", m.room_id)
      .field("route", m.route)
      .raw("token", masked(m.token))
      .field("name", m.name)
      .field("device", m.device)
      .field("client", m.client)
      .field("platform", m.platform)
      .field("version", m.version);
}

void debug_body(std::string& out, std::string_view n, const CM::RestartReception& m) {
  DebugRecord(out, n)
      .field("stream", m.stream)
      .field("epoch", m.epoch)
      .field("expected_attempt", m.expected_attempt)
      .field("next_attempt", m.next_attempt)
      .field("request_id", m.request_id);
}

void debug_body(std::string& out, std::string_view n, const CM::UpdatePublication& m) {
  DebugRecord(out, n)
      .field("publication_id", m.publication_id)
      .field("request_id", m.request_id)
      .field("expected_revision", m.expected_revision)
      .field("config", m.config);
}

void debug_body(std::string& out, std::string_view n, const CM::Publish& m) {
  DebugRecord(out, n).field("layers", m.layers).field("color", m.color).field("capabilities", m.capabilities);
}

void debug_body(std::string& out, std::string_view n, const CM::Watch& m) {
  DebugRecord(out, n).field("watch_attempt", m.watch_attempt).field("stream", m.stream).field("max_height", m.max_height);
}

void debug_body(std::string& out, std::string_view n, const CM::Unwatch& m) { DebugRecord(out, n).field("stream", m.stream); }

void debug_body(std::string& out, std::string_view n, const CM::SetLayer& m) {
  DebugRecord(out, n).field("stream", m.stream).field("max_height", m.max_height);
}

void debug_body(std::string& out, std::string_view n, const CM::Offer& m) {
  DebugRecord(out, n)
      .field("watch_attempt", m.watch_attempt)
      .field("stream", m.stream)
      .raw("sdp", sdp_summary("offer", m.sdp));
}

void debug_body(std::string& out, std::string_view n, const CM::IceCandidate& m) {
  DebugRecord(out, n)
      .field("candidate", m.candidate)
      .field("sdp_mid", m.sdp_mid)
      .field("sdp_m_line_index", m.sdp_m_line_index);
}

void debug_body(std::string& out, std::string_view n, const CM::P2pOffer& m) {
  DebugRecord(out, n).field("stream", m.stream).field("epoch", m.epoch).raw("sdp", sdp_summary("offer", m.sdp));
}

void debug_body(std::string& out, std::string_view n, const CM::P2pAnswer& m) {
  DebugRecord(out, n).field("stream", m.stream).field("epoch", m.epoch).raw("sdp", sdp_summary("answer", m.sdp));
}

void debug_body(std::string& out, std::string_view n, const CM::P2pIceCandidate& m) {
  DebugRecord(out, n)
      .field("stream", m.stream)
      .field("epoch", m.epoch)
      .field("candidate", m.candidate)
      .field("sdp_mid", m.sdp_mid)
      .field("sdp_m_line_index", m.sdp_m_line_index);
}

void debug_body(std::string& out, std::string_view n, const CM::P2pFailed& m) {
  DebugRecord(out, n).field("stream", m.stream).field("epoch", m.epoch);
}

void debug_body(std::string& out, std::string_view n, const CM::RouteConnected& m) {
  DebugRecord(out, n).field("stream", m.stream).field("epoch", m.epoch).field("path", m.path);
}

void debug_body(std::string& out, std::string_view n, const CM::MediaReport& m) { DebugRecord(out, n).field("legs", m.legs); }

void debug_body(std::string& out, std::string_view n, const CM::WhipToken& m) { DebugRecord(out, n).field("color", m.color); }

void debug_body(std::string& out, std::string_view n, const CM::ControlRequest& m) {
  DebugRecord(out, n).field("stream", m.stream).field("kind", m.kind);
}

void debug_body(std::string& out, std::string_view n, const CM::ControlGrant& m) {
  DebugRecord(out, n).field("controller", m.controller).field("permissions", m.permissions);
}

void debug_body(std::string& out, std::string_view n, const CM::ControlSet& m) {
  DebugRecord(out, n).field("controller", m.controller).field("permissions", m.permissions);
}

void debug_body(std::string& out, std::string_view n, const CM::ControlRevoke& m) {
  DebugRecord(out, n).field("stream", m.stream).field("session", m.session);
}

}  // namespace

std::string_view ClientMessage::tag() const { return kClientMessageTags[kind.index()]; }

std::string ClientMessage::to_json() const {
  JsonWriter w;
  w.begin_object().key("type").string(tag());
  std::visit([&](const auto& k) { body(w, k); }, kind);
  w.end_object();
  return w.take();
}

void append_debug(std::string& out, const MediaReportLeg& leg) {
  DebugRecord(out, "MediaReportLeg")
      .field("stream", leg.stream)
      .field("epoch", leg.epoch)
      .field("peer", leg.peer)
      .field("route", leg.route)
      .field("sent", leg.sent)
      .field("received", leg.received);
}

void append_debug(std::string& out, const ClientMessage& message) {
  std::string_view name = kKindNames[message.kind.index()];
  std::visit([&](const auto& k) { debug_body(out, name, k); }, message.kind);
}

}  // namespace tavimo::protocol
