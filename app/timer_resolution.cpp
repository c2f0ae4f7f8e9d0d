/*
 * Keeps the process-wide count of held timer requests in one atomic, so threads can raise and
 * release without a lock.
 */
#include "app/timer_resolution.hpp"

#include <atomic>

namespace tavimo::app {

namespace {
std::atomic<std::uint32_t> g_requests{0};
}

bool raise_timer_resolution() {
  g_requests.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void release_timer_resolution() {
  auto held = g_requests.load(std::memory_order_relaxed);
  // Rechecks for zero on each retry; a plain decrement could race below zero and wrap.
  while (held > 0 && !g_requests.compare_exchange_weak(held, held - 1, std::memory_order_relaxed)) {
  }
}

std::uint32_t outstanding_timer_requests() { return g_requests.load(std::memory_order_relaxed); }

}  // namespace tavimo::app
