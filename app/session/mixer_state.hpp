#pragma once
// The records the session and the audio mixer of a transmission share: what the session wants of the
// mixer (written by the session, read by the mixer thread) and what the mixer publishes (copied whole
// into the session status). Plain records; the mixer fills and reads them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/session/transmit_request.hpp"
#include "app/settings/preset.hpp"

namespace tavimo::session {

// What the running mixer reconciles its inputs with when the version of its cell moves.
struct MixerDesired {
  CaptureTarget target;
  settings::MixerConfig config;
  std::uint64_t config_seq = 0;  // revision of the last configuration command applied
  std::uint8_t target_flag_a = 0;
  bool muted = false;
  std::uint8_t target_flag_b = 0;

  bool operator==(const MixerDesired&) const = default;
};

// One audio level, in dB, the loudest channel of each value.
struct AudioLevel {
  float rms = 0;
  float peak = 0;

  bool operator==(const AudioLevel&) const = default;
};

// An application the mixer can take sound from.
struct MixerApplication {
  std::string key;  // the key of settings::MixerConfig::applications
  std::string name;
  std::uint32_t pid = 0;
  bool playing = false;

  bool operator==(const MixerApplication&) const = default;
};

// An output or capture device the mixer sees.
struct MixerDevice {
  std::string id;
  std::string name;

  bool operator==(const MixerDevice&) const = default;
};

// One input the mixer runs, with its level.
struct MixerInput {
  std::string key;
  std::optional<AudioLevel> level;

  bool operator==(const MixerInput&) const = default;
};

// What the mixer thread publishes; the session copies it whole and never interprets it.
struct MixerStatus {
  std::optional<std::string> error;
  std::optional<std::string> notice;
  std::vector<MixerApplication> applications;
  std::vector<MixerDevice> devices;
  std::vector<MixerInput> inputs;
  std::optional<AudioLevel> level;  // the "total" level element
  std::uint64_t packets = 0;        // Opus packets produced
  std::uint64_t dropped = 0;        // packets the full queue refused

  bool operator==(const MixerStatus&) const = default;
};

}  // namespace tavimo::session
