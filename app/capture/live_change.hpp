#pragma once
// Live changes of a running transmission: what a new pipeline must keep of the running one.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/capture/encoder_choice.hpp"
#include "app/capture/layer_ladder.hpp"
#include "app/capture/publish_pipeline.hpp"
#include "app/capture/rtp_handoff.hpp"
#include "app/session/transmit_request.hpp"
#include "core/clock.hpp"
#include "platform/display.hpp"

namespace tavimo::session {
class TransmitHost;
}

namespace tavimo::capture {

struct TransmitLeg;

// The codec profile a payloader was negotiated with ("profile" and "level" of its sink caps).
struct PayloaderProfile {
  std::string profile;
  std::string level;
  bool operator==(const PayloaderProfile&) const = default;
};

// Where a new pipeline's sinks put their packets: a queue of its own that the preparation reads until the
// swap, then the session's queue. Switched under the lock, so every packet held before the switch is in
// the held queue and every later one goes on.
class LiveChangeOutlet {
public:
  explicit LiveChangeOutlet(std::size_t capacity);
  bool put(RtpPacket&& packet);
  // The held queue, once (the preparation reads it as the new pipeline's own).
  std::optional<core::Receiver<RtpPacket>> take_held();
  void forward_to(RtpOutlet next);

private:
  std::mutex mutex_;
  core::Sender<RtpPacket> held_tx_;
  std::optional<core::Receiver<RtpPacket>> held_rx_;
  RtpOutlet forward_;
};

// Everything a preparation needs, copied out of the leg: it shares only `cancel` with the session.
struct LiveChangeJob {
  std::vector<protocol::Layer> layers;          // the new ladder, empty without one
  std::vector<PayloaderProfile> profiles;       // of the pipeline the transmission started with
  session::TransmitRequest request;             // with its target
  std::optional<LightLayerPlan> light;          // recomputed for the new source
  EncoderChoice encoder;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint64_t epoch = 0;
  bool audio_muted = false;
  std::uint8_t video_payload_type = 96;
  std::uint8_t audio_payload_type = 111;
  PublishEnvironment environment;               // its clock measures the preparation's limits
  std::function<void(core::Duration)> sleep;    // between empty polls of the new pipeline's queue
  std::function<void()> wake;                   // for the new pipeline's bus stream
  std::shared_ptr<LiveChangeOutlet> outlet;      // none: the pipeline's own queue
};

// A new pipeline, PLAYING with its bus stream attached, and the packets it produced meanwhile, in order.
struct PreparedLiveChange {
  PublishPipeline pipeline;
  std::vector<RtpPacket> packets;
};
using LiveChangeOutcome = std::expected<PreparedLiveChange, std::string>;

// What a preparation task leaves for the pending change; the task keeps its own reference, so the result
// of a change dropped meanwhile goes with the task.
struct LiveChangeTaskResult {
  std::optional<LiveChangeOutcome> outcome;
};

struct RollbackState;

// The one live change of a transmit leg, from its acceptance until it is confirmed or rolled back.
// Dropping it sets `cancel`; the preparation then releases its new pipeline at its next check.
struct PendingLiveChange {
  PendingLiveChange() = default;
  PendingLiveChange(const PendingLiveChange&) = delete;
  PendingLiveChange& operator=(const PendingLiveChange&) = delete;
  ~PendingLiveChange() {
    if (cancel) cancel->store(true, std::memory_order_release);
  }

  std::vector<protocol::Layer> layers;
  session::TransmitRequest request;
  std::optional<LightLayerPlan> light;       // the new pipeline's, when the leg has a light layer
  std::shared_ptr<LiveChangeOutlet> outlet;  // the new pipeline's packets
  std::shared_ptr<RollbackState> rollback;   // present once the new pipeline is swapped in
  std::optional<core::Instant> last_send;
  std::optional<core::Instant> late_since;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint64_t request_id = 0;
  std::uint64_t publication_id = 0;
  std::uint64_t expected_revision = 0;
  std::shared_ptr<LiveChangeTaskResult> task;  // the preparation's result record while it runs
  std::uint32_t attempts = 0;
  bool late = false;
  bool host_made = false;  // asked for by the host itself (its request id is the complement of a change id)
  bool restart = false;    // a capture restart: ending unconfirmed ends the transmission
};

// Whether a new pipeline's payloaders keep the profiles the viewers negotiated: same length, equal
// profiles, and levels equal or, read as numbers, not above the initial ones. An empty initial list
// accepts anything.
bool profiles_compatible(const std::vector<PayloaderProfile>& initial, const std::vector<PayloaderProfile>& next);

// The size of what the target captures: a monitor's, a window's current one (none when it is gone), a
// camera mode's.
std::optional<std::pair<std::uint32_t, std::uint32_t>> target_source_size(
    const session::CaptureTarget& target, platform::DisplayFacility& display = platform::default_display());

// The environment a request checks against and hands to its preparation.
struct LiveChangeSetting {
  PublishEnvironment environment;
  std::function<void(core::Duration)> sleep;  // none sleeps the thread
};

// Checks a live change of the running transmission and, when accepted, starts its preparation; a
// refusal is posted, put in the status with the request id and leaves the leg as it was.
void request_live_change(session::TransmitHost& host, TransmitLeg* leg, const LiveChangeSetting& setting,
                         std::uint64_t request_id, std::uint64_t expected_revision, session::TransmitRequest request);
// Drops a change still preparing; one already swapped in stays.
void cancel_live_change(session::TransmitHost& host, TransmitLeg* leg);

}  // namespace tavimo::capture
