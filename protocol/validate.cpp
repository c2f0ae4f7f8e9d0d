/*
 * Checks identifiers and names by bytes or code points, without the locale, and accepts or refuses
 * each text whole. A caller that wants a display name trimmed has to do it itself, since the
 * validator only looks past the outer white space.
 */
#include "protocol/validate.hpp"

#include "core/json_writer.hpp"
#include "core/utf8.hpp"
#include "protocol/texts.hpp"

namespace tavimo::protocol {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string RoomIdError::message() const { return std::string(texts::kRoomIdError); }

std::expected<RoomId, RoomIdError> validate_room_id(std::string text) {
  if (text.empty() || text.size() > kRoomIdMaxLength) return std::unexpected(RoomIdError{});
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return std::unexpected(RoomIdError{});
  }
  return RoomId(std::move(text));
}

void append_debug(std::string& out, const RoomId& id) {
  out += "RoomId(";
  core::append_json_string(out, id.str());
  out += ')';
}

bool validate_display_name(std::string_view name) {
  // Must come first: the loop below dereferences the result of decode_utf8 untested, which relies
  // on the name being valid UTF-8.
  if (!core::is_valid_utf8(name)) return false;
  std::string_view inner = core::trim_white_space(name);
  // The limit counts code points, so 32 two-byte letters pass at 64 bytes.
  if (inner.empty() || core::count_scalars(inner) > 32) return false;
  for (std::size_t pos = 0; pos < inner.size();) {
    auto d = core::decode_utf8(inner, pos);
    char32_t c = d->code_point;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    pos += d->length;
  }
  return true;
}

bool is_valid_token_text(std::string_view text) {
  if (text.size() < 8 || text.size() > 64) return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace tavimo::protocol
