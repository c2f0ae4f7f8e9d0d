/*
 * Runs the mixer on its own thread and gives the caller a handle to it. Mixer::start creates the
 * shared cells and channels, moves the thread's ends into it and waits for one ready report. The
 * thread builds the stage, then repeats mixer_pass, which reads the request cell and fills the
 * levels cell that the handle polls. Dropping the stop sender ends the loop, so that must happen
 * before any join.
 */
#include "app/audio_mixer/mixer.hpp"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "app/audio_mixer/availability.hpp"
#include "app/audio_mixer/texts.hpp"

namespace tavimo::audio_mixer {
namespace {

// The build's outcome for the starter: none when ready, else the error text.
using ReadyReport = std::optional<std::string>;

// Moved whole into the thread, which then owns its channel ends and the build. The clock is a bare
// pointer and must outlive the thread, even one that a timed-out start has detached.
struct ThreadStart {
  core::Sender<ReadyReport> ready;
  core::Receiver<int> stop;
  MixerBuilder builder;
  MixerBuild build;
  MixerLoop loop;
  bool discovery = true;
  const core::Clock* clock = nullptr;
};

void mixer_thread(ThreadStart start) {
  auto stage = start.builder(std::move(start.build));
  if (!stage) {
    (void)start.ready.try_send(ReadyReport{stage.error()});
    start.loop.levels->close();
    return;
  }
  start.loop.stage = std::move(*stage);
  (void)start.ready.try_send(ReadyReport{});
  start.ready.reset();
  AudioDiscovery discovery = start.discovery ? AudioDiscovery::start(*start.clock) : AudioDiscovery{};
  // Starting from now puts the first publication about 100 ms after the loop begins, not in its
  // first pass.
  start.loop.last_publication = start.clock->now();
  for (;;) {
    mixer_pass(start.loop, discovery.snapshot(), start.clock->now());
    // The wait for a stop is also the pacing: a 10 ms timeout leads to the next pass, while a
    // value or a closed channel ends the loop at once.
    auto r = start.stop.recv_for(kMixerPassWait);
    if (r || r.error() == core::RecvError::Closed) break;
  }
  discovery.stop();
  start.loop.stage->stop();
  start.loop.stage.reset();
  start.loop.levels->close();
}

}  // namespace

void merge_discovered_applications(session::MixerCell& cell, std::span<const AudioApp> apps, bool publish,
                                   std::uint64_t start_time) {
  const auto missing = [&](const session::MixerDesired& d) {
    std::vector<std::pair<std::string, settings::Application>> added;
    for (const auto& app : apps) {
      if (d.config.applications.contains(app.path)) continue;
      // With a start time of 1000, processes created at 1200 and 1300 count as newer, while 1200
      // and 900, or exactly 1000, do not. An application without processes is not newer either.
      bool newer = !app.processes.empty();
      for (const auto& p : app.processes) newer = newer && p.creation_time > start_time;
      added.push_back({app.path, settings::Application{app.name, publish && newer, 100, false}});
    }
    return added;
  };
  // The read avoids publishing an unchanged request. The list is worked out again inside update
  // because the request may have changed between the two calls.
  if (cell.read([&](const session::MixerDesired& d) { return missing(d).empty(); })) return;
  cell.update([&](session::MixerDesired& d) {
    for (auto& [path, app] : missing(d)) d.config.applications.try_emplace(path, std::move(app));
  });
}

void mixer_pass(MixerLoop& loop, const AudioAppList& snapshot, core::Instant now) {
  merge_discovered_applications(*loop.request, snapshot.apps, loop.publish, loop.start_time);
  // Copied after the merge, so applications found in this snapshot can take effect in the same
  // pass. The published application list comes from this copy too.
  const MixerRequest request = loop.request->get();
  loop.stage->reconcile(request, snapshot.apps, now);
  loop.stage->poll_bus();
  // Only publication is throttled; the bus above is drained on every pass.
  if (now - loop.last_publication < kMixerPublication) return;
  MixerLevels levels = loop.stage->levels();
  levels.applications = request.config.applications;
  levels.packets = loop.packets ? loop.packets->load(std::memory_order_relaxed) : 0;
  levels.dropped = loop.dropped ? loop.dropped->load(std::memory_order_relaxed) : 0;
  loop.levels->store(std::move(levels));
  loop.last_publication = now;
}

std::expected<std::unique_ptr<Mixer>, std::string> Mixer::start(MixerRequest request, std::uint32_t opus_kbps,
                                                                bool low_delay, bool publish, MixerRuntime runtime) {
  // Taken before the availability check and the build, so applications launched while the mixer
  // starts still count as newer.
  const std::uint64_t start_time = file_time_now();
  if (request.config.mode == settings::MixerMode::Applications) {
    auto reason = runtime.availability ? runtime.availability() : mixer_availability();
    if (reason) return std::unexpected(std::move(*reason));
  }
  std::unique_ptr<Mixer> mixer(new Mixer());
  mixer->start_time_ = start_time;
  auto [rtp_sender, rtp_receiver] = core::make_channel<session::OutgoingPacket>(session::kMixerPacketQueue);
  mixer->packets_ = std::move(rtp_receiver);
  mixer->request_ = std::make_shared<session::MixerCell>(std::move(request));
  mixer->levels_ = std::make_shared<LevelsCell>(MixerLevels{});
  auto [stop_sender, stop_receiver] = core::make_channel<int>(std::numeric_limits<std::size_t>::max());
  mixer->stop_ = std::move(stop_sender);
  // Room for one report lets the thread deliver it without a waiting receiver.
  auto [ready_sender, ready_receiver] = core::make_channel<ReadyReport>(1);

  ThreadStart start;
  start.ready = std::move(ready_sender);
  start.stop = std::move(stop_receiver);
  start.builder = runtime.builder ? runtime.builder : MixerBuilder(build_mixer_pipeline);
  start.loop.packets = std::make_shared<std::atomic<std::uint64_t>>(0);
  start.loop.dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  start.build = MixerBuild{opus_kbps, low_delay, publish, std::move(rtp_sender), start.loop.packets,
                           start.loop.dropped, runtime.wake, runtime.clock, {}};
  start.loop.request = mixer->request_;
  start.loop.levels = mixer->levels_;
  start.loop.start_time = start_time;
  start.loop.publish = publish;
  start.discovery = runtime.discovery;
  start.clock = runtime.clock;
  try {
    mixer->thread_ = std::thread(mixer_thread, std::move(start));
  } catch (const std::system_error& e) {
    // No thread exists on this path, so the Mixer destructor finds nothing to join.
    return std::unexpected(fmt::format(fmt::runtime(texts::kMixerThreadFailed), e.code().message()));
  }
  auto report = ready_receiver.recv_for(runtime.ready_wait);
  // Two layers: the outer one tells whether a report came in time, the inner one is empty when the
  // stage is ready and otherwise holds the build error.
  if (report && !report->has_value()) return mixer;
  std::string text = report ? **report : std::string(texts::kMixerNotInTime);
  // A thread still building ends by itself once it reaches its loop and finds the stop sender gone.
  mixer->stop_.reset();
  // A reported error means the thread is already returning, so the join is short. Without a report
  // the build may still be running, and joining would hold the caller beyond the ready wait; the
  // thread shares ownership of the cells, so they outlive this handle.
  if (report) mixer->thread_.join();
  else mixer->thread_.detach();
  return std::unexpected(std::move(text));
}

Mixer::~Mixer() {
  // Joining with the sender still alive would wait forever, as closing the channel is what ends
  // the loop.
  stop_.reset();
  if (thread_.joinable()) thread_.join();
  packets_.close();
  levels_.reset();
  request_.reset();
}

std::optional<MixerLevels> Mixer::take_levels() {
  auto [value, version] = levels_->snapshot();
  // Publications made between two calls collapse into the latest one.
  if (version == levels_seen_) return std::nullopt;
  levels_seen_ = version;
  return std::move(value);
}

void start_meter_mixer(MixerRequest request, core::Sender<MeterMixerOutcome> outcome, MixerRuntime runtime) {
  // master_settings keeps the master muted while this flag is zero.
  request.target_flag_b = 1;  // live
  // Blocks the calling thread for as long as the start takes, up to the ready wait and the checks
  // before it.
  auto mixer = Mixer::start(std::move(request), 128, false, false, std::move(runtime));
  MeterMixerOutcome out;
  if (mixer) out.mixer = std::move(*mixer);
  else out.error = std::move(mixer.error());
  (void)outcome.try_send(std::move(out));
}

}  // namespace tavimo::audio_mixer
