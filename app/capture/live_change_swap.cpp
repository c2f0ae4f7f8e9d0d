// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/capture/live_change_swap.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "app/capture/encoder_control.hpp"
#include "app/capture/rtp_handoff.hpp"
#include "app/capture/texts.hpp"
#include "app/capture/transmit_leg.hpp"
#include "app/capture/viewer_layer.hpp"
#include "app/session/session_updates.hpp"
#include "core/log.hpp"

namespace tavimo::capture {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Ends the pending change, so a caller's reference to it is dead afterwards and the caller must
// return or stop using it. The request id comes by value for that reason.
void report_change_failure(session::TransmitHost& host, TransmitLeg& leg, std::uint64_t request_id,
                           std::string reason) {
  // Read before the reset, which destroys the record holding it.
  const bool restart = leg.live_change && leg.live_change->restart;
  leg.live_change.reset();
  host.post_line(fmt::format(fmt::runtime(texts::kLiveChangeRefused), reason));
  session::status_set_live_change_result(host.status(), std::move(reason), request_id, false);
  host.repaint_now();
  if (restart) leg.restart_failed = true;
}

// Releases a pipeline put aside on the blocking pool, without waiting for it.
void release_on_pool(session::TransmitHost& host, std::shared_ptr<RollbackState> state) {
  // Host and state are parameters, not captures: the lambda object is a temporary, while
  // parameters are copied into the coroutine's frame and live as long as it does.
  asio::co_spawn(
      host.executor(),
      [](session::TransmitHost& h, std::shared_ptr<RollbackState> s) -> asio::awaitable<void> {
        // Only the pipeline is released here, since stopping it can block; the rest of the record
        // goes with its last reference.
        std::function<void()> work = [s] { s->pipeline.reset(); };
        co_await h.run_blocking(std::move(work));
      }(host, std::move(state)),
      asio::detached);
}

// Pacing depends on preset and ladder, so it is applied again after either changes, to the server
// peer and to the direct ones that have a peer.
void apply_pacing(TransmitLeg& leg) {
  const auto pacing = keyframe_pacing(leg.preset, leg.ladder);
  leg.core.pacing = pacing;
  if (leg.core.peer) leg.core.peer->set_pacing(pacing);
  for (auto& d : leg.core.direct)
    if (d.peer) d.peer->set_pacing(pacing);
}

// Needs a pipeline in the leg, so it is called only after one has been put there.
void follow_pipeline(TransmitLeg& leg) {
  leg.core.pipeline_generation = leg.pipeline->epoch;
  leg.core.dropped = leg.pipeline->dropped_packets;
  leg.core.latency_trace = leg.pipeline->latency_trace;
}

// Puts the running pipeline and its settings aside, installs the new ones and returns the packets
// to send before anything from the new session queue. The old pipeline is not stopped here, so a
// rollback can take it up again.
std::vector<session::OutgoingPacket> swap_in(session::TransmitHost& host, TransmitLeg& leg,
                                             PreparedLiveChange prepared, const WindowSize& window_size) {
  auto& change = *leg.live_change;
  auto rollback = std::make_shared<RollbackState>();
  if (leg.pipeline) {
    rollback->pipeline.emplace(std::move(*leg.pipeline));
    leg.pipeline.reset();
  }
  rollback->packets = std::move(leg.core.packets);
  // These values are saved before the lines below overwrite them; a setting newly changed by the
  // swap has to be saved here and restored in roll_back_live_change.
  rollback->dropped = leg.core.dropped;
  rollback->latency_trace = leg.core.latency_trace;
  rollback->capture_target = leg.capture_target;
  rollback->camera_overlay = leg.camera_overlay;
  rollback->preset = leg.preset;
  rollback->cursor_shown = leg.cursor.cursor_shown;
  rollback->ladder = leg.ladder;
  rollback->light_layer = leg.light_layer;
  rollback->encoder_ladder = leg.encoders.ladder;
  rollback->encoder_kbps = leg.encoders.preset_kbps;

  // From here on the new pipeline's packets go to the session; what it held since the preparation ended
  // follows the preparation's own packets.
  leg.pipeline.emplace(std::move(prepared.pipeline));
  auto [tx, rx] = core::make_channel<session::OutgoingPacket>(session::kPublishPacketQueue);
  leg.core.packets = std::move(rx);
  const core::Clock* clock = &host.clock();
  if (change.outlet) {
    // Redirecting comes before the held queue is drained. The other way round, a packet arriving
    // between the two steps would stay in the held queue unread.
    change.outlet->forward_to([tx = std::move(tx), clock](RtpPacket&& packet) mutable {
      return tx.try_send(to_outgoing_packet(std::move(packet), clock->wall_now())).has_value();
    });
  }
  // If the preparation buffered packets 1 to 3 and 4 and 5 were held since, this list is 1 to 5,
  // and packet 6 goes to the new session queue.
  std::vector<session::OutgoingPacket> packets;
  packets.reserve(prepared.packets.size());
  for (auto& p : prepared.packets) packets.push_back(to_outgoing_packet(std::move(p), clock->wall_now()));
  while (auto p = leg.pipeline->rtp_rx.try_recv()) packets.push_back(to_outgoing_packet(std::move(*p), clock->wall_now()));
  follow_pipeline(leg);

  leg.capture_target = change.request.target;
  leg.camera_overlay = change.request.camera_overlay;
  leg.preset = change.request.preset;
  // The preset takes over what the new pipeline really carries, which is also what the publication
  // update reports.
  leg.preset.audio = leg.pipeline->audio;
  leg.cursor.cursor_shown = change.request.show_cursor;
  // An empty list means the change has no ladder of its own, and the old one stays.
  if (!change.layers.empty()) leg.ladder = change.layers;
  if (leg.light_layer) {
    auto light = change.light ? *change.light
                              : light_layer_plan(leg.light_layer->encoder, leg.capture_target, leg.preset, window_size);
    leg.light_layer = std::move(light);
  }
  leg.encoders.ladder = leg.ladder;
  leg.encoders.preset_kbps = leg.preset.kbps;
  apply_pacing(leg);
  leg.started = true;
  if (leg.bandwidth.limited) {
    // A limit set on the old encoders does not carry over, so the flag is cleared and the clamp
    // applied again to the new pipeline.
    leg.bandwidth.limited = false;
    std::optional<LayerKind> single;
    // With exactly one direct viewer the clamp is told that viewer's layer; with none or several
    // it gets none.
    if (leg.core.direct.size() == 1) single = to_layer_kind(leg.core.direct.front().layer);
    clamp_egress_bitrate(leg.bandwidth, leg.encoders, single, std::uint64_t{leg.bandwidth.kbps} * 1000,
                         leg.pipeline->pipeline);
  }
  // Set last, as its presence is what marks the change as swapped in: cancel_live_change then
  // leaves it alone and the follow-up starts sending.
  change.rollback = std::move(rollback);
  return packets;
}

}  // namespace

