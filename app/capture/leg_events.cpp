/*
 * Runs one step over the peers of a transmission: the media server's peer is drained first, then
 * each direct peer, and their events go to a Step. Step acts at once on keyframe requests and
 * bitrate estimates, and gathers what the status, the session log and the LegActions need in a
 * StepReport. Once the polling is done, drive_leg_events works through that report in a fixed
 * order. What must outlast a step, such as the time of the last keyframe request, lives in the
 * state objects behind LegEventsContext.
 */
#include "app/capture/leg_events.hpp"

// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "app/capture/leg_texts.hpp"
#include "app/capture/viewer_layer.hpp"
#include "app/session/session_updates.hpp"
#include "core/log.hpp"
#include "core/overloaded.hpp"

namespace tavimo::capture {
namespace {

namespace lt = leg_texts;
using session::SessionError;

// What one drive step collected; it lives for that step only.
struct StepReport {
  // Stays empty when no polled peer ended with a Timeout.
  std::optional<core::Instant> deadline;
  std::uint64_t keyframe_requests = 0;
  std::vector<LostConnection> lost;
  std::vector<std::pair<std::uint64_t, SessionId>> connected;
  bool sfu_media_connected = false;
  bool sfu_closed = false;
  bool channel_opened = false;
  std::optional<EgressNote> bandwidth;
  std::vector<session::LayerReport> layers;
  std::optional<rtc::MediaEgressStats> snapshot;
  // Covers direct viewers only; the media server's statistics do not touch it.
  float largest_loss = 0;
  ControlReport control;

  void earliest(core::Instant at) {
    if (!deadline || at < *deadline) deadline = at;
  }
};

class Step {
public:
  Step(LegEventsContext& ctx, std::vector<protocol::Player> permissions)
      : ctx_(ctx),
        permissions_(std::move(permissions)),
        control_{ctx.host, ctx.peers, ctx.injector, ctx.control, permissions_, report.control} {}

  StepReport report;

  void on_event(PeerSlot slot, const rtc::Event& event) {
    std::optional<DirectView> direct;
    // Stays empty for the media server, which is how the handlers below tell the two kinds of peer
    // apart.
    if (!slot.sfu) direct = ctx_.peers.direct(slot.index);
    std::visit(core::Overloaded{
                   [&](const rtc::events::Connected&) { on_connected(direct); },
                   [&](const rtc::events::IceConnectionStateChange& e) {
                     // The route check comes before the insert below, so a disconnect seen before
                     // the route was reported does not use up the epoch's single report.
                     if (e.state != rtc::IceState::Disconnected || !direct || !direct->route_reported) return;
                     if (!ctx_.state.no_answer_reported.insert(direct->epoch).second) return;
                     report.lost.push_back({direct->epoch, std::string(lt::kLostNoAnswer)});
                   },
                   [&](const rtc::events::ChannelOpen&) { report.channel_opened = true; },
                   [&](const rtc::events::ChannelData& e) {
                     handle_control_data(control_, slot, direct ? std::optional(direct->viewer) : std::nullopt, e.id,
                                         e.data);
                   },
                   [&](const rtc::MediaEgressStats& e) { on_stats(slot, e); },
                   [&](const rtc::EgressBitrateEstimate& e) { on_estimate(slot, e); },
                   [&](const rtc::KeyframeRequest& e) { on_keyframe_request(slot, direct, e); },
                   [](const auto&) {},
               },
               event);
  }

private:
  void keyframe_all() {
    // The spacing is shared with the viewers' own requests, so two viewers connecting in the same
    // step cause one keyframe request, not two.
    if (keyframe_spacing_passes(ctx_.state.last_keyframe_request, ctx_.host.clock().now(), ctx_.remote_control))
      request_keyframe(ctx_.pipeline, ctx_.encoders.rids.size(), std::nullopt);
  }

