// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/session/server_messages.hpp"

#include "app/session/media_routes.hpp"
#include "app/session/session_updates.hpp"
#include "core/log.hpp"
#include "protocol/debug_text.hpp"

namespace tavimo::session {

namespace asio = boost::asio;
using SM = protocol::ServerMessage;

asio::awaitable<std::expected<void, SessionError>> handle_server_message(SessionState& state, SM message) {
  if (is_media_route_message(message)) co_return co_await handle_media_route_message(state, std::move(message));
  // The room's own lists; the media and control kinds are not handled yet.
  if (auto* m = std::get_if<SM::RoomUpdated>(&message.kind)) {
    status_set_room_capabilities(state.status, m->capabilities.sfu, m->capabilities.whip);
    state.repaint();
  } else {
    core::log::debug("mensagem ignorada", {{"other", protocol::debug_text(message)}});
  }
  co_return std::expected<void, SessionError>{};
}

}  // namespace tavimo::session
