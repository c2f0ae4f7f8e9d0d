#pragma once
// Identifiers and validators of texts that cross the wire.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tavimo::protocol {

inline constexpr std::size_t kRoomIdMaxLength = 64;

struct RoomIdError {
  // "room_id must be 1..=64 chars of [A-Za-z0-9_-]"
  std::string message() const;
  friend bool operator==(const RoomIdError&, const RoomIdError&) = default;
};

// A room's identifier: 1 to 64 bytes of ASCII letters, digits, "_" and "-", compared byte for byte.
// Only validate_room_id makes one.
class RoomId {
public:
  const std::string& str() const { return text_; }
  friend bool operator==(const RoomId&, const RoomId&) = default;
  friend auto operator<=>(const RoomId&, const RoomId&) = default;

private:
  friend std::expected<RoomId, RoomIdError> validate_room_id(std::string text);
  explicit RoomId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The text becomes the RoomId unchanged when it passes; it is dropped otherwise.
std::expected<RoomId, RoomIdError> validate_room_id(std::string text);

// "RoomId(\"abc\")"
void append_debug(std::string& out, const RoomId& id);

// Whether a member's display name is acceptable: 1 to 32 characters once Unicode White_Space is trimmed
// from both ends, and no control character (below U+0020, or U+007F to U+009F) inside.
bool validate_display_name(std::string_view name);

// Whether a text can be an access token or a stored device identifier: 8 to 64 bytes of ASCII letters,
// digits and "-" ("_" is refused). Not for invite or share tokens, which hold "." and "_".
bool is_valid_token_text(std::string_view text);

}  // namespace tavimo::protocol