  void on_connected(const std::optional<DirectView>& direct) {
    if (!direct) {
      report.sfu_media_connected = true;
      return;
    }
    report.connected.emplace_back(direct->epoch, direct->viewer);
    keyframe_all();
  }

  void on_stats(PeerSlot slot, const rtc::MediaEgressStats& e) {
    const auto mid = ctx_.peers.video_mid(slot);
    // Statistics of any mid other than this peer's video are dropped.
    if (!mid || *mid != e.mid) return;
    session::LayerStats stats;
    if (e.rtt) stats.rtt_ms = std::chrono::duration<float, std::milli>(*e.rtt).count();
    // The stack gives loss as a fraction; the layer report holds percent, so 0.02 becomes 2.
    if (e.loss) stats.loss_pct = *e.loss * 100.0f;
    stats.bytes = e.bytes;
    stats.packets = e.packets;
    stats.nacks = e.nacks;
    stats.retransmitted = e.rtx_packets;
    report.layers.push_back({e.rid, stats});
    const auto& rids = ctx_.encoders.rids;
    if (slot.sfu) {
      // With several layers, the top one stands for the media server's connection; with fewer than
      // two, any report will do.
      if (rids.size() < 2 || (e.rid && *e.rid == rids.front())) report.snapshot = e;
      return;
    }
    const float loss = e.loss.value_or(0.0f);
    // The direct viewer with the worst loss supplies the snapshot. Because largest_loss starts at
    // 0 and equality passes, even a viewer without loss replaces a snapshot the media server's
    // peer left earlier in the step.
    if (loss >= report.largest_loss) {
      report.largest_loss = loss;
      report.snapshot = e;
    }
  }

  // Any estimate the stack gives (the viewers' stacks here send no REMB): from the media server's peer
  // while no direct viewer exists, from a direct viewer's while it is the only one.
  void on_estimate(PeerSlot slot, const rtc::EgressBitrateEstimate& e) {
    const std::size_t directs = ctx_.peers.direct_count();
    if (slot.sfu ? directs != 0 : directs != 1) return;
    std::optional<LayerKind> layer;
    // With exactly one direct viewer the estimate came from that viewer, so index 0 is the right
    // one and the limit is tied to its layer. With none, the layer stays empty.
    if (directs == 1) layer = to_layer_kind(ctx_.peers.direct(0).layer);
    auto note = clamp_egress_bitrate(ctx_.bandwidth, ctx_.encoders, layer, estimate_bits(e.bitrate_bps), ctx_.pipeline);
    // A later estimate that yields no note leaves an earlier note in place.
    if (note) report.bandwidth = note;
  }

  void on_keyframe_request(PeerSlot slot, const std::optional<DirectView>& direct, const rtc::KeyframeRequest& e) {
    // Counted before the spacing is checked, so the status also includes requests that are held
    // back.
    ++report.keyframe_requests;
    const auto& rids = ctx_.encoders.rids;
    const auto rid = e.rid ? std::optional<std::string_view>(*e.rid) : std::nullopt;
    // With no direct viewers the request skips the spacing and leaves last_keyframe_request as it
    // was.
    if (slot.sfu && ctx_.peers.direct_count() == 0) {
      request_keyframe(ctx_.pipeline, rids.size(), rid);
      return;
    }
    // One timestamp serves all peers. A request that comes too soon is dropped, not queued, so the
    // peer has to ask again.
    if (!keyframe_spacing_passes(ctx_.state.last_keyframe_request, ctx_.host.clock().now(), ctx_.remote_control))
      return;
    // The media server names the layer by rid, while a direct viewer gets a keyframe for the layer
    // it is being sent. `direct` is set here because on_event fills it for every slot that is not
    // the media server's.
    if (slot.sfu)
      request_keyframe(ctx_.pipeline, rids.size(), rid);
    else
      request_layer_keyframe(ctx_.pipeline, rids, to_layer_kind(direct->layer));
  }

