#pragma once
// The demo's outside processes: each started from an argument vector and an explicit environment (never
// through a shell), its output read line by line on a thread of its own, and ended by its pid.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavimo::demo {

using Environment = std::vector<std::string>;  // "NAME=value" entries

// The environment of this process with `overrides` ("NAME=value") put in place of same-named entries.
Environment environment_with(const std::vector<std::string>& overrides);

// The executable `name` resolves to on PATH (or `name` itself when it holds a "/"); none when missing.
std::optional<std::filesystem::path> find_program(std::string_view name);

class ChildProcess {
public:
  using LineSink = std::function<void(std::string_view line)>;

  // Output (standard output and error together) goes to `on_line`; without one it is discarded.
  static std::expected<std::unique_ptr<ChildProcess>, std::string> start(const std::filesystem::path& program,
                                                                         const std::vector<std::string>& args,
                                                                         const Environment& env, LineSink on_line);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the process ended (128 + signal when a signal ended it); none while it runs.
  std::optional<int> poll();
  // SIGTERM, then SIGKILL when it has not ended within `grace`; reaps it and drains its output.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

private:
  friend std::expected<struct XServer, std::string> start_xvfb(const std::filesystem::path&, const Environment&,
                                                               const std::string&);
  ChildProcess(pid_t pid, int output) : pid_(pid), output_(output) {}
  void read_output(LineSink sink);
  pid_t pid_;
  int output_;
  std::optional<int> status_;
  std::thread reader_;
};

// A private X server: Xvfb at `program` writes its display number on a pipe (-displayfd). Ended by pid.
struct XServer {
  std::unique_ptr<ChildProcess> process;
  std::string display;  // ":N"
};
std::expected<XServer, std::string> start_xvfb(const std::filesystem::path& program, const Environment& env,
                                               const std::string& screen = "1280x720x24");

}  // namespace tavimo::demo
