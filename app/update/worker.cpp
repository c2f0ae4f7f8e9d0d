/*
 * Runs update commands on a background thread and publishes each change of state.
 * spawn_update_worker creates the queue, the shared status cell and the thread; update_worker_task
 * then handles the commands in turn and keeps what a Check found for a later Install. Commands
 * come in through the handle's sender, and closing the queue ends the loop.
 */
#include "app/update/worker.hpp"

#include "app/update/download.hpp"
#include "core/log.hpp"
#include "core/safe_text.hpp"
#include "core/worker.hpp"

namespace tavimo::update {

std::string_view update_command_name(UpdateCommand c) { return c == UpdateCommand::Check ? "Check" : "Install"; }

WorkerDeps default_worker_deps() {
  WorkerDeps d;
  d.config = update_config();
  d.installed_runtime = [] { return installed_runtime(); };
  d.launch = [](const std::filesystem::path& p) { return launch_installer(p); };
  return d;
}

void update_worker_task(core::Receiver<UpdateCommand>& commands, const WorkerDeps& deps, const Publish& publish) {
  auto client = HttpClient::create(deps.http);
  if (!client) {
    publish(status::Failed{UpdateError::http(client.error()).message()});
    return;
  }
  // Survives between commands: a failed Check leaves the earlier find in place, while a Check that
  // finds nothing newer clears it.
  std::optional<AvailableUpdate> available;
  while (auto cmd = commands.recv()) {
    if (*cmd == UpdateCommand::Check) {
      publish(status::Checking{});
      auto manifest = fetch_manifest(*client, deps.config.manifest_url, deps.manifest_limit);
      if (!manifest) {
        core::log::warn("verificação de atualização falhou",
                        {{"err", manifest.error().message()}, {"url", core::mask_url_user_info(deps.config.manifest_url)}});
        publish(status::Failed{manifest.error().message()});
        continue;
      }
      available = select_update(*manifest, deps.installed_runtime());
      if (available) {
        core::log::info("atualização disponível",
                        {{"version", available->version}, {"kind", artifact_kind_name(available->kind)}});
        publish(status::Available{*available});
      } else {
        publish(status::UpToDate{deps.clock->now()});
      }
      continue;
    }
    auto fail = [&](const UpdateError& e) {
      core::log::warn("atualização falhou", {{"err", e.message()}, {"command", update_command_name(*cmd)}});
      publish(status::Failed{e.message()});
    };
    // Install never checks by itself; without an earlier successful find it reports a failure and
    // the loop goes on.
    if (!available) {
      fail(UpdateError::no_update());
      continue;
    }
    AvailableUpdate chosen = *available;
    publish(status::Downloading{0, chosen.size});
    auto path = download_artifact(*client, Artifact{chosen.url, chosen.sha256, chosen.size}, deps.config.updates_dir,
                                  [&](std::uint64_t done, std::uint64_t total) { publish(status::Downloading{done, total}); },
                                  deps.download_limit);
    if (!path) {
      fail(path.error());
      continue;
    }
    if (auto launched = deps.launch(*path); !launched) {
      fail(UpdateError::io(launched.error()));
      continue;
    }
    // Published once the installer has started. The find is kept, so another Install would
    // download it again.
    publish(status::Installing{});
  }
}

UpdateWorkerHandle spawn_update_worker(std::function<void()> repaint, WorkerDeps deps) {
  auto [tx, rx] = core::make_channel<UpdateCommand>(4);
  auto cell = std::make_shared<core::LatestCell<UpdateStatus>>(status::Idle{});
  // The callback shares ownership of the cell, because a detached thread can outlive the handle.
  // The status is stored before the repaint request, so the repaint can already read it; repaint
  // runs on the update thread and may be empty.
  Publish publish = [cell, repaint = std::move(repaint)](UpdateStatus s) {
    cell->store(std::move(s));
    if (repaint) repaint();
  };
  UpdateWorkerHandle handle;
  handle.commands = std::move(tx);
  handle.status = cell;
  try {
    // Mutable because the task takes the receiver by non-const reference.
    handle.thread = std::thread([rx = std::move(rx), deps = std::move(deps), publish]() mutable {
      core::set_current_thread_name("update");
      update_worker_task(rx, deps, publish);
    });
  } catch (const std::system_error&) {
    // The receiving end is gone with the lambda; every send now fails.
  }
  return handle;
}

UpdateWorkerHandle::~UpdateWorkerHandle() {
  // Destroying a std::thread that is still joinable ends the process through std::terminate.
  if (thread.joinable()) thread.detach();
}

void UpdateWorkerHandle::close_and_join() {
  // Must come before the join: the worker waits in recv until the queue closes, so the other order
  // would hang. A command already running is finished first.
  commands.reset();
  if (thread.joinable()) thread.join();
}

}  // namespace tavimo::update
