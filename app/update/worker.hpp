#pragma once
// The "update" worker: Check and Install commands over a queue of 4, status through a publish callback.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "app/update/download.hpp"
#include "app/update/manifest.hpp"
#include "core/clock.hpp"
#include "core/queue.hpp"

namespace tavimo::update {

enum class UpdateCommand { Check, Install };
std::string_view update_command_name(UpdateCommand c);

namespace status {
struct Idle {};
struct Checking {};
struct UpToDate {
  core::Instant check_time;
};
struct Available {
  AvailableUpdate update;
};
struct Downloading {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
struct Installing {};
struct AppImageReady {
  std::string version;
  std::filesystem::path path;
};
struct Installed {
  std::string version;
  std::filesystem::path path;
};
struct Failed {
  std::string message;
};
}  // namespace status

using UpdateStatus = std::variant<status::Idle, status::Checking, status::UpToDate, status::Available,
                                  status::Downloading, status::Installing, status::AppImageReady, status::Installed,
                                  status::Failed>;

using Publish = std::function<void(UpdateStatus)>;

// What the worker needs from outside, replaceable in tests.
struct WorkerDeps {
  HttpConfig http;
  UpdateConfig config;
  std::function<std::optional<std::string>()> installed_runtime;
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> launch;
  const core::Clock* clock = &core::system_clock();
  // Whole-exchange limits of the manifest request and of the download.
  std::chrono::seconds manifest_limit = kManifestTimeout;
  std::chrono::seconds download_limit = kDownloadTimeout;
};
WorkerDeps default_worker_deps();

// The worker's loop: commands one at a time until the queue closes.
void update_worker_task(core::Receiver<UpdateCommand>& commands, const WorkerDeps& deps, const Publish& publish);

struct UpdateWorkerHandle {
  core::Sender<UpdateCommand> commands;  // try_send only; capacity 4
  std::shared_ptr<core::LatestCell<UpdateStatus>> status;
  std::thread thread;  // detached when the handle goes, unless joined first

  UpdateWorkerHandle() = default;
  UpdateWorkerHandle(UpdateWorkerHandle&&) noexcept = default;
  UpdateWorkerHandle& operator=(UpdateWorkerHandle&&) noexcept = default;
  ~UpdateWorkerHandle();

  // Closes the queue and waits until the thread has ended, so a test's process exits without it.
  void close_and_join();
};

// Starts the "update" thread; `repaint` is asked after every published status. The thread ends on its own once
// every sender is gone.
UpdateWorkerHandle spawn_update_worker(std::function<void()> repaint, WorkerDeps deps = default_worker_deps());

}  // namespace tavimo::update
