#pragma once
// Per-application routing on the sound server, per process: every sink-input of a process moved to a
// sink (or back to the default sink), and sink-inputs it opens later moved after it while it stays routed.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/audio_mixer/surround/layer.hpp"

namespace tavimo::audio_mixer {

class AppRouting {
public:
  virtual ~AppRouting() = default;
  // The facility answers; its failure text otherwise.
  virtual std::expected<void, std::string> available() = 0;
  // Every sink-input of `pid` to `sink`, or to the current default sink when none; one failed move
  // fails the whole.
  virtual std::expected<void, std::string> set_app_endpoint(std::uint32_t pid, const std::optional<std::string>& sink) = 0;
  // The sink the process's sink-inputs play on, "" when it is the default sink; a failure when it has none.
  virtual std::expected<std::string, std::string> get_app_endpoint(std::uint32_t pid) = 0;
  // Moves the sink-inputs that routed processes opened since they were routed.
  virtual void follow() = 0;
  // The processes with a sink-input on `sink`, in the server's order, without duplicates and without 0.
  virtual std::vector<std::uint32_t> pids_on(const std::string& sink) = 0;
};

// Over the layer, which must outlive it.
std::unique_ptr<AppRouting> layer_app_routing(SurroundLayer& layer);

}  // namespace tavimo::audio_mixer
