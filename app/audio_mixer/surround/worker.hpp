#pragma once
// The surround worker: one thread that owns the virtual 7.1 device and the routing of chosen applications
// to it. Others send commands (the mixer's wanted routes, a refresh, the stop at exit) and read the status
// it publishes after every pass. One process-wide instance, started on first use; tests run their own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/audio_mixer/discovery.hpp"
#include "app/audio_mixer/mixer_pipeline.hpp"
#include "app/audio_mixer/surround/device.hpp"
#include "app/audio_mixer/surround/journal.hpp"
#include "app/audio_mixer/surround/route.hpp"
#include "app/settings/exit_hook.hpp"
#include "core/queue.hpp"

namespace tavimo::audio_mixer {

inline constexpr std::chrono::seconds kSurroundIdlePass{2};

struct SurroundStatus {
  std::vector<std::uint32_t> device_pids;  // processes playing on the device; empty without a device
  std::optional<VirtualDevice> device;      // present only in 7.1
  std::optional<std::string> device_name;
  std::optional<std::string> message;
  std::map<std::string, std::string> route_errors;  // by path; "" the routing facility
  bool driver_package_found = false;
  bool reported = false;  // false only before the first publication

  bool operator==(const SurroundStatus&) const = default;
};

struct SurroundStop {
  core::Sender<int> reply;
};
struct SurroundRefresh {};
using SurroundCommand = std::variant<SurroundRoutes, SurroundStop, SurroundRefresh>;

// The applications that play audio, while orphan journal entries wait for them.
class AppListSource {
public:
  virtual ~AppListSource() = default;
  virtual AudioAppList snapshot() const = 0;
};
std::unique_ptr<AppListSource> start_app_discovery();

struct SurroundState {
  std::unique_ptr<AppListSource> discovery;
  std::optional<std::filesystem::path> journal_path;
  DeviceStepState device;
  RoutesJournal journal;
  RoutesJournal saved_journal;
  SurroundRoutes desired;
  std::map<std::uint32_t, std::string> applied;  // pid -> path
  std::map<std::string, std::string> route_errors;
};

// What a pass works with besides its state.
struct SurroundEnv {
  SurroundLayer& layer;
  AppRouting& routing;
  settings::FileSystem& fs;
  const core::Clock& clock;
  Sleeper sleep = sleep_for_real;
  std::function<std::optional<std::string>(std::uint32_t)> process_path;  // lower-case image path, none when gone
  std::optional<std::string> own_path;
  std::uint32_t own_pid = 0;
  std::function<std::unique_ptr<AppListSource>()> start_discovery;
  std::filesystem::path marker;
};

// One pass: device step, routes undone, orphans restored, wanted routes made, journal written, the status.
SurroundStatus refresh_surround(SurroundState& state, SurroundEnv& env);

struct SurroundWorkerSetup {
  std::function<std::unique_ptr<SurroundLayer>()> layer;  // none: PulseAudio
  std::optional<std::filesystem::path> journal_path;
  settings::FileSystem* fs = nullptr;  // none: the real one
  const core::Clock* clock = nullptr;  // none: the system clock
  Sleeper sleep;                       // none: real sleeps
  std::function<std::optional<std::string>(std::uint32_t)> process_path;  // none: /proc
  std::optional<std::optional<std::string>> own_path;                    // none: this program's
  std::uint32_t own_pid = 0;                                             // 0: this process
  std::function<std::unique_ptr<AppListSource>()> start_discovery;       // none: start_app_discovery
  std::optional<std::filesystem::path> marker;                           // none: surround_marker_path()
  std::chrono::milliseconds idle = kSurroundIdlePass;
};

class SurroundWorker {
public:
  // Starts the thread; when it cannot, `started()` is false and the status's message is the system's text.
  explicit SurroundWorker(SurroundWorkerSetup setup = {});
  // Closes the command channel and joins (the process-wide instance is never destroyed).
  ~SurroundWorker();
  SurroundWorker(const SurroundWorker&) = delete;
  SurroundWorker& operator=(const SurroundWorker&) = delete;

  bool started() const { return thread_.joinable(); }
  SurroundStatus status() const { return status_->get(); }
  std::uint64_t status_version() const { return status_->version(); }
  // True once a publication newer than `seen` came, before `deadline`.
  bool wait_status(std::uint64_t seen, core::Instant deadline) const { return status_->wait_newer(seen, deadline); }

  void send_routes(SurroundRoutes routes);
  void refresh();
  // Sends the stop and waits at most `limit` for its reply.
  void stop(std::chrono::milliseconds limit);

private:
  core::Sender<SurroundCommand> commands_;
  std::shared_ptr<core::LatestCell<SurroundStatus>> status_ =
      std::make_shared<core::LatestCell<SurroundStatus>>(SurroundStatus{});
  std::thread thread_;
};

// The process-wide worker. The journal location is set once before the first start (the window run:
// "audio-routes.ron" in the settings folder); without it the worker keeps no journal file.
void set_routes_journal_location(std::optional<std::filesystem::path> path);
SurroundWorker& surround_worker();  // started on first use; a thread that could not start is tried again
void start_surround_worker();
SurroundStatus surround_status();
void request_surround_refresh();
// Returns at once when the worker never started.
void stop_surround_worker(std::chrono::milliseconds limit);
// The mixer's routes command.
void send_surround_worker_routes(const SurroundRoutes& routes);
// No Windows build gate here.
inline bool windows_is_11() { return true; }
// The exit hook's handle of the process-wide worker.
std::unique_ptr<settings::SurroundWorker> surround_exit_handle();

}  // namespace tavimo::audio_mixer
