/*
 * Keeps a descriptor with one owner at a time: moving hands it over and leaves -1 behind, which
 * the destructor skips.
 */
#pragma once
// A file descriptor closed when its owner goes away.
#include <unistd.h>

namespace tavimo::platform {

struct UniqueFd {
  int fd = -1;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = other.release();
    }
    return *this;
  }
  ~UniqueFd() {
    if (fd >= 0) ::close(fd);
  }
  // The caller has to close the returned descriptor from here on.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace tavimo::platform
