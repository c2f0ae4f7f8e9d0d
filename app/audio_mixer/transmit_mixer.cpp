/*
 * Adapts a running Mixer to the interface the transmission uses. Configuration, mute and target
 * are written into the mixer's shared request cell rather than passed to it by calls, while
 * packets and levels are read from the mixer directly. The factory builds the first request from
 * the start parameters, starts the Mixer with it and wraps the result.
 */
#include "app/audio_mixer/transmit_mixer.hpp"

#include <algorithm>

#include "app/audio_mixer/availability.hpp"

namespace tavimo::audio_mixer {

TransmitMixer::TransmitMixer(std::unique_ptr<Mixer> mixer, Availability availability)
    : mixer_(std::move(mixer)), availability_(std::move(availability)) {}

// The receiver is moved out, so it can be handed over once; later calls get nothing.
std::optional<core::Receiver<session::OutgoingPacket>> TransmitMixer::take_packets() {
  if (packets_taken_) return std::nullopt;
  packets_taken_ = true;
  return std::move(mixer_->packets());
}

session::MixerCommandOutcome TransmitMixer::set_config(std::uint64_t, std::uint64_t revision,
                                                       settings::MixerConfig config) {
  using Outcome = session::MixerCommandOutcome;
  // An equal revision is dropped too: with 7 in force, 6 and 7 return the default outcome and 8
  // goes on.
  if (revision <= mixer_->request().read([](const MixerRequest& r) { return r.config_seq; })) return {};
  config.volume = std::min<std::uint8_t>(config.volume, 100);
  for (auto& [key, app] : config.applications) app.volume = std::min<std::uint8_t>(app.volume, 100);
  if (config.mode == settings::MixerMode::Applications) {
    // Checked before the cell is written, so a refusal leaves the old configuration and revision
    // in force and the same revision can be sent again.
    if (auto reason = availability_ ? availability_() : mixer_availability())
      return {Outcome::Kind::Unavailable, std::move(*reason), {}};
  }
  auto applied = session::mixer_cell_set_config(mixer_->request(), std::move(config), revision);
  return {Outcome::Kind::Applied, {}, std::move(applied)};
}

void TransmitMixer::set_muted(bool muted) { session::mixer_cell_set_muted(mixer_->request(), muted); }

void TransmitMixer::set_target(const session::CaptureTarget& target, bool audio, bool live) {
  session::mixer_cell_set_target(mixer_->request(), target, audio ? 1 : 0, live ? 1 : 0);
}

std::optional<session::MixerStatus> TransmitMixer::take_status() { return mixer_->take_levels(); }

capture::MixerFactory transmission_mixer_factory(std::function<void()> wake, MixerRuntime runtime) {
  runtime.wake = std::move(wake);
  // The runtime is captured by value, so the factory can outlive this call and serve several
  // starts.
  return [runtime](const capture::MixerStart& start) -> std::expected<std::unique_ptr<capture::AudioMixer>, std::string> {
    MixerRequest request;
    request.target = start.target;
    request.config = start.config;
    request.target_flag_a = start.audio ? 1 : 0;
    request.muted = start.config.muted;
    request.target_flag_b = 0;  // live once the publish pipeline plays
    auto mixer = Mixer::start(std::move(request), start.opus_kbps, start.low_delay, start.publishing, runtime);
    // A failed start passes the mixer's own error text on to the caller.
    if (!mixer) return std::unexpected(std::move(mixer.error()));
    return std::make_unique<TransmitMixer>(std::move(*mixer), runtime.availability);
  };
}

}  // namespace tavimo::audio_mixer
