#pragma once
// The records the session and the audio mixer of a transmission share: what the session wants of the
// mixer (written by the session, read by the mixer thread) and what the mixer publishes (copied whole
// into the session status). Plain records; the mixer fills and reads them.
#include <cstdint>
#include <map>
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

// One input label the mixer runs (an application path, or "source"), with its last peak level.
struct MixerInput {
  std::string key;
  std::optional<AudioLevel> level;  // rms and peak both carry the input meter's peak

  bool operator==(const MixerInput&) const = default;
};

// The state of surround routing: not in use, in use with nothing to say, or a message.
struct SurroundRoute {
  enum class State : std::uint8_t { Idle, Active, Error };
  State state = State::Idle;
  std::string text;  // Error

  bool operator==(const SurroundRoute&) const = default;
};

// What the mixer thread publishes every 100 ms; the session copies it whole and never interprets it.
struct MixerStatus {
  std::optional<std::string> error;                           // the mixer pipeline's last error
  std::map<std::string, settings::Application> applications;  // the configuration's map in force
  std::vector<MixerInput> inputs;                             // by label, byte order
  std::map<std::string, std::string> input_failures;          // label -> last failure text
  SurroundRoute surround_route;
  std::optional<AudioLevel> level;  // the "total" meter after the master stage
  std::uint64_t packets = 0;        // Opus packets produced
  std::uint64_t dropped = 0;        // packets the full queue refused

  bool operator==(const MixerStatus&) const = default;
};

}  // namespace tavimo::session
