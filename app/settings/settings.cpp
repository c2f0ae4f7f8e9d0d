/*
 * Turns the settings record into one line of text and back. Writing appends every key and its
 * value, in a fixed order, to a single string. Reading parses the text into a value tree, checks
 * that it is a record and passes each field to a switch by the key's index in a table. Nothing
 * ties the key table, the switch and the writer together automatically, so a new field must be
 * added to all three. Errors travel up as TextError results, and a failed read returns no
 * half-filled record.
 */
#include "app/settings/settings.hpp"

#include <array>

namespace tavimo::settings {
namespace {

// A key's position here is its case number in read_key: "url" is 0, "ui_scale" is 6 and
// "hdr_output" is 36. Inserting a key in the middle shifts all later ones, so the case numbers
// must move with it.
constexpr auto kKeys = std::to_array<std::string_view>({
    "url", "room", "preset", "source_label", "nickname", "theme", "ui_scale", "open_links_in_app",
    "start_minimized", "close_to_tray", "tray_stop_watching", "show_cursor", "camera_overlay", "clip_seconds",
    "clip_dir", "clip_hotkey_own", "panic_hotkey", "monitor_hotkey", "trace_latency", "vsync", "check_updates",
    "discord_presence", "show_sidebar", "compact_mode", "experimental_120fps", "low_latency_watch",
    "auto_fullscreen_on_control", "capture_on_fullscreen", "control_button_x", "host_cursor", "stats_overlay",
    "stats_corner", "fullscreen_monitor", "send_gamepad", "p2p_direct", "device_id", "hdr_output",
});
// Stops the build when a key is added or removed without a matching visit here. It checks the
// count only: two swapped keys would still compile and be read into each other's fields.
static_assert(kKeys.size() == 37);

// Positions again serve as case numbers, this time in the switch of read_fullscreen_monitor. The
// writer spells the same four names in its own literals, so a rename has to be made in both
// places.
constexpr auto kChosenKeys = std::to_array<std::string_view>({"device", "name", "width", "height"});

// Puts the punctuation around the fields of a record. key() returns the output string itself, and
// the caller must append the value before asking for the next key. Calling key("url") and then
// key("room") yields "(url:", the value, then ",room:". It keeps a reference, so the string must
// outlive it.
class Line {
public:
  explicit Line(std::string& out) : out_(out) {}
  std::string& key(std::string_view name) {
    out_ += first_ ? '(' : ',';
    first_ = false;
    out_ += name;
    out_ += ':';
    return out_;
  }
  // The opening parenthesis comes from the first key() call, so at least one key must precede
  // this.
  void close() { out_ += ')'; }

private:
  std::string& out_;
  bool first_ = true;
};

// The variant name is written in every case; the four fields in parentheses follow only when
// chosen() returns a record. The output therefore has the two shapes that read_fullscreen_monitor
// accepts: a bare word, or a word with a body.
void write_fullscreen_monitor(const FullscreenMonitor& m, std::string& out) {
  out += stored_name(m);
  if (const auto* c = m.chosen()) {
    out += "(device:";
    append_text(out, c->device);
    out += ",name:";
    append_text(out, c->name);
    out += ",width:";
    append_u32(out, c->width);
    out += ",height:";
    append_u32(out, c->height);
    out += ')';
  }
}

// Works in two steps: the word selects the variant, then the variant decides whether a body is
// forbidden or required. Errors are placed at the value concerned, so a stray body is reported at
// the body and a missing one at the word.
std::expected<FullscreenMonitor, TextError> read_fullscreen_monitor(const Value& value) {
  if (value.kind != Value::Kind::Word) {
    return std::unexpected(
        error_at(value, TextErrorKind::InvalidType, "expected enum FullscreenMonitor, found " + describe(value)));
  }
  // For the variant with a record, this result only tells which variant was named. Its contents
  // are not used; the fields are collected separately below.
  auto variant = parse_stored_name<FullscreenMonitor>(value.text);
  if (!variant) return std::unexpected(error_at(value, TextErrorKind::NoSuchVariant, variant.error().message()));
  const Value* body = value.body();
  if (!variant->chosen()) {
    if (body) return std::unexpected(error_at(*body, TextErrorKind::InvalidType, "a unit variant takes no body"));
    return *variant;
  }
  if (!body || body->kind != Value::Kind::Struct) {
    return std::unexpected(error_at(value, TextErrorKind::InvalidType, "expected the record body of Chosen"));
  }
  // Filled field by field and wrapped in a FullscreenMonitor only after all checks pass, so an
  // error midway leaves nothing behind for the caller.
  FullscreenMonitor::Chosen c;
  auto seen = read_fields(*body, "Chosen", kChosenKeys.data(), kChosenKeys.size(),
                          [&](std::size_t key, const Value& v) -> std::expected<void, TextError> {
                            switch (key) {
                              case 0: return assign(c.device, read_text(v));
                              case 1: return assign(c.name, read_text(v));
                              case 2: return assign(c.width, read_u32(v));
                              default: return assign(c.height, read_u32(v));
                            }
                          });
  if (!seen) return std::unexpected(std::move(seen.error()));
  // All four fields are mandatory here, unlike in the outer record, where an absent key keeps its
  // default. The first one missing in table order is reported, so with both "name" and "height"
  // absent the error names "name".
  for (std::size_t i = 0; i < kChosenKeys.size(); ++i) {
    if (!(*seen)[i]) return std::unexpected(missing_field(value, kChosenKeys[i], "Chosen"));
  }
  return FullscreenMonitor{std::move(c)};
}

// Separates three outcomes: an error, a successful read of nothing, and a successful read of a
// value. The empty optional is thus a valid result and not a failure. `read` is called only when
// there is an inner value, and its error is passed on unchanged.
template <class T, class Read>
std::expected<std::optional<T>, TextError> read_optional_of(const Value& value, Read read) {
  auto inner = read_optional(value);
  if (!inner) return std::unexpected(std::move(inner.error()));
  if (!*inner) return std::optional<T>{};
  auto v = read(**inner);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>{std::move(*v)};
}

// Connects a table index to the field it fills and to the reader for that field's type. The
// default branch stands for index 36, "hdr_output". When a key is appended, that branch needs its
// own case first, or the new key would be read into hdr_output as well.
std::expected<void, TextError> read_key(Settings& s, std::size_t key, const Value& v) {
  switch (key) {
    case 0: return assign(s.url, read_text(v));
    case 1: return assign(s.room, read_text(v));
    case 2: return assign(s.preset, read_preset(v));
    case 3: return assign(s.source_label, read_optional_of<std::string>(v, read_text));
    case 4: return assign(s.nickname, read_text(v));
    case 5: return assign(s.theme, read_enum<ThemeMode>(v));
    case 6: return assign(s.ui_scale, read_u32(v));
    case 7: return assign(s.open_links_in_app, read_bool(v));
    case 8: return assign(s.start_minimized, read_bool(v));
    case 9: return assign(s.close_to_tray, read_bool(v));
    case 10: return assign(s.tray_stop_watching, read_bool(v));
    case 11: return assign(s.show_cursor, read_bool(v));
    case 12: return assign(s.camera_overlay, read_optional_of<CameraOverlay>(v, read_camera_overlay));
    case 13: return assign(s.clip_seconds, read_u32(v));
    case 14: return assign(s.clip_dir, read_text(v));
    case 15: return assign(s.clip_hotkey_own, read_text(v));
    case 16: return assign(s.panic_hotkey, read_text(v));
    case 17: return assign(s.monitor_hotkey, read_text(v));
    case 18: return assign(s.trace_latency, read_bool(v));
    case 19: return assign(s.vsync, read_bool(v));
    case 20: return assign(s.check_updates, read_bool(v));
    case 21: return assign(s.discord_presence, read_bool(v));
    case 22: return assign(s.show_sidebar, read_bool(v));
    case 23: return assign(s.compact_mode, read_bool(v));
    case 24: return assign(s.experimental_120fps, read_bool(v));
    case 25: return assign(s.low_latency_watch, read_bool(v));
    case 26: return assign(s.auto_fullscreen_on_control, read_bool(v));
    case 27: return assign(s.capture_on_fullscreen, read_bool(v));
    case 28: return assign(s.control_button_x, read_f32(v));
    case 29: return assign(s.host_cursor, read_enum<HostCursor>(v));
    case 30: return assign(s.stats_overlay, read_enum<Overlay>(v));
    case 31: return assign(s.stats_corner, read_enum<StatsCorner>(v));
    case 32: return assign(s.fullscreen_monitor, read_fullscreen_monitor(v));
    case 33: return assign(s.send_gamepad, read_bool(v));
    case 34: return assign(s.p2p_direct, read_bool(v));
    case 35: return assign(s.device_id, read_text(v));
    default: return assign(s.hdr_output, read_enum<HdrOutput>(v));
  }
}

}  // namespace

// Writes the keys in the order of kKeys, defaults included, so the text does not depend on which
// values were changed. join_token is left out on purpose: the text must never carry it.
std::expected<std::string, TextError> write_settings_text(const Settings& s) {
  std::string out;
  out.reserve(1024);
  // Shares `out` with the statements below: every key() call returns this same string, so keys and
  // values land in one buffer in call order.
  Line line(out);
  append_text(line.key("url"), s.url);
  append_text(line.key("room"), s.room);
  write_preset(s.preset, line.key("preset"));
  {
    std::string& o = line.key("source_label");
    // The wrapper keeps an absent label apart from an empty one: no label gives None, while an
    // empty label is still written inside Some( ).
    if (s.source_label) {
      o += "Some(";
      append_text(o, *s.source_label);
      o += ')';
    } else {
      o += "None";
    }
  }
  append_text(line.key("nickname"), s.nickname);
  // Enum values are appended as bare names without going through append_text, because they are
  // read back as words and not as texts.
  line.key("theme") += stored_name(s.theme);
  append_u32(line.key("ui_scale"), s.ui_scale);
  append_bool(line.key("open_links_in_app"), s.open_links_in_app);
  append_bool(line.key("start_minimized"), s.start_minimized);
  append_bool(line.key("close_to_tray"), s.close_to_tray);
  append_bool(line.key("tray_stop_watching"), s.tray_stop_watching);
  append_bool(line.key("show_cursor"), s.show_cursor);
  {
    std::string& o = line.key("camera_overlay");
    if (s.camera_overlay) {
      o += "Some(";
      write_camera_overlay(*s.camera_overlay, o);
      o += ')';
    } else {
      o += "None";
    }
  }
  append_u32(line.key("clip_seconds"), s.clip_seconds);
  append_text(line.key("clip_dir"), s.clip_dir);
  append_text(line.key("clip_hotkey_own"), s.clip_hotkey_own);
  append_text(line.key("panic_hotkey"), s.panic_hotkey);
  append_text(line.key("monitor_hotkey"), s.monitor_hotkey);
  append_bool(line.key("trace_latency"), s.trace_latency);
  append_bool(line.key("vsync"), s.vsync);
  append_bool(line.key("check_updates"), s.check_updates);
  append_bool(line.key("discord_presence"), s.discord_presence);
  append_bool(line.key("show_sidebar"), s.show_sidebar);
  append_bool(line.key("compact_mode"), s.compact_mode);
  append_bool(line.key("experimental_120fps"), s.experimental_120fps);
  append_bool(line.key("low_latency_watch"), s.low_latency_watch);
  append_bool(line.key("auto_fullscreen_on_control"), s.auto_fullscreen_on_control);
  append_bool(line.key("capture_on_fullscreen"), s.capture_on_fullscreen);
  append_f32(line.key("control_button_x"), s.control_button_x);
  line.key("host_cursor") += stored_name(s.host_cursor);
  line.key("stats_overlay") += stored_name(s.stats_overlay);
  line.key("stats_corner") += stored_name(s.stats_corner);
  write_fullscreen_monitor(s.fullscreen_monitor, line.key("fullscreen_monitor"));
  append_bool(line.key("send_gamepad"), s.send_gamepad);
  append_bool(line.key("p2p_direct"), s.p2p_direct);
  append_text(line.key("device_id"), s.device_id);
  line.key("hdr_output") += stored_name(s.hdr_output);
  line.close();
  return out;
}

// Parses the whole text first, then requires a record, then fills a Settings that starts with
// every default. A text holding only "room" therefore gives that room with ui_scale 100 and the
// default server address. One bad value fails the whole read instead of falling back for that key
// alone.
std::expected<Settings, TextError> read_settings_text(std::string_view text) {
  auto value = parse_notation(text);
  if (!value) return std::unexpected(std::move(value.error()));
  auto body = read_record(*value, "Settings");
  if (!body) return std::unexpected(std::move(body.error()));
  // Keys that do not appear keep the defaults; join_token always does.
  Settings s;
  // The callback writes straight into `s`, which may be partly filled when an error occurs; it is
  // then dropped. The list of seen keys is not examined, since missing keys are allowed here.
  auto seen = read_fields(**body, "Settings", kKeys.data(), kKeys.size(),
                          [&](std::size_t key, const Value& v) { return read_key(s, key, v); });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return s;
}

}  // namespace tavimo::settings
