#pragma once
// A private PulseAudio server for one test: its own runtime folder and home, a native socket there with
// anonymous access and a 48 kHz null sink "main". PULSE_SERVER points at it while the object lives;
// players started through it are child processes stopped by their pids, then the server is stopped.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace tavimo::testing {

class PulseServer {
public:
  // None when pulseaudio is missing or `pactl info` does not answer within 10 s. `extra_modules` are
  // further "-L" module lines.
  static std::unique_ptr<PulseServer> start(const std::vector<std::string>& extra_modules = {});
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::string& address() const { return address_; }  // "unix:<socket>"
  pid_t pid() const { return pid_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // A child process (argument vector, output discarded) that plays on this server; 0 when it cannot start.
  pid_t start_player(const std::vector<std::string>& args);
  // SIGTERM and wait; forgets the pid.
  void stop_player(pid_t pid);
  // pactl's standard output, or none when it fails.
  std::optional<std::string> pactl(const std::vector<std::string>& args) const;

private:
  PulseServer() = default;
  ::tavimo::test::TempDir dir_;
  std::string address_;
  std::optional<std::string> previous_server_;
  pid_t pid_ = -1;
  std::vector<pid_t> players_;
};

// pulseaudio and pactl are on PATH.
bool have_pulse_programs();

}  // namespace tavimo::testing