// Works as a timetable over repeated calls. The first send is due at once, then with prompt calls
// at 1, 3, 7, 11, 15, 19 and 23 seconds; at 27 the change turns late, and kLateChangeLimit after
// that it times out.
FollowUp publication_follow_up(PendingLiveChange& change, core::Instant now) {
  if (!change.rollback) return FollowUp::Nothing;
  if (change.late) {
    return change.late_since && now - *change.late_since >= kLateChangeLimit ? FollowUp::LateTimeout
                                                                              : FollowUp::Nothing;
  }
  const auto backoff = change.attempts <= 1 ? 1s : change.attempts == 2 ? 2s : 4s;
  if (change.last_send && std::chrono::duration_cast<std::chrono::seconds>(now - *change.last_send) < backoff)
    return FollowUp::Nothing;
  if (change.attempts < 8) {
    // The attempt is counted before the message goes out, so a send that fails uses one up as
    // well.
    ++change.attempts;
    change.last_send = now;
    return FollowUp::Send;
  }
  change.late = true;
  change.late_since = now;
  return FollowUp::TurnLate;
}

// Meant to be called again and again: each call moves the change on by what is due and returns at
// once while the preparation still runs.
asio::awaitable<std::vector<session::OutgoingPacket>> advance_live_change(session::TransmitHost& host,
                                                                          TransmitLeg& leg,
                                                                          const WindowSize& window_size) {
  std::vector<session::OutgoingPacket> packets;
  if (!leg.live_change) co_return packets;
  auto& change = *leg.live_change;
  if (change.task) {
    if (!change.task->outcome) co_return packets;
    LiveChangeOutcome outcome = std::move(*change.task->outcome);
    // The result is taken only once; later calls skip this block and go straight to the follow-up.
    change.task.reset();
    if (!outcome) {
      report_change_failure(host, leg, change.request_id, std::move(outcome.error()));
      co_return packets;
    }
    // The publication may have moved on during the preparation. The update would then name a
    // revision that is no longer current, so the new pipeline is given up before the swap.
    if (!leg.last_publication || leg.last_publication->publication_id != change.publication_id ||
        leg.last_publication->revision != change.expected_revision) {
      report_change_failure(host, leg, change.request_id, std::string(texts::kPublicationChanged));
      co_return packets;  // the prepared pipeline goes here, on the session thread
    }
    packets = swap_in(host, leg, std::move(*outcome), window_size);
  }

  switch (publication_follow_up(change, host.clock().now())) {
    case FollowUp::Nothing:
      break;
    // The message is filled from the change before the co_await, and the change is not touched
    // after it, since it may be gone by then. Each repeat carries the same request id and expected
    // revision.
    case FollowUp::Send: {
      protocol::ClientMessage::UpdatePublication update;
      update.publication_id = change.publication_id;
      update.request_id = change.request_id;
      update.expected_revision = change.expected_revision;
      if (leg.ladder.size() >= 2) update.config.layers = leg.ladder;
      update.config.fps = leg.preset.fps;
      update.config.audio_enabled = leg.preset.audio;
      protocol::ClientMessage message{std::move(update)};
      // A failed send is only logged; the next attempt follows when its wait is over.
      if (auto sent = co_await host.send_to_server(std::move(message)); !sent)
        core::log::warn("update_publication", {{"err", sent.error().to_string()}});
      break;
    }
    // From here the next publication state settles the change in confirm_live_change: one revision
    // up with our request id confirms it, and an unchanged revision rolls it back.
    case FollowUp::TurnLate: {
      host.post_line(std::string(texts::kConfirmationLate));
      protocol::ClientMessage message{protocol::ClientMessage::EnableLiveUpdates{}};
      if (auto sent = co_await host.send_to_server(std::move(message)); !sent)
        core::log::warn("enable_live_updates", {{"err", sent.error().to_string()}});
      break;
    }
    case FollowUp::LateTimeout:
      roll_back_live_change(host, leg, change.publication_id, change.request_id, std::string(texts::kNotConfirmed));
      break;
  }
  co_return packets;
}

