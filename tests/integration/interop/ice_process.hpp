/*
 * Lets a test talk to another program by lines or as one whole text. Bytes from the child go
 * through pump into a single buffer, from which both the line readers and read_all take, so the
 * two ways can be mixed without losing data. A child that reads its input to the end needs
 * close_stdin before read_all or wait. The destructor terminates and reaps a child nobody waited
 * for.
 */
#pragma once
// A child process with pipes to its stdin and stdout, started from an argument vector (no shell).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavimo::testing {

class ChildProcess {
public:
  explicit ChildProcess(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The originals are closed once copied to 0 and 1. If the child kept in[1], it would hold
      // its own stdin open and never see end of file.
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
      // from the parent, and wait then returns 127. started is true even so, as it only tells that
      // the fork worked.
      _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, reading stdout_ could never reach end of file.
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    // pump reads until nothing is left, which would block on an ordinary pipe.
    fcntl(stdout_, F_SETFL, O_NONBLOCK);
  }
  ~ChildProcess() {
    close_stdin();
    if (stdout_ >= 0) close(stdout_);
    // Once wait has reaped the child its pid may belong to another process, so it must not be
    // signalled.
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  int stdout_fd() const { return stdout_; }

  void write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      auto n = ::write(stdin_, text.data() + done, text.size() - done);
      // A pipe may take only part of the text, so the loop goes on from done; an error drops the
      // rest silently.
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void close_stdin() {
    if (stdin_ >= 0) close(stdin_);
    // Makes a second call, such as the destructor's, do nothing.
    stdin_ = -1;
  }

  // Reads what is available without waiting; false at end of file.
  bool pump() {
    char buf[4096];
    while (true) {
      auto n = read(stdout_, buf, sizeof buf);
      if (n > 0) {
        buffer_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      return n < 0;  // EAGAIN: still open
    }
  }
  // The next whole line, if one has arrived.
  std::optional<std::string> next_line() {
    auto nl = buffer_.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    auto line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    return line;
  }
  // Waits up to `timeout` for a line.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto line = next_line()) return line;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
      // At end of file a whole line may still be buffered, so the loop goes round once more for
      // it. A last line without a newline is not returned.
      if (!pump() && buffer_.find('\n') == std::string::npos) return std::nullopt;
    }
  }
  // Everything until end of file (or the timeout).
  std::string read_all(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{stdout_, POLLIN, 0};
      // Waits in steps of at most 100 ms so that the time limit is checked again.
      poll(&p, 1, 100);
      if (!pump()) break;
    }
    auto all = std::move(buffer_);
    buffer_.clear();
    return all;
  }
  int wait() {
    if (exit_code_) return *exit_code_;
    int status = 0;
    waitpid(pid_, &status, 0);
    // A child ended by a signal counts as -1. The result is kept because a reaped child cannot be
    // waited for twice.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return *exit_code_;
  }

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::optional<int> exit_code_;
};

// Whether /usr/bin/python3 can import `module`.
inline bool python_has(const char* module) {
  ChildProcess p({"/usr/bin/python3", "-c", std::string("import ") + module});
  return p.started() && p.wait() == 0;
}

}  // namespace tavimo::testing
