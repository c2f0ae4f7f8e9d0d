// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/session/connect.hpp"

namespace tavimo::session {

boost::asio::awaitable<std::expected<void, SessionError>> connect_and_join(SessionState&, const command::Join&, bool) {
  // The websocket client is not built yet: every join is refused as an unreachable server.
  co_return std::unexpected(SessionError::from_io(std::make_error_code(std::errc::connection_refused)));
}

}  // namespace tavimo::session