  LegEventsContext& ctx_;
  std::vector<protocol::Player> permissions_;
  // Declared last because its initialiser uses permissions_ and report.control, and members are
  // initialised in declaration order.
  ControlContext control_;
};

bool keyboard_or_mouse_controller(const std::vector<protocol::Player>& players) {
  for (const auto& p : players)
    if (p.permissions.keyboard || p.permissions.mouse) return true;
  return false;
}

}  // namespace

bool keyframe_spacing_passes(std::optional<core::Instant>& last, core::Instant now, bool remote_control) {
  const auto spacing = remote_control ? kRemoteKeyframeSpacing : kShareKeyframeSpacing;
  // A refused request leaves `last` alone, so a steady stream of requests still gets one through
  // per interval. With a spacing of 1 s, requests at 0, 400 and 1000 ms pass, fail and pass.
  if (last && now - *last < spacing) return false;
  last = now;
  return true;
}

boost::asio::awaitable<std::expected<std::optional<core::Instant>, SessionError>> drive_leg_events(
    LegEventsContext& ctx) {
  auto& host = ctx.host;
  Step step(ctx, host.own_players());
  auto& r = step.report;

  // The media server's peer is driven whenever it carries the route, also beside direct viewers.
  if (ctx.peers.has_media_server()) {
    const auto slot = PeerSlot::media_server();
    for (;;) {
      auto out = co_await ctx.peers.poll_output(slot);
      // A failed poll of the media server's peer ends the step with nothing from the report
      // applied, whereas a failing direct peer below costs only that viewer.
      if (!out) co_return std::unexpected(SessionError::from_leg(std::move(out.error())));
      if (out->kind == client::PeerOutput::Kind::Timeout) {
        r.earliest(out->at);
        break;
      }
      if (out->kind == client::PeerOutput::Kind::Closed) {
        r.sfu_closed = true;
        break;
      }
      step.on_event(slot, *out->event);
    }
  }
  for (std::size_t i = 0; i < ctx.peers.direct_count(); ++i) {
    const auto slot = PeerSlot::direct(i);
    const auto view = ctx.peers.direct(i);
    if (!view.has_peer) continue;
    // Losses are recorded by epoch, which names the connection itself and not its place in the
    // list.
    const auto epoch = view.epoch;
    for (;;) {
      auto out = co_await ctx.peers.poll_output(slot);
      if (!out) {
        r.lost.push_back({epoch, out.error().to_string()});
        break;
      }
      if (out->kind == client::PeerOutput::Kind::Timeout) {
        r.earliest(out->at);
        break;
      }
      if (out->kind == client::PeerOutput::Kind::Closed) {
        // An epoch already reported for no answer can be added again here, so the list given to
        // fall_back_to_sfu may hold it twice.
        r.lost.push_back({epoch, std::string(lt::kLostClosed)});
        break;
      }
      step.on_event(slot, *out->event);
    }
  }

  // Post-processing.
  auto& status = host.status();
  auto label = [&](SessionId id) { return host.member_label(id); };
  if (r.control.received > 0) {
    session::status_add_control_received(status, r.control.received);
    host.repaint_now();
  }
  if (r.control.gamepad_error) {
    const auto& pad = *r.control.gamepad_error;
    // fmt::runtime turns off the compile-time format check, here and below, so a text with more
    // placeholders than arguments throws when the line is built.
    host.post_line(pad.kind == PadError::Kind::DriverMissing
                       ? fmt::format(fmt::runtime(lt::kGamepadNoDriver), pad.display(), lt::kInstallPadDriver)
                       : fmt::format(fmt::runtime(lt::kGamepadFailed), pad.display()));
  }
  for (const auto& [controller, reason] : r.control.refused)
    host.post_line(fmt::format(
        fmt::runtime(reason == protocol::InputRefusal::HostShortcut ? lt::kRefusedShortcut : lt::kRefusedOwnWindow),
        label(controller)));
  if (r.control.elevated)
    host.post_line(std::string(*r.control.elevated == ElevatedState::AcceptingAgain ? lt::kFocusAcceptsAgain
                                                                                    : lt::kFocusElevated));
  // Also when a controller is first heard from: over the media server it may become reachable after the
  // reader's first report, which is not sent again until the cursor changes.
  if ((r.channel_opened || r.control.controller_reached) && keyboard_or_mouse_controller(host.own_players()))
    ctx.actions.restart_cursor_reader();
  if (r.control.monitor_switch) ctx.actions.switch_monitor(*r.control.monitor_switch);
  if (!r.layers.empty()) {
    session::status_layer_stats(status, std::move(r.layers));
    host.repaint_now();
  }
  if (r.snapshot) {
    const auto& s = *r.snapshot;
    std::optional<float> rtt;
    if (s.rtt) rtt = std::chrono::duration<float, std::milli>(*s.rtt).count();
    // The loss goes on as the stack gave it, not multiplied by 100 as in the layer reports.
    session::status_transmit_stats(status, rtt, s.loss, s.nacks, s.plis, s.at);
    host.repaint_now();
  }
  // Runs before the connected lines and the bandwidth news, so an error here leaves those
  // unreported for this step.
  if (auto fell = co_await ctx.actions.fall_back_to_sfu(std::move(r.lost)); !fell)
    co_return std::unexpected(std::move(fell.error()));
  if (r.sfu_media_connected) {
    session::status_media_connected(status);
    host.repaint_now();
    host.post_line(std::string(lt::kSfuMediaConnected));
  }
  // The status is set once for all new viewers, while the log gets one line for each.
  if (!r.connected.empty()) {
    session::status_media_connected(status);
    host.repaint_now();
    for (const auto& [epoch, viewer] : r.connected)
      host.post_line(fmt::format(fmt::runtime(lt::kDirectMediaConnected), label(viewer), epoch));
  }
  if (r.keyframe_requests > 0) {
    session::status_add_keyframe_requests(status, r.keyframe_requests);
    host.repaint_now();
  }
  if (r.bandwidth) {
    // Read before the status is overwritten, since the old limit decides whether a line is posted.
    // Going from 3000 to 2500 kbps posts a line with 2.5; going back to 3000 changes the status
    // alone.
    const auto before = status.read([](const session::SessionStatus& s) { return s.uplink; });
    session::status_set_uplink(status, r.bandwidth->limited ? std::optional(r.bandwidth->kbps) : std::nullopt);
    host.repaint_now();
    // "Less" only when the limit went down; a limit that rises is no news for the user.
    if (!r.bandwidth->limited) host.post_line(std::string(lt::kBandwidthFreed));
    else if (!before || r.bandwidth->kbps < *before)
      host.post_line(fmt::format(fmt::runtime(lt::kLessBandwidth), r.bandwidth->kbps / 1000.0));
  }
  // Handled last, so everything else the step gathered has been reported before the transmission
  // stops. The peers' own deadlines are then dropped in favour of one second from now.
  if (r.sfu_closed) {
    host.post_line(std::string(lt::kMediaConnectionEnded));
    co_await ctx.actions.stop_transmission();
    co_return host.clock().now() + std::chrono::seconds(1);
  }
  co_return r.deadline;
}

void note_direct_watchers(session::TransmitHost& host, const session::TransmissionCore& core, LegEventState& state) {
  const std::uint64_t n = core.direct.size();
  const std::uint64_t previous = state.reported_direct_count;
  state.reported_direct_count = n;
  // The count is stored even when it is 0, so going from 2 to 0 and back to 2 posts the copies
  // line again. Returning here also keeps back() below from being called on an empty list.
  if (n == 0) return;
  session::update_route_status(host.status(), core.direct.back().epoch, n);
  host.repaint_now();
  if (n != 1 && n != previous) host.post_line(fmt::format(fmt::runtime(lt::kDirectCopies), n, n));
}

}  // namespace tavimo::capture
