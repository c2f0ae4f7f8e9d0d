/*
 * Turns a session snapshot and a feed key into a JSON tree, and that tree into compact text for
 * the clipboard. The key selects a send object or a receive object, and the document adds a schema
 * name and a timestamp around it. A recursive writer then walks the finished tree and appends to
 * one string. The builders read the snapshot they are given and keep nothing between calls.
 * Figures without a value stay in the object, as null or as a default, so each of the two kinds
 * has a fixed set of top-level keys.
 */
#include "app/ui/room/diagnostics_json.hpp"

#include "app/session/session_status.hpp"
#include "app/telemetry_log.hpp"
#include "app/ui/app.hpp"
#include "app/telemetry_records.hpp"
#include "app/ui/room/texts.hpp"
#include "core/json_writer.hpp"

namespace tavimo::ui::room {
namespace {

using core::JsonValue;

// An empty optional becomes a default JsonValue, which the writer prints as null, so the key is
// still present in the object.
JsonValue optional_f32(const std::optional<float>& v) { return v ? JsonValue(*v) : JsonValue(); }
JsonValue optional_text(const std::optional<std::string>& v) { return v ? JsonValue(*v) : JsonValue(); }

// The recorded samples read back; a text that does not parse is left out.
JsonValue samples(const std::deque<std::string>& texts) {
  // Starting from an explicit array makes an empty history print as [] and not as null.
  JsonValue out = JsonValue::array();
  for (const auto& text : texts) {
    // A skipped text leaves no gap: of three texts whose second fails to parse, two entries
    // remain, so a position here is not a position in the deque.
    if (auto v = app::json_value_from_text(text)) out.push(std::move(*v));
  }
  return out;
}

// Works with or without a transmission: figures held by the snapshot itself are written either
// way, while those read through tx become null when it is empty.
JsonValue send_metrics(const session::SessionStatus& s) {
  const auto& tx = s.transmission;
  JsonValue m = JsonValue::object();
  m.set("direction", "send");
  m.set("bitrate_bps", s.bitrate_bps);
  m.set("fps", s.fps);
  m.set("packets", s.packets);
  m.set("local_drops", s.local_drops);
  m.set("codec", tx ? JsonValue(tx->codec) : JsonValue());
  // An unknown color gives null just as a missing transmission does. The receive side differs:
  // there a missing color is written out as a default ColorSpec.
  m.set("color_intended", tx && !tx->color_intended.is_unknown() ? app::color_spec_to_json(tx->color_intended)
                                                                 : JsonValue());
  m.set("color_detected", tx && tx->color_detected && !tx->color_detected->is_unknown()
                              ? app::color_spec_to_json(*tx->color_detected)
                              : JsonValue());
  m.set("encoder", optional_text(s.encoder));
  m.set("target_fps", tx ? JsonValue(tx->target_fps) : JsonValue());
  m.set("width", tx ? JsonValue(tx->width) : JsonValue());
  m.set("height", tx ? JsonValue(tx->height) : JsonValue());
  m.set("rtt_ms", tx ? optional_f32(tx->rtt_ms) : JsonValue());
  m.set("loss_pct", tx ? optional_f32(tx->loss_pct) : JsonValue());
  m.set("nacks", tx ? JsonValue(tx->nacks) : JsonValue());
  m.set("plis", tx ? JsonValue(tx->plis) : JsonValue());
  // A transmission without layers gives {} and no transmission gives null, so a reader can tell
  // the two apart.
  if (tx) {
    JsonValue layers = JsonValue::object();
    for (const auto& [rid, l] : tx->per_layer) {
      JsonValue entry = JsonValue::object();
      entry.set("packets", l.packets);
      entry.set("bytes", l.bytes);
      entry.set("nacks", l.nacks);
      entry.set("plis", 0);  // no per-layer keyframe requests are counted
      entry.set("rtt_ms", optional_f32(l.rtt_ms));
      entry.set("loss_pct", optional_f32(l.loss_pct));
      layers.set(rid, std::move(entry));
    }
    m.set("per_layer", std::move(layers));
  } else {
    m.set("per_layer", JsonValue());
  }
  m.set("keyframe_requests", s.keyframe_requests);
  m.set("uplink_kbps", s.uplink ? JsonValue(*s.uplink) : JsonValue());
  // This list comes from the snapshot and not from tx, so it is an array, possibly empty, even
  // when per_layer is null. An array has no keys, hence the rid inside each entry.
  JsonValue layers = JsonValue::array();
  for (const auto& l : s.layers) {
    JsonValue entry = JsonValue::object();
    entry.set("rid", l.rid);
    entry.set("width", l.width);
    entry.set("height", l.height);
    entry.set("kbps", l.kbps);
    layers.push(std::move(entry));
  }
  m.set("layers", std::move(layers));
  m.set("audio_bitrate_bps", s.audio_bitrate_bps);
  m.set("history", samples(s.telemetry_history));
  return m;
}

JsonValue receive_metrics(const session::WatchedStream& w) {
  JsonValue m = JsonValue::object();
  m.set("direction", "receive");
  m.set("stream", w.stream);
  m.set("bitrate_bps", w.video_bitrate_bps);
  m.set("fps", w.decoded_fps);
  m.set("width", w.width);
  m.set("height", w.height);
  m.set("codec", optional_text(w.codec));
  m.set("color_announced", app::color_spec_to_json(w.color_announced.value_or(protocol::ColorSpec{})));
  m.set("color", app::color_spec_to_json(w.color_decoded.value_or(protocol::ColorSpec{})));
  m.set("rtt_ms", optional_f32(w.rtt_ms));
  // Jitter and loss fall back to 0.0 where the round trip time falls back to null, so a zero here
  // means either a measured zero or no measurement.
  m.set("jitter_ms", w.video_jitter_ms.value_or(0.0f));
  m.set("loss_pct", w.video_loss_pct.value_or(0.0f));
  m.set("packets", w.packets);
  m.set("nacks", w.nacks);
  m.set("plis", w.plis);
  m.set("decoder", optional_text(w.decoder));
  m.set("generation", w.generation);
  m.set("failure", w.failure_code ? JsonValue(*w.failure_code) : JsonValue());
  // Stays null both when no event was recorded and when its text does not parse.
  JsonValue event;
  if (w.last_decoder_event) {
    if (auto v = app::json_value_from_text(*w.last_decoder_event)) event = std::move(*v);
  }
  m.set("decoder_event", std::move(event));
  m.set("history", samples(w.history));
  return m;
}

// Calls itself once per nested value and only appends, so whatever out already holds is kept. A
// value that matches none of the typed branches is the null case at the end.
void write_value(std::string& out, const JsonValue& v) {
  if (const auto* o = v.as_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : *o) {  // the map keeps its keys in ascending byte order
      if (!first) out += ',';
      first = false;
      core::append_json_string(out, key);
      out += ':';
      write_value(out, member);
    }
    out += '}';
  } else if (const auto* a = v.as_array()) {
    out += '[';
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out += ',';
      write_value(out, (*a)[i]);
    }
    out += ']';
  } else if (const auto* d = v.as_double()) {
    // Doubles and integers are separate kinds: a rate of 60 held as a double prints as 60.0, a
    // count of 60 as 60.
    core::append_json_number(out, *d, true);
  } else if (const auto* u = v.as_u64()) {
    out += std::to_string(*u);
  } else if (const auto* i = v.as_i64()) {
    out += std::to_string(*i);
  } else if (const auto* s = v.as_string()) {
    core::append_json_string(out, *s);
  } else if (const auto* b = v.as_bool()) {
    out += *b ? "true" : "false";
  } else {
    out += "null";
  }
}

}  // namespace

