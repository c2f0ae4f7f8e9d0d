#pragma once
// The transmission preset kept under "preset", with the audio mixer's configuration and its
// per-application settings.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "app/settings/enums.hpp"
#include "app/settings/notation.hpp"

namespace tavimo::settings {

struct Application {
  std::string name;
  bool selected = false;
  std::uint8_t volume = 100;  // percent; the mixer applies at most 100
  bool muted = false;

  bool operator==(const Application&) const = default;
};

// Record name "Config".
struct MixerConfig {
  bool muted = false;
  MixerMode mode = MixerMode::Source;
  std::uint8_t volume = 100;  // percent; the mixer applies at most 100
  std::map<std::string, Application> applications;  // by the audio-application list's key, byte order
  bool surround = false;

  bool operator==(const MixerConfig&) const = default;
};

struct Preset {
  MixerConfig mixer;
  VideoCodec codec = VideoCodec::H264;
  std::uint32_t fps = 30;
  std::uint32_t kbps = 6000;
  std::optional<std::uint32_t> height;  // none keeps the source's own height
  bool audio = true;
  std::uint32_t audio_kbps = 96;
  bool layers = true;
  TransmitMode mode = TransmitMode::Share;
  ColorPolicy color = ColorPolicy::Sdr;

  bool operator==(const Preset&) const = default;
};

void write_application(const Application& application, std::string& out);
void write_mixer_config(const MixerConfig& config, std::string& out);
void write_preset(const Preset& preset, std::string& out);

std::expected<Application, TextError> read_application(const Value& value);
std::expected<std::map<std::string, Application>, TextError> read_application_map(const Value& value);
std::expected<MixerConfig, TextError> read_mixer_config(const Value& value);
std::expected<Preset, TextError> read_preset(const Value& value);

}  // namespace tavimo::settings
