#pragma once
// The viewing side of the session: the watch-leg table, the four operations that start and end legs,
// the drive of each leg's peer into its pipelines, and the release of reordered packets.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "app/decode/decoder_selection.hpp"
#include "app/decode/receive_pipeline.hpp"
#include "app/decode/watch_leg.hpp"
#include "app/session/reception.hpp"

typedef struct _GstElement GstElement;

namespace tavimo::decode {

using AudioStarter = std::function<std::expected<AudioReceivePipeline, PipelineError>(std::uint8_t, const LegClock&)>;
// Hands one whole RTP packet to a pipeline's source; false when the source refused it.
using SourcePush = std::function<bool(GstElement* source, RtpBytes packet)>;

// What a reception runs against; the defaults are this process's.
struct ReceptionOptions {
  // A presenter stamps the texture stage of the latency trace when it shows a frame; without one
  // the reception stamps it when the frame reaches its FrameSlot.
  bool presenter = false;
  DecoderEnvironment decoders;          // starter and hooks of the video decoders
  AudioStarter audio_starter;           // empty: start_audio_receive_pipeline
  SourcePush push;                      // empty: push_rtp_packet
  std::function<LegClock(bool low_latency)> make_clock;  // empty: the system clock
  // The peer a leg is driven through; empty: the Peer the session put into the leg's core.
  std::function<WatchPeer*(session::WatchLegCore&)> peer_of;
  std::shared_ptr<PadVibration> vibration;
  // The controller reader's running flag, put into each leg's tick state; null: none.
  std::shared_ptr<std::atomic<bool>> controller_active;
  TickHooks tick_hooks;
  core::Duration send_limit = std::chrono::milliseconds{100};
};

std::unique_ptr<session::Reception> make_reception(session::WatchHost& host);
std::unique_ptr<session::Reception> make_reception(session::WatchHost& host, ReceptionOptions options);

// The leg of a reception made here; null for another Reception or an unwatched stream.
WatchLeg* find_watch_leg(session::Reception& reception, std::uint64_t stream);

// Wraps the packet's bytes in a buffer (no copy) and pushes it into an appsrc; false without one.
bool push_rtp_packet(GstElement* source, RtpBytes packet);

}  // namespace tavimo::decode
