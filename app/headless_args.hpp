#pragma once
// The positional arguments of "--watch" and "--publish", and the test switches the two drivers read from
// the environment.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "app/settings/enums.hpp"

namespace tavimo::app {

struct ViewerArgs {
  std::string server;
  std::string room;
  std::optional<std::uint64_t> stream;  // none: the room's first stream
  std::uint64_t seconds = 15;
  std::optional<std::string> name;
  bool mudo = false;
  bool controle = false;
  bool controlar = false;

  bool operator==(const ViewerArgs&) const = default;
};

struct PublisherArgs {
  std::string server;
  std::string room;
  std::uint64_t seconds = 15;
  std::optional<std::string> name;
  settings::VideoCodec codec = settings::VideoCodec::H264;
  bool audio = true;
  std::uint32_t kbps = 6000;
  bool layers = true;
  std::uint32_t fps = 30;
  bool controle = false;
  bool hdr = false;

  bool operator==(const PublisherArgs&) const = default;
};

// `args` are the arguments after the switch; a missing one takes its default, extra ones are ignored.
ViewerArgs parse_viewer_args(std::span<const std::string> args);
// The first bad keyword or frame rate gives its message line (for standard error).
std::expected<PublisherArgs, std::string> parse_publisher_args(std::span<const std::string> args);

// Reads one environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

struct ViewerSwitches {
  bool keyhook = false;
  std::optional<std::uint8_t> synth_pad;       // 1 to 4
  std::optional<std::uint64_t> switch_monitor_at;  // seconds after watching began
  bool self_attack = false;
  bool request_only = false;                   // only with "controlar"

  bool operator==(const ViewerSwitches&) const = default;
};
ViewerSwitches read_viewer_switches(const EnvLookup& env, bool controlar);

}  // namespace tavimo::app
