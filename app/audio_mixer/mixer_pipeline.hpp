#pragma once
// The mixer's GStreamer pipeline: audiomixer, master volume, compressor, the "total" meter, Opus and the
// "rtp" sink whose packets go into the mixer's queue. GStreamer stays inside mixer_pipeline.cpp.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/audio_mixer/discovery.hpp"
#include "app/session/mixer_state.hpp"
#include "app/session/transmit_side.hpp"
#include "core/clock.hpp"
#include "core/queue.hpp"

namespace tavimo::audio_mixer {

using MixerRequest = session::MixerDesired;
using MixerLevels = session::MixerStatus;

// The track designation of mixer audio on RTP packets (the publish pipeline's sinks carry 0, video).
inline constexpr std::uint64_t kMixerTrack = 1;

// opus_kbps within 32..510, in bit/s.
std::uint32_t opus_bitrate(std::uint32_t opus_kbps);
std::string mixer_launch_text(std::uint32_t opus_kbps, bool low_delay);

// What the master stage applies on every pass.
struct MasterSettings {
  double volume = 0;
  bool muted = true;
  bool operator==(const MasterSettings&) const = default;
};
// Volume min(volume, 100) / 100; open only with audio on, master not muted, live and no pipeline error.
MasterSettings master_settings(const MixerRequest& request, bool pipeline_error);

// The surround routes (application path -> process ids) the mixer sends to the surround worker.
using SurroundRoutes = std::map<std::string, std::vector<std::uint32_t>>;
using SurroundRoutesSeam = std::function<void(const SurroundRoutes&)>;
// Where routes commands go: the process-wide surround worker unless a seam replaces it. Any thread.
void set_surround_routes_seam(SurroundRoutesSeam seam);
void send_surround_routes(const SurroundRoutes& routes);

// What the mixer thread drives of its pipeline, one call of each per pass; a fake in tests.
class MixerStage {
public:
  virtual ~MixerStage() = default;
  virtual void reconcile(const MixerRequest& request, std::span<const AudioApp> apps, core::Instant now) = 0;
  virtual void poll_bus() = 0;
  // Error, inputs, input failures, surround state and total; the thread adds the rest.
  virtual MixerLevels levels() const = 0;
  // The teardown's first step: routes undone, inputs removed, the pipeline set to NULL.
  virtual void stop() = 0;
  // Records the routes last sent to the surround worker, which stop() undoes.
  virtual void routes_sent(SurroundRoutes routes) = 0;
};

struct MixerBuild {
  std::uint32_t opus_kbps = 96;
  bool low_delay = false;
  bool publish = true;
  core::Sender<session::OutgoingPacket> rtp;
  std::shared_ptr<std::atomic<std::uint64_t>> packets;  // every packet the encoder made
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;  // those the full or closed queue refused
  std::function<void()> wake;                           // after each packet queued
  const core::Clock* clock = &core::system_clock();
  std::string launch_text;  // empty: mixer_launch_text
};

// Builds and plays the pipeline; every error path releases what was made (the RTP sender with it).
std::expected<std::unique_ptr<MixerStage>, std::string> build_mixer_pipeline(MixerBuild build);

}  // namespace tavimo::audio_mixer
