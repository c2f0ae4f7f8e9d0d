#pragma once
// Outside programs started from an argument vector (never a shell): detached ones, not waited for, and
// short runs whose output is read within a time limit.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tavimo::platform {

struct SpawnRequest {
  // The file to execute; empty looks argv[0] up in PATH.
  std::filesystem::path program;
  // The child's whole argument vector, argv[0] included.
  std::vector<std::string> argv;
  // Empty keeps this process's working folder.
  std::filesystem::path working_folder;
};

struct RunLimits {
  std::chrono::milliseconds time{2000};
  std::size_t max_output = 4096;
};

// Starts argv[0] (looked up in PATH) with the other entries as its arguments and returns at once; the
// child's output goes to /dev/null and it is reaped by GLib. The error text when it cannot start.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);
std::expected<void, std::string> spawn_detached(const SpawnRequest& request);

// Starts `program` with `args` through posix_spawn in a session of its own (setsid), with every descriptor
// above 2 closed and this process's standard streams, and does not wait for it; the child's pid (the caller
// may wait for it), or the system's reason.
std::expected<int, std::string> spawn_in_session(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args = {});

// Runs the request in a process group of its own with standard input from /dev/null and standard error
// to /dev/null, and reads its standard output until it closes, `max_output` bytes have come or the time
// is up; then the group is killed and the child waited for. The output read (at most `max_output` bytes),
// or an error text when it could not start or the time ran out. The exit status is not looked at.
std::expected<std::string, std::string> run_bounded(const SpawnRequest& request, const RunLimits& limits);

// The two kinds of start behind one interface, so callers can be tested without starting anything.
class Spawner {
public:
  virtual ~Spawner() = default;
  virtual std::expected<void, std::string> start_detached(const SpawnRequest& request) = 0;
  virtual std::expected<std::string, std::string> run_bounded(const SpawnRequest& request, const RunLimits& limits) = 0;
};

// The real one, over the functions above.
Spawner& system_spawner();

}  // namespace tavimo::platform
