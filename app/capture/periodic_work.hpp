#pragma once
// The work of a running transmission on the room loop's 500 ms tick, about once a second: the send-queue
// warning, periodic keyframes when sharing, host statistics for controllers, the telemetry sample, the
// control idle measure, and the check that a captured window still exists.
//
// TransmitSide::periodic_tick(now) calls send_periodic_keyframes(context, now) with the leg's
// PeriodicState, a CorePeers over its TransmissionCore, the pipeline's pieces and the counters of the
// moment, and returns the result's idle time. A captured window that is gone gets an end-of-stream
// posted on the pipeline's bus, so the room loop's bus branch handles it as the end of the capture.
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/capture/control_input.hpp"
#include "app/capture/encoder_control.hpp"
#include "app/capture/transmit_peers.hpp"
#include "app/capture/transmit_ports.hpp"
#include "app/decode/common/latency_trace.hpp"
#include "app/session/session_updates.hpp"
#include "app/session/transmit_side.hpp"
#include "core/clock.hpp"
#include "protocol/control.hpp"

namespace tavimo::capture {

// Counters other parts of the transmission keep, read at each sample.
struct TransmitCounters {
  std::uint64_t sfu_bytes = 0;
  std::uint64_t sfu_frames = 0;  // top-layer video frames through the media server
  std::uint64_t direct_bytes = 0;
  std::uint64_t handoff_dropped = 0;
  std::optional<std::uint64_t> own_captured;  // while the own capture runs
  std::optional<std::uint64_t> own_skipped;
};

// Held by the leg; `last_sample` starts at the transmission's start.
struct PeriodicState {
  core::Instant last_sample{};
  std::uint64_t prev_sfu_bytes = 0;
  std::uint64_t prev_sfu_frames = 0;
  std::uint64_t prev_direct_bytes = 0;
  std::uint64_t prev_handoff_dropped = 0;
  std::uint64_t prev_own_captured = 0;
  std::uint64_t prev_own_skipped = 0;
  std::uint64_t prev_keyframe_requests = 0;
};

struct PeriodicContext {
  session::TransmitHost& host;
  TransmitPeers& peers;
  PeriodicState& state;
  const ControlState& control;
  const EncoderPlan& encoders;
  bool remote_control = false;
  std::uint32_t target_fps = 0;
  TransmitCounters counters{};
  session::InjectorCounters injector{};  // input_unexpected is taken from the control state

  // The running pipeline's pieces.
  GstElement* pipeline = nullptr;
  std::span<const std::shared_ptr<std::atomic<std::uint64_t>>> keyframe_trackers{};  // ms on the keyframe clock
  core::Instant keyframe_clock_start{};
  decode::HostLatencyTrace* latency = nullptr;

  // The captured window, checked once a sample; none for other targets.
  std::optional<session::CaptureTarget> window{};
  std::function<bool(const session::CaptureTarget&)> target_valid{};

  // Builds the telemetry record from the status (the shell's records sit above this target).
  std::function<std::string(const session::SessionStatus&)> make_record{};
};

struct PeriodicResult {
  std::optional<core::Duration> idle;  // the control idle time once it reached the non-zero limit
  bool capture_gone = false;           // the captured window is gone; end-of-stream posted
};

// The injector's counters as the session status shows them; virtual_gamepad is 1 after a pad failure,
// 0 with a pad plugged, else 255.
session::InjectorCounters injector_counters(const InjectorStats& stats);

inline constexpr core::Duration kSendLateWarning = std::chrono::milliseconds(200);
inline constexpr std::uint64_t kPeriodicKeyframeMs = 3000;

PeriodicResult send_periodic_keyframes(PeriodicContext& ctx, core::Instant now);

// The value in 16 bits: present values at most 65534 (absent travels as 65535), plain ones at most 65535.
std::optional<std::uint16_t> opt16(std::optional<double> value);
std::uint16_t u16(double value);
// Rounded to the nearest integer, halves away from zero; negative and NaN give 0.
std::uint64_t round_non_negative(double value);
// How far a counter moved since the last sample; one that went down counts from 0.
std::uint64_t counter_delta(std::uint64_t now, std::uint64_t before);

}  // namespace tavimo::capture
