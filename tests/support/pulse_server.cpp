/*
 * Runs a PulseAudio server and its clients as child processes, all launched through one spawn
 * helper. Starting the server also sets PULSE_SERVER in this process, then repeats `pactl info`
 * until it succeeds, so a returned object is ready for clients. Player pids are remembered, which
 * lets the destructor end leftover players before the server and then put the environment back.
 * The environment is shared by the whole process, so two overlapping servers must be destroyed in
 * reverse order of creation.
 */
#include "tests/support/pulse_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "tests/support/component.hpp"

extern char** environ;

namespace tavimo::testing {
namespace {

struct Spawned {
  pid_t pid = 0;
  int out = -1;  // read end of the child's standard output, when captured
};

// Gives pid 0 when the pipe or the spawn fails. With `capture`, the caller owns `out` and must
// close it, then reap the pid.
Spawned spawn_child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, bool capture,
                    const std::string& log_path = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& e : extra_env) {
    // The key keeps its '=', so "HOME=/tmp/x" replaces HOME but leaves a variable such as HOMEPAGE
    // alone.
    std::string key = e.substr(0, e.find('=') + 1);
    std::erase_if(env_text, [&](const std::string& x) { return x.starts_with(key); });
    env_text.push_back(e);
  }
  // Built once env_text is complete, because growing that vector could move the strings these
  // pointers refer to.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the child; the dup2 onto descriptor 1 clears the
  // flag for that copy.
  if (capture && pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture) posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (log_path.empty()) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  else posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child must hold the last write end, or the reader would never see end of file.
  if (capture) close(fds[1]);
  if (rc != 0) {
    if (capture) close(fds[0]);
    return {};
  }
  return {pid, capture ? fds[0] : -1};
}

void terminate_child(pid_t pid) {
  // kill treats 0 and negative pids as process groups or as everything it may signal, so those
  // must not reach it.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool have_pulse_programs() { return have_program("pulseaudio") && have_program("pactl"); }

std::unique_ptr<PulseServer> PulseServer::start(const std::vector<std::string>& extra_modules) {
  if (!have_pulse_programs()) return nullptr;
  std::unique_ptr<PulseServer> server(new PulseServer());
  const std::string folder = server->dir_.path().string();
  const std::string socket = folder + "/native";
  std::vector<std::string> args{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                                "-L", "module-null-sink sink_name=main rate=48000"};
  for (const auto& m : extra_modules) {
    args.push_back("-L");
    args.push_back(m);
  }
  Spawned s = spawn_child(args, {"HOME=" + folder, "XDG_RUNTIME_DIR=" + folder}, false, folder + "/server.log");
  if (s.pid <= 0) return nullptr;
  server->pid_ = s.pid;
  server->address_ = "unix:" + socket;
  if (const char* previous = std::getenv("PULSE_SERVER")) server->previous_server_ = previous;
  setenv("PULSE_SERVER", server->address_.c_str(), 1);
  // 200 tries with 50 ms pauses give about 10 s, plus the time the pactl runs take.
  for (int i = 0; i < 200; ++i) {
    if (server->pactl({"info"})) return server;
    int status = 0;
    if (waitpid(server->pid_, &status, WNOHANG) == server->pid_) {
      // Already reaped here, so the destructor must not signal a pid the system may reuse.
      server->pid_ = -1;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
  }
  return nullptr;
}

PulseServer::~PulseServer() {
  for (pid_t p : players_) terminate_child(p);
  terminate_child(pid_);
  if (previous_server_) setenv("PULSE_SERVER", previous_server_->c_str(), 1);
  else unsetenv("PULSE_SERVER");
}

pid_t PulseServer::start_player(const std::vector<std::string>& args) {
  Spawned s = spawn_child(args, {"PULSE_SERVER=" + address_}, false);
  if (s.pid > 0) players_.push_back(s.pid);
  return s.pid;
}

void PulseServer::stop_player(pid_t pid) {
  auto it = std::find(players_.begin(), players_.end(), pid);
  if (it == players_.end()) return;
  // Forgotten before stopping, so the destructor does not signal it a second time.
  players_.erase(it);
  terminate_child(pid);
}

std::optional<std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> full{"pactl"};
  full.insert(full.end(), args.begin(), args.end());
  Spawned s = spawn_child(full, {"PULSE_SERVER=" + address_}, true);
  if (s.pid <= 0) return std::nullopt;
  std::string text;
  char buf[4096];
  // Drains the pipe before waiting: a child blocked on a full pipe would never exit. An
  // interrupted read is retried without appending.
  for (ssize_t n; (n = read(s.out, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
  close(s.out);
  int status = 0;
  while (waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace tavimo::testing
