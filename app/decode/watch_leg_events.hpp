#pragma once
// One event of a watch leg's peer: received RTP into the pipelines and the clip buffer, the control
// channels' messages, statistics and connection changes. What must be said or sent afterwards is
// gathered in a DriveOutcome and done by the drive once the peer has nothing more.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/decode/reception_side.hpp"
#include "app/decode/watch_leg.hpp"
#include "rtc/rtc.hpp"

namespace tavimo::decode {

struct DriveOutcome {
  bool connected = false;
  bool first_decoder_start = false;
  bool status_changed = false;
  // A text for "áudio de {} ...": with a retry delay, or none when audio will not be tried again.
  std::optional<std::string> audio_message;
  std::optional<std::chrono::seconds> audio_retry;
  std::optional<std::uint64_t> direct_lost;  // the epoch of a direct route lost after video played
  std::vector<std::string> controller_faults;
  // How the drive ended.
  std::optional<core::Instant> deadline;
  bool closed = false;
  std::optional<std::string> error;
};

struct LegContext {
  WatchLeg& leg;
  WatchPeer& peer;
  session::WatchHost& host;
  const ReceptionOptions& options;
  core::Instant now;
  // Starts the video decoder for a payload type (decoder choice with the leg's environment).
  std::function<std::expected<void, std::string>(std::uint8_t, core::Instant)> start_decoder;
};

void handle_peer_event(LegContext c, rtc::Event event, DriveOutcome& out);

// Pushes released video packets in their order into the leg's pipeline, leaving out (outside low
// latency) those already too late for its jitter buffer; false at the first refused push.
bool push_video_packets(VideoDecoderLeg& media, const SourcePush& push, std::vector<RtpBytes>& packets,
                        core::Instant now);

// The host's clock minus ours, in µs: host time − (send time + half the round trip). The inputs come
// from the remote side, so the arithmetic saturates at the 64-bit range.
std::int64_t control_clock_offset_us(std::uint64_t host_us, std::uint64_t sent_us, core::Duration round_trip);
// The local time of the host's injection: host time − offset, saturating.
std::int64_t local_injection_us(std::uint64_t host_us, std::int64_t offset_us);

// A 64-bit NTP time (seconds since 1900 in the high half) as a wall time; none before 1970.
std::optional<core::WallTime> ntp_wall_time(std::uint64_t ntp);

// The text shown for a controller fault the host reports.
const char* controller_fault_text(protocol::GamepadUnavailableReason reason);

}  // namespace tavimo::decode
