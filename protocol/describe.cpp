/*
 * Holds the non-template steps of reading a tagged message, plus the readers of the two id types.
 * read_tagged first has parse_message_object produce a document whose root is an object, then
 * passes that root to find_tag, whose index picks the reader for the kind. A ReadError from either
 * step ends the read.
 */
#include "protocol/describe.hpp"

#include <fmt/format.h>

namespace tavimo::protocol {

ReadResult read_value(JsonValue v, SessionId& out) { return read_value(v, out.value); }

ReadResult read_value(JsonValue v, RoomId& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  auto id = validate_room_id(std::string(v.as_string()));
  if (!id) return std::unexpected(read_error(ReadErrorKind::InvalidRoomId, id.error().message()));
  // Assigned only after validation, so a refused id leaves `out` unchanged.
  out = std::move(*id);
  return {};
}

namespace describe_detail {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether `c` starts a JSON value other than an object.
bool starts_other_value(char c) {
  return c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

}  // namespace

std::expected<JsonDocument, ReadError> parse_message_object(std::string_view text, std::string_view what) {
  auto not_object = [&] { return read_error(ReadErrorKind::NotObject, fmt::format("a {} must be a JSON object", what)); };
  std::size_t first = 0;
  while (first < text.size() && is_json_space(text[first])) ++first;
  // Tested before parsing so that `[1` reports NotObject, not a syntax error; empty text or a
  // stray first character goes on to the parser.
  if (first < text.size() && starts_other_value(text[first])) return std::unexpected(not_object());
  auto doc = parse_json(text, JsonLimits{.keep_huge_numbers = true});
  if (!doc) {
    auto kind = doc.error().kind == JsonError::Kind::TooDeep ? ReadErrorKind::TooDeep : ReadErrorKind::Syntax;
    return std::unexpected(read_error(kind, std::move(doc.error().message)));
  }
  if (!doc->root().is_object()) return std::unexpected(not_object());
  return std::move(*doc);
}

std::expected<std::size_t, ReadError> find_tag(JsonValue root, std::span<const std::string_view> tags) {
  std::optional<std::size_t> index;
  bool have_tag = false;
  // The scan goes on after a match so that a second `type` is refused, even with the same value.
  // An unknown first tag returns before any duplicate is seen.
  for (JsonMember m : root.members()) {
    if (m.key() != "type") continue;
    if (have_tag) return std::unexpected(read_error(ReadErrorKind::DuplicateTag, "duplicate field `type`"));
    have_tag = true;
    JsonValue tag = m.value();
    if (!tag.is_string()) {
      auto e = invalid_type(tag, one_of(tags));
      // Replaces the kind so that `"type": 5` is reported as UnknownTag, like an unrecognised
      // string.
      e.kind = ReadErrorKind::UnknownTag;
      return std::unexpected(at_key(std::move(e), "type"));
    }
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (tags[i] == tag.as_string()) index = i;
    }
    if (!index) {
      auto e = unknown_variant(tag.as_string(), tags);
      e.kind = ReadErrorKind::UnknownTag;
      return std::unexpected(at_key(std::move(e), "type"));
    }
  }
  if (!have_tag) return std::unexpected(read_error(ReadErrorKind::MissingTag, "missing field `type`"));
  // Holds a value here, since a tag without a match has already returned.
  return *index;
}

}  // namespace describe_detail

}  // namespace tavimo::protocol
