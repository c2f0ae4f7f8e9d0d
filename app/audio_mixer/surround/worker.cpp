/*
 * Keeps the virtual device and the application routes as wanted, from one background thread that
 * owns the sound layer, the routing and the state. Commands and idle timeouts both lead to
 * refresh_surround(), which compares the desired routes with the applied ones and the journal, and
 * whose result is published as the latest status. An application's former output is in the journal
 * before its route is made, and leaves it only once no route needs it. Callers queue commands and
 * read the status; the functions at the end share one worker for the process, created on first
 * use.
 */
#include "app/audio_mixer/surround/worker.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "app/audio_mixer/process_identity.hpp"
#include "app/audio_mixer/texts.hpp"
#include "core/log.hpp"

namespace tavimo::audio_mixer {
namespace {

class DiscoveryAppList final : public AppListSource {
public:
  DiscoveryAppList() : discovery_(AudioDiscovery::start()) {}
  AudioAppList snapshot() const override { return discovery_.snapshot(); }

private:
  AudioDiscovery discovery_;
};

// Both must match: a process whose path is still desired is stale once its own id is gone from the
// list.
bool wanted(const SurroundRoutes& desired, const std::string& path, std::uint32_t pid) {
  auto it = desired.find(path);
  return it != desired.end() && std::find(it->second.begin(), it->second.end(), pid) != it->second.end();
}

bool held(const std::map<std::uint32_t, std::string>& applied, const std::string& path) {
  return std::any_of(applied.begin(), applied.end(), [&](const auto& a) { return a.second == path; });
}

// A missing entry and an empty one both mean the default sink, which the routing takes as nullopt.
std::optional<std::string> back_to(const RoutesJournal& journal, const std::string& path) {
  auto it = journal.find(path);
  if (it == journal.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// Takes back routes no longer desired. A failed undo stays in `applied` with its journal entry, so
// the next refresh tries again.
void undo_stale_routes(SurroundState& s, SurroundEnv& env) {
  // Collected first because the loop below erases from `applied`, which must not happen while
  // walking it.
  std::vector<std::pair<std::uint32_t, std::string>> stale;
  for (const auto& [pid, path] : s.applied)
    if (!wanted(s.desired, path, pid)) stale.emplace_back(pid, path);
  std::set<std::string> restored;
  for (const auto& [pid, path] : stale) {
    auto now_path = env.process_path(pid);
    if (!now_path || *now_path != path) {
      s.applied.erase(pid);  // ended, or the id names another program now
      continue;
    }
    if (env.routing.set_app_endpoint(pid, back_to(s.journal, path))) {
      s.applied.erase(pid);
      restored.insert(path);
    }
  }
  // Entries go only after all stale processes were handled, since several of one path need the
  // same former output. If a path had processes 10 and 11 and only 11 is still desired, 10 is sent
  // back and the entry stays for 11.
  for (const auto& path : restored)
    if (!s.desired.contains(path) && !held(s.applied, path)) s.journal.erase(path);
}

// Handles journal entries with neither a wish nor an applied route, such as those loaded from an
// earlier run or left by a process that ended while routed.
void restore_orphan_entries(SurroundState& s, SurroundEnv& env) {
  std::vector<std::string> orphans;
  for (const auto& [path, endpoint] : s.journal)
    if (!s.desired.contains(path) && !held(s.applied, path)) orphans.push_back(path);
  // Application discovery runs only while there is an entry to restore.
  if (orphans.empty()) {
    s.discovery.reset();
    return;
  }
  if (!s.discovery) s.discovery = env.start_discovery();
  const AudioAppList list = s.discovery ? s.discovery->snapshot() : AudioAppList{};
  for (const auto& path : orphans) {
    std::vector<std::uint32_t> pids;
    for (const auto& app : list.apps)
      if (app.path == path) pids.insert(pids.end(), app.session_pids.begin(), app.session_pids.end());
    // This process is added by its id, whether or not the list shows it.
    if (env.own_path && *env.own_path == path) pids.push_back(env.own_pid);
    // The application has no known process now; its entry waits for a later refresh.
    if (pids.empty()) continue;
    bool all = true;
    for (auto pid : pids)
      if (!env.routing.set_app_endpoint(pid, back_to(s.journal, path))) {
        all = false;
        break;
      }
    // One refusal keeps the entry, and the next refresh goes through all the processes again.
    if (all) s.journal.erase(path);
  }
}

void apply_desired_routes(SurroundState& s, SurroundEnv& env, const VirtualDevice& device) {
  const std::string& target = device.id;
  const SurroundRoutes desired = s.desired;
  for (const auto& [path, pids] : desired) {
    if (env.own_path && *env.own_path == path) continue;  // never routes itself
    for (auto pid : pids) {
      if (s.applied.contains(pid)) continue;
      // One entry serves all processes of a path. If process 20 is found on "hdmi" and 21 is
      // routed next, both go back to "hdmi" later. An entry from an earlier run is kept too, since
      // reading the output now could give the virtual sink.
      if (!s.journal.contains(path)) {
        auto endpoint = env.routing.get_app_endpoint(pid);
        if (!endpoint) {
          // Undoing a "" would send the application to the default rather than back to its own output.
          s.route_errors[path] = fmt::format(fmt::runtime(texts::kRouteRefused), endpoint.error());
          continue;
        }
        // Already on the virtual sink, its former output cannot be read any more, so the default
        // is recorded.
        s.journal[path] = *endpoint == target ? std::string() : *endpoint;
        if (s.journal_path) {
          if (auto saved = save_routes_journal(env.fs, s.journal, *s.journal_path); !saved) {
            // Without its entry on disk the route is not made. The break leaves out the path's
            // other processes too, while a failed endpoint query above skips just one.
            s.journal.erase(path);
            s.route_errors[path] = saved.error();
            break;
          }
        }
        // Marks the entry as written, so the end of the refresh does not save the same journal
        // again.
        s.saved_journal = s.journal;
      }
      if (auto r = env.routing.set_app_endpoint(pid, target)) {
        s.applied[pid] = path;
        s.route_errors.erase(path);
      } else {
        s.route_errors[path] = fmt::format(fmt::runtime(texts::kRouteRefused), r.error());
      }
    }
  }
}

}  // namespace

std::unique_ptr<AppListSource> start_app_discovery() { return std::make_unique<DiscoveryAppList>(); }

// One full pass, run on the worker's thread. The device comes first because routes need its id;
// old routes are undone before new ones are made, and a path freed by the undo can be restored in
// the same pass.
SurroundStatus refresh_surround(SurroundState& s, SurroundEnv& env) {
  DeviceStepResult device = device_step(
      s.device, {env.layer, env.clock, env.sleep, !s.desired.empty(), env.marker});
  if (!s.journal.empty() || !s.desired.empty()) {
    if (auto facility = env.routing.available(); !facility) {
      // The empty key holds the failure of routing as a whole; other keys are application paths.
      s.route_errors[""] = fmt::format(fmt::runtime(texts::kRoutingUnavailable), facility.error());
    } else {
      s.route_errors.erase("");
      undo_stale_routes(s, env);
      restore_orphan_entries(s, env);
      if (device.device) apply_desired_routes(s, env, *device.device);
      env.routing.follow();  // routed processes keep their streams on the device, new ones and reloads included
    }
  }
  // Drops errors of paths nobody wants now but keeps the general one under "".
  std::erase_if(s.route_errors, [&](const auto& e) { return !e.first.empty() && !s.desired.contains(e.first); });
  // Written only when changed. After a failed write saved_journal stays behind, so the next
  // refresh tries again.
  if (s.journal != s.saved_journal) {
    if (!s.journal_path) {
      s.saved_journal = s.journal;
    } else if (auto saved = save_routes_journal(env.fs, s.journal, *s.journal_path)) {
      s.saved_journal = s.journal;
    } else {
      core::log::warn(texts::kJournalNotWritten, {{"error", saved.error()}});
    }
  }
  SurroundStatus out;
  // Must come before the move below, which takes the device's id away.
  if (device.device) out.device_pids = env.routing.pids_on(device.device->id);
  out.device = std::move(device.device);
  out.device_name = std::move(device.device_name);
  out.message = std::move(device.message);
  out.route_errors = s.route_errors;
  out.driver_package_found = device.driver_package_found;
  out.reported = true;
  return out;
}

namespace {

// The thread's body, with everything it needs moved in. The layer is created inside operator(), so
// its connection is used by this thread alone.
struct WorkerRun {
  SurroundWorkerSetup setup;
  core::Receiver<SurroundCommand> commands;
  std::shared_ptr<core::LatestCell<SurroundStatus>> status;

  void operator()() {
    std::unique_ptr<SurroundLayer> layer = setup.layer ? setup.layer() : pulse_surround_layer();
    std::unique_ptr<AppRouting> routing = layer_app_routing(*layer);
    settings::FileSystem& fs = setup.fs ? *setup.fs : settings::real_file_system();
    // Settings given in the setup replace the real clock, sleep, process lookup and discovery;
    // those left empty get the real ones. own_path starts empty and is filled in below.
    SurroundEnv env{*layer,
                    *routing,
                    fs,
                    setup.clock ? *setup.clock : core::system_clock(),
                    setup.sleep ? setup.sleep : Sleeper(sleep_for_real),
                    setup.process_path,
                    {},
                    setup.own_pid ? setup.own_pid : static_cast<std::uint32_t>(::getpid()),
                    setup.start_discovery ? setup.start_discovery : start_app_discovery,
                    setup.marker ? *setup.marker : surround_marker_path()};
    if (!env.process_path)
      env.process_path = [](std::uint32_t pid) -> std::optional<std::string> {
        auto p = ProcessIdentity::read(pid, 0);
        if (!p) return std::nullopt;
        return p->image_path;
      };
    if (setup.own_path) env.own_path = *setup.own_path;
    else if (const auto& own = own_process_identity()) env.own_path = own->image_path;

    SurroundState state;
    state.journal_path = setup.journal_path;
    // Loaded before the first refresh. Nothing is desired yet, so routes left by an earlier run
    // are taken back right away where their applications can be found.
    if (state.journal_path) state.journal = load_routes_journal(fs, *state.journal_path);
    // Equal at the start, so an unchanged journal is not written back.
    state.saved_journal = state.journal;
    status->store(refresh_surround(state, env));
    for (;;) {
      // A timeout is no end: it falls through to a refresh without a command, which is how new
      // streams get moved while nobody asks. Only a closed channel leaves the loop.
      auto command = commands.recv_for(setup.idle);
      if (!command && command.error() == core::RecvError::Closed) break;
      std::optional<core::Sender<int>> reply;
      if (command) {
        if (auto* routes = std::get_if<SurroundRoutes>(&*command)) {
          state.desired = std::move(*routes);
        } else if (auto* stop = std::get_if<SurroundStop>(&*command)) {
          // Nothing desired makes the refresh below undo the routes. The thread itself goes on and
          // takes later commands.
          state.desired.clear();
          reply = std::move(stop->reply);
        } else {
          state.device.format_requested = true;
        }
      }
      status->store(refresh_surround(state, env));
      // Answered after the refresh, so whoever waits in stop() knows the undo has been tried.
      if (reply) {
        (void)reply->try_send(0);
        reply->reset();
      }
    }
    state.discovery.reset();
    // The routing refers to the layer, so it has to go first.
    routing.reset();
    layer.reset();
    status->close();
  }
};

}  // namespace

SurroundWorker::SurroundWorker(SurroundWorkerSetup setup) {
  auto [sender, receiver] = core::make_channel<SurroundCommand>(std::numeric_limits<std::size_t>::max());
  commands_ = std::move(sender);
  // A thread that cannot start becomes a published status with its message, so readers see the
  // failure and no exception leaves the constructor.
  try {
    thread_ = std::thread(WorkerRun{std::move(setup), std::move(receiver), status_});
  } catch (const std::system_error& e) {
    SurroundStatus failed;
    failed.message = fmt::format(fmt::runtime(texts::kSurroundQueryFailed), e.code().message());
    failed.reported = true;
    status_->store(std::move(failed));
    commands_.reset();
  }
}

SurroundWorker::~SurroundWorker() {
  // Dropping the sender closes the channel, which ends the loop. Joining first would wait for
  // good, since idle timeouts only cause more refreshes.
  commands_.reset();
  if (thread_.joinable()) thread_.join();
}

// The set replaces the former one as a whole; a path left out is undone.
void SurroundWorker::send_routes(SurroundRoutes routes) { (void)commands_.try_send(SurroundCommand{std::move(routes)}); }

void SurroundWorker::refresh() { (void)commands_.try_send(SurroundCommand{SurroundRefresh{}}); }

// Waits for the undo at most `limit`. When time runs out the worker still finishes it, and its
// late answer is ignored.
void SurroundWorker::stop(std::chrono::milliseconds limit) {
  auto [reply, answer] = core::make_channel<int>(1);
  if (!commands_.try_send(SurroundCommand{SurroundStop{std::move(reply)}})) return;
  (void)answer.recv_for(limit);
}

namespace {

// Guards the two variables below.
std::mutex worker_mutex;
std::optional<std::filesystem::path> journal_location;
SurroundWorker* process_worker = nullptr;  // never destroyed: the thread lives until the process ends

}  // namespace

// Read only when a worker is created, so it has to be set before the first call of
// surround_worker().
void set_routes_journal_location(std::optional<std::filesystem::path> path) {
  std::lock_guard l(worker_mutex);
  journal_location = std::move(path);
}

// Creates the worker when there is none or the last one has no thread. The reference stays good
// after the lock is released because workers are kept, failed ones included.
SurroundWorker& surround_worker() {
  std::lock_guard l(worker_mutex);
  if (!process_worker || !process_worker->started()) {
    SurroundWorkerSetup setup;
    setup.journal_path = journal_location;
    auto* fresh = new SurroundWorker(std::move(setup));
    if (process_worker) {
      // A worker without a thread holds nothing; the failed one is kept for readers that may hold it.
      static std::vector<std::unique_ptr<SurroundWorker>> failed;
      failed.emplace_back(process_worker);
    }
    process_worker = fresh;
  }
  return *process_worker;
}

void start_surround_worker() { (void)surround_worker(); }

// Like the other calls through surround_worker(), this starts the worker if needed.
SurroundStatus surround_status() { return surround_worker().status(); }

void request_surround_refresh() { surround_worker().refresh(); }

// Does not create a worker just to stop it. The pointer is copied under the lock and the wait
// happens outside, so other callers are not held up for `limit`.
void stop_surround_worker(std::chrono::milliseconds limit) {
  SurroundWorker* worker = nullptr;
  {
    std::lock_guard l(worker_mutex);
    worker = process_worker;
  }
  if (worker && worker->started()) worker->stop(limit);
}

void send_surround_worker_routes(const SurroundRoutes& routes) { surround_worker().send_routes(routes); }

namespace {

// Lets the settings side stop the shared worker through its own interface. It owns nothing, so
// destroying the handle leaves the worker running.
class SurroundExitHandle final : public settings::SurroundWorker {
public:
  void stop(std::chrono::milliseconds timeout) override { stop_surround_worker(timeout); }
};

}  // namespace

std::unique_ptr<settings::SurroundWorker> surround_exit_handle() { return std::make_unique<SurroundExitHandle>(); }

}  // namespace tavimo::audio_mixer
