/*
 * Copies the sending session's status into a plain sample and renders samples, colors, host
 * windows and layer counters as JSON. send_record runs the whole path: send_sample fills a
 * TelemetrySample, to_json builds the object from it, and dump turns that into text. Readings that
 * may be absent are written as null, so a reader finds the key either way; the light and mastering
 * parts of a color are left out instead. The sample owns its data, but to_json also reads the
 * process-wide drop counter, so the same sample can give different records over time.
 */
#include "app/telemetry_records.hpp"

#include "app/telemetry_log.hpp"

namespace tavimo::app {
namespace {

using core::JsonValue;

// An empty optional becomes a default JsonValue, which stands for null here. That keeps "not
// measured" apart from a real zero: a loss of 0.0 is written as a number, an absent loss as null.
template <class T>
JsonValue opt(const std::optional<T>& v) {
  return v ? JsonValue(*v) : JsonValue();
}

// The enumerator's numeric value is the index into its wire table. The table must therefore list
// its texts in the enumerators' order and cover each value passed in; reordering one without the
// other changes what is written.
template <class E>
JsonValue enum_text(E e) {
  return JsonValue(std::string(protocol::EnumText<E>::wire[static_cast<std::size_t>(e)]));
}

JsonValue point(const protocol::Chromaticity& p) { return JsonValue(JsonValue::Object{{"x", p.x}, {"y", p.y}}); }

}  // namespace

JsonValue color_spec_to_json(const protocol::ColorSpec& c) {
  JsonValue o = JsonValue::object();
  o.set("chroma", enum_text(c.chroma));
  o.set("depth", enum_text(c.depth));
  // This key and "mastering" exist only when the color has that metadata, so a color with neither
  // yields six keys and one with both yields eight.
  if (c.light) o.set("light", JsonValue(JsonValue::Object{{"max_cll", c.light->max_cll}, {"max_fall", c.light->max_fall}}));
  if (c.mastering) {
    const auto& m = *c.mastering;
    o.set("mastering", JsonValue(JsonValue::Object{{"red", point(m.red)},
                                                   {"green", point(m.green)},
                                                   {"blue", point(m.blue)},
                                                   {"white", point(m.white)},
                                                   {"max_luminance", m.max_luminance},
                                                   {"min_luminance", m.min_luminance}}));
  }
  o.set("matrix", enum_text(c.matrix));
  o.set("primaries", enum_text(c.primaries));
  o.set("range", enum_text(c.range));
  o.set("transfer", enum_text(c.transfer));
  return o;
}

// The object has the same 14 keys for each window; the eight readings wrapped in opt turn null
// when the host had no value for them.
JsonValue host_stats_window_to_json(const protocol::HostStatsWindow& h) {
  return JsonValue(JsonValue::Object{
      {"window_ms", h.window_ms},        {"target_fps", h.target_fps},
      {"captured", opt(h.captured)},     {"skipped", opt(h.skipped)},
      {"sent", h.sent},                  {"dropped_packets", h.dropped_packets},
      {"encode_p50", opt(h.encode_p50)}, {"host_p50", opt(h.host_p50)},
      {"host_p95", opt(h.host_p95)},     {"send_wait", opt(h.send_wait)},
      {"bitrate_kbps", h.bitrate_kbps},  {"uplink_loss", opt(h.uplink_loss)},
      {"uplink_rtt", opt(h.uplink_rtt)}, {"keyframe_requests", h.keyframe_requests},
  });
}

JsonValue layer_send_stats_to_json(const LayerSendStats& s) {
  return JsonValue(JsonValue::Object{{"bytes", s.bytes},
                                     {"loss_pct", opt(s.loss_pct)},
                                     {"nacks", s.nacks},
                                     {"packets", s.packets},
                                     {"plis", s.plis},
                                     {"rtt_ms", opt(s.rtt_ms)}});
}

JsonValue TelemetrySample::to_json() const {
  JsonValue o = JsonValue::object();
  o.set("kind", "send");
  o.set("fps", opt(fps));
  o.set("bitrate_bps", bitrate_bps);
  o.set("audio_bitrate_bps", audio_bitrate_bps);
  o.set("packets", packets);
  o.set("local_drops", local_drops);
  o.set("keyframe_requests", keyframe_requests);
  o.set("uplink_kbps", opt(uplink_kbps));
  o.set("encoder", opt(encoder));

  // Stays null unless the own stream is known, has an entry in control_grants and has a member
  // with keyboard or mouse.
  JsonValue controller;
  if (own_stream) {
    if (auto it = control_grants.find(*own_stream); it != control_grants.end()) {
      for (const auto& [member, grant] : it->second) {
        // The first match in list order wins, and a grant with neither keyboard nor mouse is
        // passed over. With members 7 (no grant), 9 (mouse) and 12 (keyboard), the controller is
        // 9.
        if (grant && (grant->keyboard || grant->mouse)) {
          controller = JsonValue(member);
          break;
        }
      }
    }
  }
  o.set("controller", std::move(controller));
  o.set("control_received", control_received);
  o.set("telemetry_dropped", telemetry_dropped_count());

  // The transmission's keys: null, every one of them, while not transmitting.
  static constexpr const char* kTransmitKeys[] = {
      "codec", "color_intended", "color_detected", "target_fps", "mode", "width", "height", "rtt_ms", "loss_pct",
      "nacks", "plis", "per_layer", "send_wait_ms", "latency", "inputs_injected", "input_unexpected",
      "input_denied", "control_idle_secs", "keys_held", "gamepads", "input_blocked", "input_self_blocked",
      "input_self_filtered", "buttons_held"};
  // The names in the list and the names set further down have to stay the same 24. A key added on
  // one side only would come and go in the records as transmission starts and stops.
  if (!transmit) {
    for (const char* key : kTransmitKeys) o.set(key, JsonValue());
    return o;
  }
  const TransmitSample& t = *transmit;
  o.set("codec", t.codec);
  o.set("color_intended", t.color_intended ? color_spec_to_json(*t.color_intended) : JsonValue());
  o.set("color_detected", t.color_detected ? color_spec_to_json(*t.color_detected) : JsonValue());
  o.set("target_fps", t.target_fps);
  o.set("mode", t.remote_control ? "remote_control" : "share");
  o.set("width", t.width);
  o.set("height", t.height);
  o.set("rtt_ms", opt(t.rtt_ms));
  o.set("loss_pct", opt(t.loss_pct));
  o.set("nacks", t.nacks);
  o.set("plis", t.plis);
  // While transmitting without layers this is an empty object, which differs from the null written
  // while not transmitting.
  JsonValue layers = JsonValue::object();
  for (const auto& [rid, stats] : t.per_layer) layers.set(rid, layer_send_stats_to_json(stats));
  o.set("per_layer", std::move(layers));
  o.set("send_wait_ms", opt(t.send_wait_ms));
  // The summary has its own JSON writer, so its text is parsed back to nest it as an object
  // instead of a quoted string. No summary, or text that does not parse, gives null.
  o.set("latency", t.latency ? json_value_from_text(decode::to_json(*t.latency)).value_or(JsonValue()) : JsonValue());
  o.set("inputs_injected", t.inputs_injected);
  o.set("input_unexpected", t.input_unexpected);
  o.set("input_denied", t.input_denied);
  o.set("control_idle_secs", opt(t.control_idle_secs));
  o.set("keys_held", t.keys_held);
  // The count is an 8-bit type, commonly an alias of unsigned char; widening it makes sure a
  // number is passed on and not a character.
  o.set("gamepads", static_cast<unsigned>(t.gamepads));
  o.set("input_blocked", t.input_blocked);
  o.set("input_self_blocked", t.input_self_blocked);
  o.set("input_self_filtered", t.input_self_filtered);
  o.set("buttons_held", t.buttons_held);
  return o;
}

TelemetrySample send_sample(const session::SessionStatus& status) {
  TelemetrySample out;
  out.fps = status.fps;
  out.bitrate_bps = status.bitrate_bps;
  out.audio_bitrate_bps = status.audio_bitrate_bps;
  out.packets = status.packets;
  out.local_drops = status.local_drops;
  out.keyframe_requests = status.keyframe_requests;
  out.uplink_kbps = status.uplink;
  out.encoder = status.encoder;
  // to_json looks this id up in control_grants, whose keys are the stream ids filled in just
  // below, so both must come from the same id space.
  if (status.own_session) out.own_stream = status.own_session->value;
  for (const auto& entry : status.players) {
    // Creates the stream's list even when it has no players, and appends if a stream occurs twice.
    // The order of players is kept, and it decides which member to_json reports as controller.
    auto& grants = out.control_grants[entry.stream];
    for (const auto& p : entry.players) grants.emplace_back(p.session.value, p.permissions);
  }
  out.control_received = status.control_received;
  // Leaves transmit empty, which is what makes to_json write nulls for the transmission's keys.
  if (!status.transmission) return out;

  const auto& tx = *status.transmission;
  TransmitSample t;
  t.codec = tx.codec;
  t.color_intended = tx.color_intended;
  t.color_detected = tx.color_detected;
  t.target_fps = tx.target_fps;
  // Only mode 1 counts as remote control; to_json writes "share" for each other value.
  t.remote_control = tx.mode == 1;
  t.width = tx.width;
  t.height = tx.height;
  t.rtt_ms = tx.rtt_ms;
  t.loss_pct = tx.loss_pct;
  t.nacks = tx.nacks;
  t.plis = tx.plis;
  for (const auto& [rid, layer] : tx.per_layer)
    t.per_layer[rid] = LayerSendStats{.bytes = layer.bytes,
                                      .loss_pct = layer.loss_pct,
                                      .nacks = layer.nacks,
                                      .packets = layer.packets,
                                      .plis = 0,
                                      .rtt_ms = layer.rtt_ms};
  t.send_wait_ms = tx.send_wait_ms;
  t.latency = tx.latency;
  t.inputs_injected = tx.inputs_injected;
  t.input_unexpected = tx.input_unexpected;
  t.input_denied = tx.input_denied;
  t.control_idle_secs = tx.control_idle_secs;
  t.keys_held = tx.keys_held;
  t.gamepads = tx.gamepads;
  t.input_blocked = tx.input_blocked;
  t.input_self_blocked = tx.input_self_blocked;
  t.input_self_filtered = tx.input_self_filtered;
  t.buttons_held = tx.buttons_held;
  out.transmit = std::move(t);
  return out;
}

std::string send_record(const session::SessionStatus& status) { return send_sample(status).to_json().dump(); }

}  // namespace tavimo::app
