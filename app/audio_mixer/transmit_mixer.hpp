#pragma once
// The transmission's audio mixer as the transmit leg sees it (capture::AudioMixer) over a running Mixer.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/audio_mixer/mixer.hpp"
#include "app/capture/transmit_ports.hpp"

namespace tavimo::audio_mixer {

class TransmitMixer final : public capture::AudioMixer {
public:
  using Availability = std::function<std::optional<std::string>()>;
  // `availability` none: mixer_availability.
  explicit TransmitMixer(std::unique_ptr<Mixer> mixer, Availability availability = {});

  bool carries_sound() const override { return true; }
  std::optional<core::Receiver<session::OutgoingPacket>> take_packets() override;
  // Dropped unless the revision is above the one in force; Unavailable with the reason in Applications
  // mode when the mixer cannot run; else Applied with the merged configuration.
  session::MixerCommandOutcome set_config(std::uint64_t mixer, std::uint64_t revision,
                                          settings::MixerConfig config) override;
  void set_muted(bool muted) override;
  void set_target(const session::CaptureTarget& target, bool audio, bool live) override;
  std::optional<session::MixerStatus> take_status() override;

  Mixer& mixer() { return *mixer_; }

private:
  std::unique_ptr<Mixer> mixer_;
  Availability availability_;
  bool packets_taken_ = false;
};

// The factory the program puts into TransmitPorts: a transmission mixer per start; `wake` after each packet.
capture::MixerFactory transmission_mixer_factory(std::function<void()> wake, MixerRuntime runtime = {});

}  // namespace tavimo::audio_mixer
