/*
 * Runs helper programs as child processes, passing their output on line by line, and starts an
 * Xvfb display server. A child's stdout and stderr share one pipe, which a reader thread drains
 * until end of file. Exit status is collected once and cached, and stop works through poll, a
 * polite signal, a forced kill and finally joining the reader. For Xvfb a separate pipe carries
 * the display number back, and the start waits for it.
 */
#include "testing/demo/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tavimo::demo {
namespace {

// The result points into `texts`, so those strings must stay alive and unchanged while it is used.
// The closing null marks the end of the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::optional<int> exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention: a child killed by SIGKILL (9) yields 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

// Spawns `program` with `args` (args[0] is the name it sees); `extra` maps (parent fd, child fd).
std::expected<pid_t, std::string> spawn(const std::filesystem::path& program, std::vector<std::string> args,
                                        Environment env, int output, std::optional<std::pair<int, int>> extra) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // A negative `output` discards both streams. The duplicates made by dup2 lack close-on-exec, so
  // they survive into the program while the original descriptor does not.
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, output, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (extra) posix_spawn_file_actions_adddup2(&actions, extra->first, extra->second);
  auto argv = pointers(args);
  auto envp = pointers(env);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(program.string() + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

Environment environment_with(const std::vector<std::string>& overrides) {
  Environment out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Names are compared up to the equals sign, so an override of PATH does not displace PATHEXT.
    // Replaced entries are left out here and the overrides appended below, which avoids two values
    // for one name.
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& o : overrides)
      if (o.substr(0, o.find('=')) == name) replaced = true;
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  // A name containing a slash is used as a path and not looked up in PATH.
  if (name.find('/') != std::string_view::npos) {
    if (access(std::string(name).c_str(), X_OK) == 0) return std::filesystem::path(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const auto dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    // Directories can pass the X_OK test as well, hence the check for a regular file; `ec` keeps a
    // failed lookup from throwing.
    if (std::filesystem::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::start(const std::filesystem::path& program,
                                                                              const std::vector<std::string>& args,
                                                                              const Environment& env, LineSink on_line) {
  int fds[2] = {-1, -1};
  // Close-on-exec keeps other children from inheriting the write end, which would hold back end of
  // file for the reader.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  auto pid = spawn(program, args, env, fds[1], std::nullopt);
  // The parent's copy has to go too, or the reader would never see end of file.
  close(fds[1]);
  if (!pid) {
    close(fds[0]);
    return std::unexpected(pid.error());
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess(*pid, fds[0]));
  // The thread holds a plain pointer to the child; that works because the destructor joins it
  // through stop.
  child->reader_ = std::thread([c = child.get(), sink = std::move(on_line)] { c->read_output(sink); });
  return child;
}

// Runs on the reader thread, so the sink is called there. A line may span reads: "ab\ncd" followed
// by "e\n" gives "ab" and then "cde".
void ChildProcess::read_output(LineSink sink) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(output_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      if (sink) sink(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  // Delivers a last line that ended without a newline.
  if (!pending.empty() && sink) sink(pending);
  close(output_);
}

std::optional<int> ChildProcess::poll() {
  // Once waitpid has collected the child, its pid may be reused, so the cached status is returned
  // and no second wait is made.
  if (status_) return status_;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) status_ = exit_code(status).value_or(1);
  return status_;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (!poll()) {
    kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + grace;
    while (!poll() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!poll()) {
      // SIGKILL cannot be caught or ignored, so the blocking wait that follows has no time limit;
      // it is repeated only when a signal interrupts it.
      kill(pid_, SIGKILL);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = exit_code(status).value_or(1);
    }
  }
  // Joining after the exit lets the reader deliver what is still in the pipe. It ends once all
  // copies of the write end are closed.
  if (reader_.joinable()) reader_.join();
  return *status_;
}

ChildProcess::~ChildProcess() { stop(); }

std::expected<XServer, std::string> start_xvfb(const std::filesystem::path& program, const Environment& env,
                                               const std::string& screen) {
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  // The write end becomes the server's fd 3 (dup2 leaves it open across exec).
  auto pid = spawn(program, {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, env,
                   -1, std::pair{fds[1], 3});
  close(fds[1]);
  if (!pid) {
    close(fds[0]);
    return std::unexpected(pid.error());
  }
  // Xvfb's own output is discarded, so the reader gets /dev/null, meets end of file at once and
  // closes it.
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  XServer server{std::unique_ptr<ChildProcess>(new ChildProcess(*pid, devnull)), ""};
  server.process->reader_ = std::thread([c = server.process.get()] { c->read_output({}); });

  // The server writes its display number and a newline once it takes connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The number may arrive in pieces; only the newline shows that it is complete.
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which ends the loop after
    // 10 seconds.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[16];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  // Returning here destroys `server`, and with it the ChildProcess, whose destructor stops Xvfb.
  if (number.empty() || number.back() != '\n') return std::unexpected(std::string("Xvfb did not start"));
  // "99\n" becomes the display name ":99".
  number.pop_back();
  server.display = ":" + number;
  return server;
}

}  // namespace tavimo::demo
