#pragma once
// The host's own live changes of a running transmission: a switch to another monitor by a signed number
// of places, and the rebuild of a capture that ended or failed, at most three times a minute.
#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture/live_change.hpp"
#include "app/session/transmit_request.hpp"
#include "core/clock.hpp"
#include "platform/display.hpp"

namespace tavimo::capture {

struct TransmitLeg;

inline constexpr auto kRestartWindow = std::chrono::seconds(60);
inline constexpr std::size_t kRestartBudget = 3;

// The leg's target, overlay and preset with its shown-cursor choice.
session::TransmitRequest running_request(const TransmitLeg& leg);

// The monitor `step` places away from the current one in `targets` (the listed monitors, in their order),
// or the refusal's text. The current place is found by position and size (`locate_monitor`), not by index:
// after a reorder the index names another screen; a monitor no longer found counts from the first.
std::expected<session::MonitorTarget, std::string_view> monitor_switch_target(
    const TransmitLeg* leg, const std::vector<session::CaptureTarget>& targets, platform::DisplayFacility& display,
    std::int8_t step);

// Posts the refusal or "trocando para o monitor {}" and asks for the host-made change.
void switch_monitor(session::TransmitHost& host, TransmitLeg* leg, const LiveChangeSetting& setting,
                    platform::DisplayFacility& display, std::int8_t step);

// Forgets restarts 60 whole seconds old or older; true when three remain.
bool restart_budget_spent(std::deque<core::Instant>& restarts, core::Instant now);

enum class RestartOutcome : std::uint8_t {
  Ignored,   // no transmission
  Deferred,  // a change is pending: taken up when it ends, if the failed pipeline still runs
  Requested, // a host-made change rebuilds the capture
  Stop,      // the restart cannot run: "captura falhou; transmissão encerrada" posted
  Repeated,  // the budget is spent: "captura falhou repetidamente; transmissão encerrada" posted
};
// Both stop outcomes leave the stop with unpublish to the caller.
RestartOutcome restart_capture(session::TransmitHost& host, TransmitLeg* leg, const LiveChangeSetting& setting,
                               std::string reason);

// A host-made live change of the running request with `show_cursor` (the cursor's visibility needs a new
// pipeline).
void request_cursor_restart(session::TransmitHost& host, TransmitLeg& leg, const LiveChangeSetting& setting,
                            bool show_cursor);

}  // namespace tavimo::capture
