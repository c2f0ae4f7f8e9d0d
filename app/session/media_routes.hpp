#pragma once
// The media-server negotiation of both sides: `route` in sfu or pending mode, the media server's
// `answer`, `media_closed` with its re-publish, parked watch and IPv4 retry. A route's local address and
// STUN stage run as a task of their own; their outcome comes back through the prepared-connection queue.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "app/session/prepared_queue.hpp"
#include "app/session/session_error.hpp"
#include "protocol/server_message.hpp"

namespace tavimo::session {

struct SessionState;

struct TransmissionCore;

// The simulcast layer values a transmission offers the media server: each offered layer's rid read as a
// number, else its height; none for a single-layer transmission.
std::vector<std::uint64_t> layer_values(const TransmissionCore& tx);

// Whether the message is one of these handlers' (a route in sfu or pending mode, an answer, a media_closed).
bool is_media_route_message(const protocol::ServerMessage& message);

// Handles one such message; an error (a failed send to the server) ends the visit.
boost::asio::awaitable<std::expected<void, SessionError>> handle_media_route_message(SessionState& state,
                                                                                     protocol::ServerMessage message);

// A route's prepared peer: offers it to the media server while the route is still the leg's, else drops it.
boost::asio::awaitable<std::expected<void, SessionError>> handle_prepared_media_route(SessionState& state,
                                                                                     PreparedMediaRoute prepared);

}  // namespace tavimo::session
