#pragma once
// The body of one joined room visit: due work, a fair wait on every source at once, the event handled.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <string>

#include "app/session/session_command.hpp"
#include "app/session/session_error.hpp"
#include "app/session/session_state.hpp"

namespace tavimo::session {

inline constexpr int kLoopBranches = 11;
// Ready events handled in a row before the loop lets its other tasks (the socket readers) run.
inline constexpr int kLoopBudget = 64;

// One fair poll over branches 0..n-1 from a random start: the first ready branch that is not masked wins.
// `ready(i)` tries branch i and reports whether it delivered. Returns the branch, or none when nothing was
// ready.
template <class Ready>
std::optional<int> poll_branches(int n, std::uint32_t mask, std::uint32_t start, Ready&& ready) {
  for (int k = 0; k < n; ++k) {
    int i = static_cast<int>((start + static_cast<std::uint32_t>(k)) % static_cast<std::uint32_t>(n));
    if (mask & (1u << i)) continue;
    if (ready(i)) return i;
  }
  return std::nullopt;
}

// The capture restart a message of the publish pipeline's bus asks for: "captura terminou" for its end of
// stream, the error and its source for an error (logged); none for every other message.
std::optional<std::string> bus_restart_reason(GstMessage* message);

// A direct route's prepared peer from the set-up task: used while the route still waits for it (the offer
// goes out, or `p2p_failed` when it cannot be made), else dropped with its peer.
boost::asio::awaitable<std::expected<void, SessionError>> handle_prepared_connection(
    SessionState& state, std::unique_ptr<PreparedConnection> prepared);

// Runs until the user leaves (success; the room is left) or the connection or a step fails.
boost::asio::awaitable<std::expected<void, SessionError>> room_loop(SessionState& state,
                                                                    core::Receiver<SessionCommand>& commands);

}  // namespace tavimo::session
