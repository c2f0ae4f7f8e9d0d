/*
 * Converts a camera overlay and its capture format to the settings notation and back. Writing
 * appends to the caller's string, with the mode record nested inside the overlay record. Reading
 * starts from an already parsed Value, unwraps the record, assigns the fields by their position in
 * a key table and finally checks that no key was left out. The keys spelled out in the writers
 * must match the tables, or the next read of a written record fails.
 */
#include "app/settings/camera_overlay.hpp"

#include <array>

namespace tavimo::settings {
namespace {

// The position in this table is the number tested by the switch in read_camera_mode, so both must
// change together. A fifth key without its own case would land in the default branch and be read
// as jpeg.
constexpr auto kModeKeys = std::to_array<std::string_view>({"width", "height", "fps", "jpeg"});
constexpr auto kOverlayKeys = std::to_array<std::string_view>({"path", "name", "mode", "corner", "size"});

// Every key is required; the first missing one in table order is named.
std::expected<void, TextError> require_all(const Value& at, const std::vector<bool>& seen,
                                           const std::string_view* keys, std::string_view record) {
  // The flags set the loop's bound, so `keys` must point to at least seen.size() names in the same
  // order.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) return std::unexpected(missing_field(at, keys[i], record));
  }
  return {};
}

}  // namespace

void write_camera_mode(const CameraMode& m, std::string& out) {
  out += "(width:";
  append_u32(out, m.width);
  out += ",height:";
  append_u32(out, m.height);
  out += ",fps:";
  append_u32(out, m.fps);
  out += ",jpeg:";
  append_bool(out, m.jpeg);
  out += ')';
}

void write_camera_overlay(const CameraOverlay& o, std::string& out) {
  out += "(path:";
  append_text(out, o.path);
  out += ",name:";
  append_text(out, o.name);
  out += ",mode:";
  write_camera_mode(o.mode, out);
  out += ",corner:";
  // Corner and size go out as bare words without quotes, the only form read_enum takes;
  // append_text would turn them into strings.
  out += stored_name(o.corner);
  out += ",size:";
  out += stored_name(o.size);
  out += ')';
}

std::expected<CameraMode, TextError> read_camera_mode(const Value& value) {
  auto body = read_record(value, "CameraMode");
  if (!body) return std::unexpected(std::move(body.error()));
  CameraMode m;
  auto seen = read_fields(**body, "CameraMode", kModeKeys.data(), kModeKeys.size(),
                          [&](std::size_t key, const Value& v) -> std::expected<void, TextError> {
                            switch (key) {
                              case 0: return assign(m.width, read_u32(v));
                              case 1: return assign(m.height, read_u32(v));
                              case 2: return assign(m.fps, read_u32(v));
                              default: return assign(m.jpeg, read_bool(v));
                            }
                          });
  // A field that could not be read is reported ahead of a missing one.
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (auto r = require_all(value, *seen, kModeKeys.data(), "CameraMode"); !r) return std::unexpected(r.error());
  return m;
}

std::expected<CameraOverlay, TextError> read_camera_overlay(const Value& value) {
  auto body = read_record(value, "CameraOverlay");
  if (!body) return std::unexpected(std::move(body.error()));
  CameraOverlay o;
  auto seen = read_fields(**body, "CameraOverlay", kOverlayKeys.data(), kOverlayKeys.size(),
                          [&](std::size_t key, const Value& v) -> std::expected<void, TextError> {
                            switch (key) {
                              case 0: return assign(o.path, read_text(v));
                              case 1: return assign(o.name, read_text(v));
                              case 2: return assign(o.mode, read_camera_mode(v));
                              case 3: return assign(o.corner, read_enum<CameraCorner>(v));
                              default: return assign(o.size, read_enum<OverlaySize>(v));
                            }
                          });
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (auto r = require_all(value, *seen, kOverlayKeys.data(), "CameraOverlay"); !r) return std::unexpected(r.error());
  return o;
}

}  // namespace tavimo::settings
