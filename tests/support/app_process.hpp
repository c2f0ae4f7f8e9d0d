#pragma once
// Runs a program of the build with only the given environment (plus the sanitizers' settings and
// GStreamer's registry cache, which a fresh HOME would rebuild for seconds) and returns its exit status
// and standard output; standard error goes to /dev/null.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace tavimo::testing {

inline std::pair<int, std::string> run_program_output(const std::string& program, std::vector<std::string> args,
                                                      std::vector<std::string> env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, {}};
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (const char* cache = std::getenv("XDG_CACHE_HOME")) {
    env.push_back(std::string("XDG_CACHE_HOME=") + cache);
  } else if (const char* home = std::getenv("HOME")) {
    env.push_back(std::string("XDG_CACHE_HOME=") + home + "/.cache");
  }
  // A program under test never reaches the release server: its update check goes to a closed loopback port
  // unless the test names its own.
  if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("TAVIMO_UPDATE_URL="); }))
    env.push_back("TAVIMO_UPDATE_URL=https://127.0.0.1:9/latest.json");
  for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = -1;
  if (rc == 0) waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace tavimo::testing
