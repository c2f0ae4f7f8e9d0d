#pragma once
// The room server's messages while a visit runs.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/session/session_error.hpp"
#include "app/session/session_state.hpp"
#include "protocol/server_message.hpp"

namespace tavimo::session {

// An error ends the visit; messages that do not concern this session are dropped.
boost::asio::awaitable<std::expected<void, SessionError>> handle_server_message(SessionState& state,
                                                                                protocol::ServerMessage message);

// The heights of the layers, largest first.
std::vector<std::uint32_t> layer_heights(std::span<const protocol::Layer> layers);
// The user text of a watch refusal reason ("p2p_failed", "watcher_limit"), none for any other.
std::optional<std::string> watch_refusal_message(std::string_view reason);
// A decimal height ("+" allowed); none when absent, empty, not a number or above 32 bits.
std::optional<std::uint32_t> parse_layer_height(const std::optional<std::string>& text);

// Turns the watch of `stream` into a pending watch kept for a resume (a leg with a resume identity only).
void park_watch(SessionState& state, std::uint64_t stream, std::string_view reason);

// The players of the own stream cut down to what this host granted: a player keeps only its granted
// permissions; one never granted (or left with none) is dropped with a warning.
std::vector<protocol::Player> granted_players(const SessionState& state, std::vector<protocol::Player> players);

}  // namespace tavimo::session
