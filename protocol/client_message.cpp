/*
 * Forwards each ClientMessage operation to a shared template that works from the header's
 * descriptions and tags, so this code names no single kind.
 */
#include "protocol/client_message.hpp"

namespace tavimo::protocol {

std::string_view ClientMessage::tag() const { return tag_of(*this); }

std::string ClientMessage::to_json() const { return tagged_json(*this); }

std::expected<ClientMessage, ReadError> parse_client_message(std::string_view text) {
  return read_tagged<ClientMessage>(text);
}

void append_debug(std::string& out, const ClientMessage& message) { append_tagged_debug(out, message); }

}  // namespace tavimo::protocol
