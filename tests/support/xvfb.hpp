#pragma once
// A private X server for one test or suite: Xvfb picks a free display number and reports it on a pipe
// (-displayfd), so parallel tests never collide. Stopped (SIGTERM, then waited for) when dropped.
#include <sys/types.h>

#include <memory>
#include <string>

namespace tavimo::testing {

class Xvfb {
public:
  // None when Xvfb is missing or does not come up within a few seconds.
  static std::unique_ptr<Xvfb> start(const std::string& screen = "1280x720x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  pid_t pid() const { return pid_; }

private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace tavimo::testing
