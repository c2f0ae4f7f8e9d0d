#pragma once
// The running audio mixer: one thread that owns the mixer pipeline, reconciles it with the desired state
// every 10 ms and publishes its levels every 100 ms. Talked to through the handle's channels only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/audio_mixer/discovery.hpp"
#include "app/audio_mixer/mixer_pipeline.hpp"
#include "app/session/session_updates.hpp"

namespace tavimo::audio_mixer {

inline constexpr std::chrono::milliseconds kMixerReadyWait{5000};
inline constexpr std::chrono::milliseconds kMixerPublication{100};
inline constexpr std::chrono::milliseconds kMixerPassWait{10};

using LevelsCell = core::LatestCell<MixerLevels>;
using MixerBuilder = std::function<std::expected<std::unique_ptr<MixerStage>, std::string>(MixerBuild)>;

// What a start may replace (tests): the builder, the availability check, the ready wait, discovery.
struct MixerRuntime {
  MixerBuilder builder = build_mixer_pipeline;
  std::function<std::optional<std::string>()> availability;  // none: mixer_availability
  std::chrono::milliseconds ready_wait = kMixerReadyWait;
  bool discovery = true;
  const core::Clock* clock = &core::system_clock();
  std::function<void()> wake;  // after each packet queued, for the reader
};

// New applications of the snapshot enter the configuration, selected only on a transmission mixer when
// every root process started after the mixer; entries already present are never touched. Publishes only
// when something was added.
void merge_discovered_applications(session::MixerCell& cell, std::span<const AudioApp> apps, bool publish,
                                   std::uint64_t start_time);

// The thread's state between passes.
struct MixerLoop {
  std::unique_ptr<MixerStage> stage;
  std::shared_ptr<session::MixerCell> request;
  std::shared_ptr<LevelsCell> levels;
  std::shared_ptr<std::atomic<std::uint64_t>> packets;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  std::uint64_t start_time = 0;
  bool publish = true;
  core::Instant last_publication{};
};
// One pass at `now`: merge, read the request, reconcile, drain the bus, publish when 100 ms have passed.
void mixer_pass(MixerLoop& loop, const AudioAppList& snapshot, core::Instant now);

class Mixer {
public:
  static std::expected<std::unique_ptr<Mixer>, std::string> start(MixerRequest request, std::uint32_t opus_kbps,
                                                                   bool low_delay, bool publish, MixerRuntime runtime = {});
  // Stop sender first, then the join, then the channels.
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  session::MixerCell& request() { return *request_; }
  core::Receiver<session::OutgoingPacket>& packets() { return packets_; }
  // The levels when a publication came since the last call.
  std::optional<MixerLevels> take_levels();
  std::uint64_t levels_version() const { return levels_->version(); }
  std::uint64_t start_time() const { return start_time_; }

private:
  Mixer() = default;
  core::Sender<int> stop_;
  core::Receiver<session::OutgoingPacket> packets_;
  std::shared_ptr<LevelsCell> levels_;
  std::uint64_t levels_seen_ = 0;
  std::shared_ptr<session::MixerCell> request_;
  std::uint64_t start_time_ = 0;
  std::thread thread_;
};

// The meters-only mixer of the mixer window: 128 kbps, no low delay, publish off, `live` on. The outcome
// goes to `outcome`; when it cannot be handed over, it is dropped (a Mixer stops with it).
struct MeterMixerOutcome {
  std::unique_ptr<Mixer> mixer;  // none when the start failed
  std::string error;
};
void start_meter_mixer(MixerRequest request, core::Sender<MeterMixerOutcome> outcome, MixerRuntime runtime = {});

}  // namespace tavimo::audio_mixer
