/*
 * Starts programs in three ways. The detached and bounded starts go through GLib with an argument
 * list built by SpawnArgs; spawn_in_session uses posix_spawn directly and leaves the child for the
 * caller to wait for. A bounded run reads the child's output from a pipe in a poll loop against
 * one deadline, and every way out of that loop closes the pipe, kills the process group and reaps
 * the child. SystemSpawner only forwards to the free functions.
 */
#include "platform/spawn.hpp"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/clock.hpp"

extern char** environ;

namespace tavimo::platform {
namespace {

// GLib's argument list: the file first when one is named (G_SPAWN_FILE_AND_ARGV_ZERO), then argv.
struct SpawnArgs {
  // Points into the request's strings without copying them, so the request must outlive this
  // object unchanged.
  std::vector<gchar*> list;
  GSpawnFlags flags;
  const gchar* folder;

  explicit SpawnArgs(const SpawnRequest& request) {
    int f = 0;
    if (request.program.empty()) {
      f |= G_SPAWN_SEARCH_PATH;
    } else {
      // GLib executes the first entry and passes the rest as argv: program /bin/ls with argv {ls,
      // -l} gives the list {/bin/ls, ls, -l, null}.
      f |= G_SPAWN_FILE_AND_ARGV_ZERO;
      list.push_back(const_cast<gchar*>(request.program.c_str()));
    }
    for (const auto& a : request.argv) list.push_back(const_cast<gchar*>(a.c_str()));
    list.push_back(nullptr);
    flags = static_cast<GSpawnFlags>(f);
    folder = request.working_folder.empty() ? nullptr : request.working_folder.c_str();
  }
};

std::string take_error(GError* error, std::string_view fallback) {
  std::string text = error ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return text;
}

// Runs in the child between fork and exec: only async-signal-safe calls.
void own_process_group(gpointer) { ::setpgid(0, 0); }

void kill_and_wait(GPid pid) {
  // The negative pid reaches the whole group, so helpers the child started in it die too; if there
  // is no such group, the child alone is killed. The child is not reaped yet, so its pid cannot
  // have been reused.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_spawn_close_pid(pid);
}

class SystemSpawner final : public Spawner {
public:
  std::expected<void, std::string> start_detached(const SpawnRequest& request) override {
    return spawn_detached(request);
  }
  std::expected<std::string, std::string> run_bounded(const SpawnRequest& request, const RunLimits& limits) override {
    // The qualifier is needed: a bare run_bounded would find this member and call itself without
    // end.
    return platform::run_bounded(request, limits);
  }
};

}  // namespace

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  return spawn_detached(SpawnRequest{{}, argv, {}});
}

std::expected<void, std::string> spawn_detached(const SpawnRequest& request) {
  if (request.argv.empty()) return std::unexpected(std::string("nothing to start"));
  SpawnArgs args(request);
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib forks through an intermediate child it waits for, so the
  // program ends up a child of init and never stays a zombie of ours.
  auto flags = static_cast<GSpawnFlags>(args.flags | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  if (!g_spawn_async(args.folder, args.list.data(), nullptr, flags, nullptr, nullptr, nullptr, &error)) {
    return std::unexpected(take_error(error, "g_spawn_async failed"));
  }
  return {};
}

std::expected<int, std::string> spawn_in_session(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) {
  std::string path = program.string();
  // posix_spawn takes pointers to writable text, so the arguments are copied and the copies live
  // until it returns.
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  return static_cast<int>(pid);
}

std::expected<std::string, std::string> run_bounded(const SpawnRequest& request, const RunLimits& limits) {
  if (request.argv.empty()) return std::unexpected(std::string("nothing to start"));
  SpawnArgs args(request);
  // G_SPAWN_DO_NOT_REAP_CHILD keeps the program our direct child, which waitpid in kill_and_wait
  // needs. G_SPAWN_CLOEXEC_PIPES keeps the pipe out of programs started meanwhile by other
  // threads, which could hold it open and delay its end.
  auto flags = static_cast<GSpawnFlags>(args.flags | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL |
                                        G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_CLOEXEC_PIPES);
  GPid pid = 0;
  int out_fd = -1;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(args.folder, args.list.data(), nullptr, flags, own_process_group, nullptr, &pid,
                                nullptr, &out_fd, nullptr, &error)) {
    return std::unexpected(take_error(error, "g_spawn_async_with_pipes failed"));
  }

  const core::Clock& clock = core::system_clock();
  const core::Instant deadline = clock.now() + limits.time;
  std::string output;
  std::optional<std::string> failure;
  char buffer[1024];
  while (true) {
    // Reaching the limit is a success with the output cut there, and it is checked before the
    // time.
    if (output.size() >= limits.max_output) break;
    // Rounded up: 0.4 ms left polls for 1 ms, where rounding down would give 0 and report a
    // timeout too early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now());
    if (left.count() <= 0) {
      failure = fmt::format("{} did not finish within {} ms", request.argv.front(), limits.time.count());
      break;
    }
    pollfd p{out_fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = fmt::format("poll: {}", std::strerror(errno));
      break;
    }
    if (ready == 0) continue;
    // With 4000 of 4096 bytes read, at most 96 more are asked for, so the output never exceeds
    // max_output.
    std::size_t want = std::min(sizeof buffer, limits.max_output - output.size());
    ssize_t n = ::read(out_fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failure = fmt::format("read: {}", std::strerror(errno));
      break;
    }
    // The pipe's write ends are all closed, though the child itself may still be running; it is
    // killed below all the same.
    if (n == 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out_fd);
  kill_and_wait(pid);
  if (failure) return std::unexpected(std::move(*failure));
  return output;
}

Spawner& system_spawner() {
  static SystemSpawner spawner;
  return spawner;
}

}  // namespace tavimo::platform
