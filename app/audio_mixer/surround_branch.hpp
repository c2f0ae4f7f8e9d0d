#pragma once
// The mixer's surround routing: the wanted routes sent to the surround worker, the relay kept while
// routes exist and the device is in 7.1, the applications that never reached the device, and the
// message the mixer publishes. Decides each pass whether surround captures replace plain capture.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/audio_mixer/discovery.hpp"
#include "app/audio_mixer/mixer_pipeline.hpp"
#include "app/audio_mixer/surround/relay.hpp"
#include "app/audio_mixer/surround/worker.hpp"

namespace tavimo::audio_mixer {

inline constexpr std::chrono::seconds kSurroundPendingAfter{5};

class RelayHandle {
public:
  virtual ~RelayHandle() = default;  // stops the relay
  virtual std::vector<RelayMessage> take_messages() = 0;
};

struct SurroundHooks {
  std::function<SurroundStatus()> status;                                // none: surround_status
  std::function<void(const SurroundRoutes&)> send_routes;                // none: send_surround_routes
  std::function<std::expected<std::unique_ptr<RelayHandle>, std::string>(const std::string&)> start_relay;
  std::optional<std::string> own_path;                                   // the program's own application
};
// The program's hooks: the process-wide worker, SurroundRelay, own_process_identity.
SurroundHooks default_surround_hooks();

class SurroundBranch {
public:
  explicit SurroundBranch(SurroundHooks hooks);
  ~SurroundBranch();
  SurroundBranch(const SurroundBranch&) = delete;
  SurroundBranch& operator=(const SurroundBranch&) = delete;

  // One pass; true while surround routing is in effect for it.
  bool reconcile(const MixerRequest& request, std::span<const AudioApp> apps, bool publish, core::Instant now);
  // The teardown: routes undone (the empty map, once), relay stopped.
  void stop();

  const session::SurroundRoute& message() const { return message_; }
  const SurroundRoutes& routes() const { return routes_; }
  bool relay_running() const { return relay_ != nullptr; }
  // The virtual sink while routing is in effect.
  const std::optional<std::string>& device() const { return device_; }

private:
  void not_in_use();

  SurroundHooks hooks_;
  SurroundRoutes routes_;
  std::unique_ptr<RelayHandle> relay_;
  std::optional<std::string> relay_message_;
  std::map<std::string, core::Instant> pending_;
  session::SurroundRoute message_;
  std::optional<std::string> device_;
};

}  // namespace tavimo::audio_mixer
