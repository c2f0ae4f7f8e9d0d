/*
 * Turns presets, with their mixer configuration and per-application settings, into compact
 * notation text and back. The writers append to one caller-supplied string, each nested record
 * written in place inside its parent. The readers take an already parsed value tree, unwrap the
 * record body, and let read_fields match its keys against a table and pass the table index to a
 * switch. The first error ends the read, and each enclosing record puts its key in front of the
 * error's field path on the way out.
 */
#include "app/settings/preset.hpp"

#include <array>

namespace tavimo::settings {
namespace {

// Positions matter: the readers' switches use the index of a key in its table, and the last key
// falls to the default branch. A key added or moved here needs the same change in its switch, and
// the writers spell the names out separately.
constexpr auto kApplicationKeys = std::to_array<std::string_view>({"name", "selected", "volume", "muted"});
constexpr auto kMixerKeys = std::to_array<std::string_view>({"muted", "mode", "volume", "applications", "surround"});
// read_preset also finds its required keys by position: 1, 2 and 3 are "codec", "fps" and "kbps".
constexpr auto kPresetKeys = std::to_array<std::string_view>(
    {"mixer", "codec", "fps", "kbps", "height", "audio", "audio_kbps", "layers", "mode", "color"});

// Two layers of absence: an error means the value could not be read, while an empty optional is a
// successful "None". "Some(720)" gives 720. The return type has to match the height field exactly,
// since assign deduces one type from both its arguments.
std::expected<std::optional<std::uint32_t>, TextError> read_optional_u32(const Value& value) {
  auto inner = read_optional(value);
  if (!inner) return std::unexpected(std::move(inner.error()));
  if (!*inner) return std::nullopt;
  auto n = read_u32(**inner);
  if (!n) return std::unexpected(std::move(n.error()));
  return *n;
}

}  // namespace

// Writes the record without its name, a form read_record accepts as well as "Application(...)".
void write_application(const Application& a, std::string& out) {
  out += "(name:";
  append_text(out, a.name);
  out += ",selected:";
  append_bool(out, a.selected);
  out += ",volume:";
  append_u32(out, a.volume);
  out += ",muted:";
  append_bool(out, a.muted);
  out += ')';
}

void write_mixer_config(const MixerConfig& c, std::string& out) {
  out += "(muted:";
  append_bool(out, c.muted);
  out += ",mode:";
  out += stored_name(c.mode);
  out += ",volume:";
  append_u32(out, c.volume);
  out += ",applications:{";
  // The comma goes before every entry but the first, so an empty map comes out as "{}" and no
  // comma trails. The map's sorted order makes equal configurations give equal text.
  bool first = true;
  for (const auto& [key, application] : c.applications) {
    if (!first) out += ',';
    first = false;
    append_text(out, key);
    out += ':';
    write_application(application, out);
  }
  out += "},surround:";
  append_bool(out, c.surround);
  out += ')';
}

void write_preset(const Preset& p, std::string& out) {
  out += "(mixer:";
  write_mixer_config(p.mixer, out);
  out += ",codec:";
  out += stored_name(p.codec);
  out += ",fps:";
  append_u32(out, p.fps);
  out += ",kbps:";
  append_u32(out, p.kbps);
  out += ",height:";
  // A height of 720 becomes "Some(720)", the form read_optional unwraps again.
  if (p.height) {
    out += "Some(";
    append_u32(out, *p.height);
    out += ')';
  } else {
    out += "None";
  }
  out += ",audio:";
  append_bool(out, p.audio);
  out += ",audio_kbps:";
  append_u32(out, p.audio_kbps);
  out += ",layers:";
  append_bool(out, p.layers);
  out += ",mode:";
  out += stored_name(p.mode);
  out += ",color:";
  out += stored_name(p.color);
  out += ')';
}

// Fields absent from the text keep the defaults of Application, because the list of seen keys is
// checked only for an error. "(name:\"x\")" therefore gives volume 100, unselected and unmuted.
std::expected<Application, TextError> read_application(const Value& value) {
  auto body = read_record(value, "Application");
  if (!body) return std::unexpected(std::move(body.error()));
  Application a;
  auto seen = read_fields(**body, "Application", kApplicationKeys.data(), kApplicationKeys.size(),
                          [&](std::size_t key, const Value& v) -> std::expected<void, TextError> {
                            switch (key) {
                              case 0: return assign(a.name, read_text(v));
                              case 1: return assign(a.selected, read_bool(v));
                              // The range enforced here is that of eight bits; a volume of 150 is
                              // not lowered to 100 at this point.
                              case 2: return assign(a.volume, read_u8(v));
                              default: return assign(a.muted, read_bool(v));
                            }
                          });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return a;
}

// Keys are free text, so this walks the pairs itself instead of using read_fields. A repeated key
// is accepted here, whereas a repeated field in a record is an error. One bad entry fails the
// whole map.
std::expected<std::map<std::string, Application>, TextError> read_application_map(const Value& value) {
  if (value.kind != Value::Kind::Map) {
    return std::unexpected(error_at(value, TextErrorKind::InvalidType, "expected a map, found " + describe(value)));
  }
  std::map<std::string, Application> applications;
  // Keys sit at even positions with their values right after them: two entries make four items,
  // visited at i = 0 and 2.
  for (std::size_t i = 0; i + 1 < value.items.size(); i += 2) {
    auto key = read_text(value.items[i]);
    if (!key) return std::unexpected(std::move(key.error()));
    auto application = read_application(value.items[i + 1]);
    if (!application) return std::unexpected(std::move(application.error()));
    applications.insert_or_assign(std::move(*key), std::move(*application));  // the later entry wins
  }
  return applications;
}

// The record is called "Config" in the text, not MixerConfig. No field is required, so an empty
// body gives the default configuration.
std::expected<MixerConfig, TextError> read_mixer_config(const Value& value) {
  auto body = read_record(value, "Config");
  if (!body) return std::unexpected(std::move(body.error()));
  MixerConfig c;
  auto seen = read_fields(**body, "Config", kMixerKeys.data(), kMixerKeys.size(),
                          [&](std::size_t key, const Value& v) -> std::expected<void, TextError> {
                            switch (key) {
                              case 0: return assign(c.muted, read_bool(v));
                              case 1: return assign(c.mode, read_enum<MixerMode>(v));
                              case 2: return assign(c.volume, read_u8(v));
                              case 3: return assign(c.applications, read_application_map(v));
                              default: return assign(c.surround, read_bool(v));
                            }
                          });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return c;
}

// Fills a local preset and returns it only when every check has passed, so a caller never receives
// a half-read one.
std::expected<Preset, TextError> read_preset(const Value& value) {
  auto body = read_record(value, "Preset");
  if (!body) return std::unexpected(std::move(body.error()));
  Preset p;
  auto seen = read_fields(**body, "Preset", kPresetKeys.data(), kPresetKeys.size(),
                          [&](std::size_t key, const Value& v) -> std::expected<void, TextError> {
                            switch (key) {
                              case 0: return assign(p.mixer, read_mixer_config(v));
                              case 1: return assign(p.codec, read_enum<VideoCodec>(v));
                              case 2: return assign(p.fps, read_u32(v));
                              case 3: return assign(p.kbps, read_u32(v));
                              case 4: return assign(p.height, read_optional_u32(v));
                              case 5: return assign(p.audio, read_bool(v));
                              case 6: return assign(p.audio_kbps, read_u32(v));
                              case 7: return assign(p.layers, read_bool(v));
                              case 8: return assign(p.mode, read_enum<TransmitMode>(v));
                              default: return assign(p.color, read_enum<ColorPolicy>(v));
                            }
                          });
  if (!seen) return std::unexpected(std::move(seen.error()));
  // The three required keys, named in this order when missing.
  for (std::size_t key : {1u, 2u, 3u}) {
    // A key counts as seen only if it was in the text, so fps left out is an error even though
    // Preset has a default of 30. The error carries the position of the whole preset, as there is
    // no field to point at. With codec and kbps both absent, only codec is reported.
    if (!(*seen)[key]) return std::unexpected(missing_field(value, kPresetKeys[key], "Preset"));
  }
  return p;
}

}  // namespace tavimo::settings