// An own key is answered before its stream id is looked at. For other keys the first watched entry
// with that id is used.
JsonValue diagnostics_metrics(const session::SessionStatus& status, const FeedKey& key) {
  if (key.kind == FeedKind::Own) return send_metrics(status);
  for (const auto& w : status.watching) {
    if (w.stream == key.stream) return receive_metrics(w);
  }
  return JsonValue();
}

JsonValue diagnostics_document(const session::SessionStatus& status, const FeedKey& key, core::WallTime now) {
  JsonValue doc = JsonValue::object();
  doc.set("schema", texts::kDiagnosticsSchema);
  // Clamped before the cast because a clock set before 1970 gives a negative count, and -1 as an
  // unsigned 64-bit value would read 18446744073709551615. Such a time is written as 0.
  doc.set("timestamp_unix_ms", static_cast<std::uint64_t>(std::max<std::int64_t>(0, core::unix_millis(now))));
  doc.set("metrics", diagnostics_metrics(status, key));
  return doc;
}

std::string diagnostics_text(const JsonValue& document) {
  std::string out;
  write_value(out, document);
  return out;
}

// Uses the wall clock because the timestamp counts from the Unix epoch; the Instant given to the
// feed summaries serves to measure ages.
void copy_diagnostics_json(app::App& app, UiContext& ctx, const session::SessionStatus& status, const FeedKey& key) {
  ctx.copy_text(diagnostics_text(diagnostics_document(status, key, app.clock().wall_now())));
  app.push_notice(std::string(texts::kDiagnosticsCopied), app::NoticeKind::Success);
}

}  // namespace tavimo::ui::room