// Returns true only when a change was confirmed, its target differs from the old one and some
// player holds keyboard, mouse or gamepad permission.
bool confirm_live_change(session::TransmitHost& host, TransmitLeg& leg, const protocol::PublicationState& state) {
  if (!host.websocket_open()) return false;
  // A state older than the one already stored is ignored, so messages out of order cannot take the
  // revision back.
  if (leg.last_publication && leg.last_publication->publication_id == state.publication_id &&
      leg.last_publication->revision > state.revision)
    return false;
  auto* change = leg.live_change ? &*leg.live_change : nullptr;
  // With 7 as the expected revision, only revision 8 carrying this request's id confirms, and only
  // once the new pipeline is in place.
  const bool confirmed = change && change->rollback && change->publication_id == state.publication_id &&
                         state.request_id && *state.request_id == change->request_id &&
                         state.revision == change->expected_revision + 1;
  // Stored even without a pending change, because the next request is checked against this
  // revision.
  leg.last_publication = state;
  if (!change) return false;
  // While the change is not yet late, an unchanged revision proves nothing, as the update may
  // still be on its way.
  if (change->late && change->publication_id == state.publication_id && state.revision == change->expected_revision) {
    roll_back_live_change(host, leg, change->publication_id, change->request_id, std::string(texts::kNotConfirmed));
    return false;
  }
  if (!confirmed) return false;

  // What is needed later is taken out first, since the reset below destroys the change. Moving the
  // rollback record out also keeps the old pipeline from being released here.
  auto previous = std::move(change->rollback);
  const auto request = change->request;
  const auto layers = change->layers;
  const std::uint64_t request_id = change->request_id;
  const bool host_made = change->host_made;
  leg.live_change.reset();

  // Compared before the old record is handed to the pool.
  const bool target_changed = !(previous->capture_target == leg.capture_target);
  if (target_changed && leg.injector) leg.injector->set_source(leg.capture_target);
  release_on_pool(host, std::move(previous));
  session::status_set_live_change_applied(host.status(), layers, request_id, request, state.revision,
                                          leg.pipeline ? leg.pipeline->preview : nullptr);
  host.repaint_now();
  host.post_line(fmt::format(fmt::runtime(texts::kChangeApplied), request_id, state.revision));
  // The standing wish for the cursor follows a request from outside; one made by the host itself
  // leaves it as it was.
  if (!host_made) leg.cursor.show_cursor = request.show_cursor;
  if (!target_changed) return false;
  const auto players = host.own_players();
  return std::ranges::any_of(players, [](const protocol::Player& p) {
    return p.permissions.keyboard || p.permissions.mouse || p.permissions.gamepad;
  });
}

