/*
 * Starts changes to a running transmission from the host's side: a monitor switch, a capture
 * rebuild and a cursor change. Each takes the request as it runs now, alters at most one field and
 * hands it to request_live_change with a host-made id and the last published revision. The leg's
 * live_change marks a pending change: a switch is then refused, while a restart is remembered for
 * later. restart_capture reads the same field after its request to learn whether it was accepted.
 */
#include "app/capture/capture_restart.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "app/capture/capture_target.hpp"
#include "app/capture/texts.hpp"
#include "app/capture/transmit_leg.hpp"

namespace tavimo::capture {

session::TransmitRequest running_request(const TransmitLeg& leg) {
  session::TransmitRequest request;
  request.target = leg.capture_target;
  request.camera_overlay = leg.camera_overlay;
  request.preset = leg.preset;
  request.show_cursor = leg.cursor.cursor_shown;
  return request;
}

namespace {

// The complement maps a low counter to a high id, so host-made ids run down from the top as the
// counter runs up. The counter is not advanced here.
std::uint64_t host_made_id(const TransmitLeg& leg) { return ~leg.next_change_id; }
// Zero stands for a leg that has published nothing yet.
std::uint64_t expected_revision(const TransmitLeg& leg) {
  return leg.last_publication ? leg.last_publication->revision : 0;
}

}  // namespace

std::expected<session::MonitorTarget, std::string_view> monitor_switch_target(
    const TransmitLeg* leg, const std::vector<session::CaptureTarget>& targets, platform::DisplayFacility& display,
    std::int8_t step) {
  if (leg == nullptr) return std::unexpected(texts::kNotTransmitting);
  if (leg->live_change) return std::unexpected(texts::kSwitchChangePending);
  const auto* current = std::get_if<session::MonitorTarget>(&leg->capture_target);
  if (current == nullptr) return std::unexpected(texts::kSwitchNotMonitor);
  std::vector<session::MonitorTarget> monitors;
  // Windows and cameras are dropped first, so a step counts places among monitors only.
  for (const auto& t : targets)
    if (const auto* m = std::get_if<session::MonitorTarget>(&t)) monitors.push_back(*m);
  if (monitors.size() < 2) return std::unexpected(texts::kSwitchOneMonitor);
  std::size_t position = 0;
  // Both indexes count places in the display enumeration, so they can be compared.
  if (const auto here = locate_monitor(*current, display)) {
    auto it = std::ranges::find_if(monitors, [&](const session::MonitorTarget& m) { return m.index == here->index; });
    if (it != monitors.end()) position = static_cast<std::size_t>(it - monitors.begin());
  }
  const auto count = static_cast<std::int64_t>(monitors.size());
  // The remainder keeps the sign of a negative step, so count is added and the remainder taken
  // again. With 3 monitors, place 0 and step -1: -1 + 3 = 2, the last one.
  const std::int64_t place = ((static_cast<std::int64_t>(position) + step) % count + count) % count;
  return monitors[static_cast<std::size_t>(place)];
}

void switch_monitor(session::TransmitHost& host, TransmitLeg* leg, const LiveChangeSetting& setting,
                    platform::DisplayFacility& display, std::int8_t step) {
  auto next = monitor_switch_target(leg, list_capture_targets(display), display, step);
  if (!next) {
    host.post_line(fmt::format(fmt::runtime(texts::kSwitchRefused), next.error()));
    return;
  }
  // The leg is not null here: monitor_switch_target has refused a null one.
  auto request = running_request(*leg);
  request.target = *next;
  host.post_line(fmt::format(fmt::runtime(texts::kSwitching), capture_target_label(request.target)));
  request_live_change(host, leg, setting, host_made_id(*leg), expected_revision(*leg), std::move(request));
}

bool restart_budget_spent(std::deque<core::Instant>& restarts, core::Instant now) {
  // The cast drops the fraction, so a restart 59.9 s old still counts. With restarts at 0, 10 and
  // 20 s, a fourth is refused at 59 s and allowed at 60 s.
  std::erase_if(restarts, [&](core::Instant at) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - at) >= kRestartWindow;
  });
  return restarts.size() >= kRestartBudget;
}

RestartOutcome restart_capture(session::TransmitHost& host, TransmitLeg* leg, const LiveChangeSetting& setting,
                               std::string reason) {
  if (leg == nullptr) return RestartOutcome::Ignored;
  if (leg->live_change) {
    // Only the first reason is kept, with the epoch of the pipeline it concerns. A deferred
    // restart uses none of the budget at this point.
    if (leg->pipeline && !leg->deferred_restart) leg->deferred_restart.emplace(leg->pipeline->epoch, std::move(reason));
    return RestartOutcome::Deferred;
  }
  const core::Instant now = host.clock().now();
  if (restart_budget_spent(leg->capture_restarts, now)) {
    host.post_line(std::string(texts::kRestartRepeated));
    return RestartOutcome::Repeated;
  }
  // Recorded before the request, so a refused restart uses up budget too.
  leg->capture_restarts.push_back(now);
  host.post_line(fmt::format(fmt::runtime(texts::kRestartPreparing), reason));
  request_live_change(host, leg, setting, host_made_id(*leg), expected_revision(*leg), running_request(*leg));
  if (!leg->live_change) {
    // Refused: the failed capture would stay on as a transmission showing nothing.
    host.post_line(std::string(texts::kRestartFailed));
    return RestartOutcome::Stop;
  }
  // Can only be set now, because the pending change exists only once the request is accepted.
  leg->live_change->restart = true;
  return RestartOutcome::Requested;
}

// Neither checks nor uses the restart budget, and posts no line itself.
void request_cursor_restart(session::TransmitHost& host, TransmitLeg& leg, const LiveChangeSetting& setting,
                            bool show_cursor) {
  auto request = running_request(leg);
  request.show_cursor = show_cursor;
  request_live_change(host, &leg, setting, host_made_id(leg), expected_revision(leg), std::move(request));
}

}  // namespace tavimo::capture
