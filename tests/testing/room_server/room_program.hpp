/*
 * Starts a server program as a child process and, still in the constructor, reads the first line
 * it prints, so a test can connect as soon as the object exists. Failure throws nothing: port()
 * stays 0 and first_line() keeps whatever arrived. The destructor closes the pipe and ends the
 * child.
 */
#pragma once
// The program tavimo-room-server started by a test on 127.0.0.1:0: the port it printed first, and the
// process ended by its pid with the object.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tavimo::room_server::testing {

class RoomProgram {
public:
  // Runs `program --listen 127.0.0.1:0` with `args` after it; port() is 0 when no address came.
  RoomProgram(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), {program, "--listen", "127.0.0.1:0"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execv(argv[0], argv.data());
      // _exit skips the exit handlers and buffered output copied from the test process.
      _exit(127);
    }
    // With the parent's write end closed, a child that dies early gives end of file instead of a
    // wait for the full 20 s.
    close(out[1]);
    output_ = out[0];
    if (pid_ > 0) read_first_line();
  }
  ~RoomProgram() {
    if (output_ >= 0) close(output_);
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Up to 5 s to leave on SIGTERM before SIGKILL; waitpid also reaps the child.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  RoomProgram(const RoomProgram&) = delete;
  RoomProgram& operator=(const RoomProgram&) = delete;

  const std::string& first_line() const { return line_; }
  std::uint16_t port() const { return port_; }

private:
  void read_first_line() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char c = 0;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (read(output_, &c, 1) != 1 || c == '\n') break;
      line_ += c;
    }
    // "ws://127.0.0.1:<port>"
    constexpr std::string_view prefix = "ws://127.0.0.1:";
    if (!line_.starts_with(prefix)) return;
    const char* begin = line_.data() + prefix.size();
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(begin, line_.data() + line_.size(), port);
    // Digits must fill the rest of the line: "8080x" leaves the port at 0.
    if (ec == std::errc{} && end == line_.data() + line_.size()) port_ = port;
  }

  pid_t pid_ = -1;
  int output_ = -1;
  std::string line_;
  std::uint16_t port_ = 0;
};

}  // namespace tavimo::room_server::testing