void roll_back_live_change(session::TransmitHost& host, TransmitLeg& leg, std::uint64_t publication_id,
                           std::uint64_t request_id, std::string reason) {
  // Both ids must match, so a call meant for an earlier change cannot undo the present one.
  if (!leg.live_change || leg.live_change->publication_id != publication_id || leg.live_change->request_id != request_id)
    return;
  // A change that was never swapped in has nothing to restore and is only reported as failed.
  if (auto previous = std::move(leg.live_change->rollback); previous && previous->pipeline) {
    // Packets queued by the old pipeline since the swap are thrown away; they are stale by now.
    while (previous->packets.try_recv()) {
    }
    // Viewers have been decoding the other stream meanwhile, so the old pipeline has to start them
    // again with a keyframe.
    request_keyframe(previous->pipeline->pipeline, leg.layer_rids.size(), std::nullopt);
    auto replaced = std::make_shared<RollbackState>();
    if (leg.pipeline) {
      replaced->pipeline.emplace(std::move(*leg.pipeline));
      leg.pipeline.reset();
    }
    // The leg's slot was emptied first, and the pipeline that failed now waits in its own record
    // for release on the pool.
    leg.pipeline.emplace(std::move(*previous->pipeline));
    previous->pipeline.reset();
    leg.core.packets = std::move(previous->packets);
    follow_pipeline(leg);
    leg.capture_target = previous->capture_target;
    leg.camera_overlay = previous->camera_overlay;
    leg.preset = previous->preset;
    // Only cursor_shown is restored: show_cursor changes on confirmation alone, so it still has
    // its old value.
    leg.cursor.cursor_shown = previous->cursor_shown;
    leg.ladder = previous->ladder;
    leg.light_layer = previous->light_layer;
    leg.encoders.ladder = previous->encoder_ladder;
    leg.encoders.preset_kbps = previous->encoder_kbps;
    apply_pacing(leg);
    release_on_pool(host, std::move(replaced));
  }
  // Runs after the old state is back, and for a capture restart it also marks the leg as failed.
  report_change_failure(host, leg, request_id, std::move(reason));
}

}  // namespace tavimo::capture
