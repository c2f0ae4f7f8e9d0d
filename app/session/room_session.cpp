// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/session/room_session.hpp"

#include "app/session/commands.hpp"
#include "app/session/connect.hpp"
#include "app/session/reconnect.hpp"
#include "app/session/room_loop.hpp"
#include "app/session/time_limit.hpp"
#include "app/session/session_updates.hpp"
#include "app/session/texts.hpp"
#include "core/log.hpp"

namespace tavimo::session {

namespace asio = boost::asio;

// Leaves in a fixed order: both media sides stop while the room and the websocket are still in
// place, then the socket closes, and only after that are the room, its grants and the status
// cleared.
asio::awaitable<void> leave_room(SessionState& state) {
  if (state.transmit) co_await state.transmit->stop_transmission(true);
  if (state.reception) co_await state.reception->stop_all_watching();
  if (auto ws = std::move(state.websocket)) co_await close_within(state.clock, *ws, std::chrono::seconds(5));
  // Empties the queue without waiting, so input queued for this room is not picked up in the next
  // one.
  while (state.input_rx.try_recv()) {
  }
  state.room.reset();
  state.grants.clear();
  status_left_room(state.status);
  state.repaint();
}

asio::awaitable<std::expected<void, SessionError>> run_room_session(SessionState& state,
                                                                    core::Receiver<SessionCommand>& commands,
                                                                    SessionCommand first) {
  if (auto* join = std::get_if<command::Join>(&first)) {
    // A held websocket means a room is already joined, so a second join only posts a line and
    // counts as success.
    if (state.websocket) {
      state.post_line(std::string(texts::kAlreadyInRoom));
      co_return std::expected<void, SessionError>{};
    }
    auto joined = co_await connect_and_join(state, *join, false);
    if (!joined) co_return std::unexpected(std::move(joined.error()));
    // Declared outside the loop so that each reconnect receives the schedule the previous one
    // returned; the first gets none.
    std::optional<ReconnectSchedule> schedule;
    // Each turn is one stay in the room. The loop ends on a normal leave, on an error that does
    // not call for a reconnect, on a failed reconnect, or on one that finished without rejoining,
    // which counts as success.
    for (;;) {
      auto ended = co_await room_loop(state, commands);
      if (ended) co_return ended;
      if (!reconnects_after_visit(ended.error())) co_return ended;
      auto back = co_await reconnect_room(state, commands, *join, ended.error(), schedule);
      if (!back) co_return std::unexpected(std::move(back.error()));
      if (!back->rejoined) co_return std::expected<void, SessionError>{};
      schedule = back->schedule;
    }
  }
  // Without a room, settings are still stored for later, while a command that needs a room is
  // answered with the join-first line.
  if (auto* clip = std::get_if<command::SetClipSettings>(&first)) {
    state.clip_length = std::chrono::seconds(clip->seconds);
    state.clip_folder = clip->folder;
  } else if (auto* idle = std::get_if<command::SetControlIdleLimit>(&first)) {
    apply_control_idle_limit(state, idle->seconds);
  } else if (std::holds_alternative<command::Leave>(first) || std::holds_alternative<command::SetMixer>(first) ||
             std::holds_alternative<command::ResetVirtualPads>(first)) {
    // Nothing to do outside a room.
  } else if (auto* save = std::get_if<command::SaveClip>(&first)) {
    save_clip(state, save->target);
  } else {
    state.post_line(std::string(texts::kJoinFirst));
  }
  co_return std::expected<void, SessionError>{};
}

}  // namespace tavimo::session
