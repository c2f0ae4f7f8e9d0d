/*
 * Binds the shared templates for tagged messages to ServerMessage, so that tags, JSON writing,
 * reading and debug texts follow the descriptions in its header.
 */
#include "protocol/server_message.hpp"

namespace tavimo::protocol {

std::string_view ServerMessage::tag() const { return tag_of(*this); }

std::string ServerMessage::to_json() const { return tagged_json(*this); }

std::expected<ServerMessage, ReadError> parse_server_message(std::string_view text) {
  return read_tagged<ServerMessage>(text);
}

void append_debug(std::string& out, const ServerMessage& message) { append_tagged_debug(out, message); }

}  // namespace tavimo::protocol
