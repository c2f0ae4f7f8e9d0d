#pragma once
// Waits for other threads (GStreamer's, a server's), not for a time rule of ours: true once `done` holds,
// polled every 5 ms until `limit` passes.
#include <chrono>
#include <functional>
#include <thread>

namespace tavimo::testing {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds{10}) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  return done();
}

}  // namespace tavimo::testing
