#pragma once
// The end of a live change: the prepared pipeline swapped in while the previous one keeps running, the
// server asked to update the publication (8 times at most, 1, 2, then 4 s apart, then late), and either its
// confirmation (the previous pipeline goes) or a rollback (the previous pipeline and settings come back).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/live_change.hpp"
#include "app/capture/publish_pipeline.hpp"
#include "app/session/transmit_side.hpp"
#include "app/settings/preset.hpp"

namespace tavimo::capture {

struct TransmitLeg;

// What a swap put aside, held until the server confirms; released with the previous pipeline.
struct RollbackState {
  std::optional<PublishPipeline> pipeline;
  core::Receiver<session::OutgoingPacket> packets;  // the previous pipeline's queue, unread meanwhile
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  std::shared_ptr<decode::HostLatencyTrace> latency_trace;
  session::CaptureTarget capture_target;
  std::optional<settings::CameraOverlay> camera_overlay;
  settings::Preset preset;
  bool cursor_shown = false;
  std::vector<protocol::Layer> ladder;
  std::optional<LightLayerPlan> light_layer;  // restored too: the previous pipeline was built with it
  std::vector<protocol::Layer> encoder_ladder;
  std::uint32_t encoder_kbps = 0;
};

inline constexpr auto kLateChangeLimit = std::chrono::seconds(30);

// What the publication follow-up of a swapped change does on this pass.
enum class FollowUp : std::uint8_t { Nothing, Send, TurnLate, LateTimeout };
// Counts the send or turns the change late as it says; nothing before the swap.
FollowUp publication_follow_up(PendingLiveChange& change, core::Instant now);

// One pass of the room loop: takes a finished preparation (swap, or its failure reported), sends the
// publication updates that are due. Returns the new pipeline's packets of its preparation, in order, for
// the session's packet handling before any later packet of the new pipeline.
boost::asio::awaitable<std::vector<session::OutgoingPacket>> advance_live_change(session::TransmitHost& host,
                                                                                 TransmitLeg& leg,
                                                                                 const WindowSize& window_size);

// A `publication_state` of the own stream (its heights already in the session's table).
// True when the cursor reader must be started again for a new target (a controller holds a permission).
bool confirm_live_change(session::TransmitHost& host, TransmitLeg& leg, const protocol::PublicationState& state);

// Ends the pending change named by the ids with `reason`, putting the previous pipeline back when one was
// swapped out; anything else drops the reason.
void roll_back_live_change(session::TransmitHost& host, TransmitLeg& leg, std::uint64_t publication_id,
                           std::uint64_t request_id, std::string reason);

}  // namespace tavimo::capture
