/*
 * Paces the reopening of a lost duplication and rations give-ups across the process. While the
 * caller's optional episode stays set, a further loss or failed reopening only postpones the next
 * attempt.
 */
#include "app/capture/dxgi/recovery.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace tavimo::capture::dxgi {

using namespace std::chrono_literals;

namespace {

std::mutex g_give_up_mutex;
std::optional<core::Instant> g_last_give_up;

void grow_backoff(LostDuplication& lost, core::Instant now) {
  // The current wait is used before it doubles; after 128 ms the cap turns 256 into 250.
  lost.next_attempt = now + lost.backoff;
  lost.backoff = std::min<core::Duration>(lost.backoff * 2, 250ms);
}

}  // namespace

bool duplication_lost(std::optional<LostDuplication>& lost, core::Instant now) {
  if (lost) {
    grow_backoff(*lost, now);
    return false;
  }
  LostDuplication episode;
  episode.lost_since = now;
  episode.last_warning = now;
  episode.next_attempt = now + 2ms;
  episode.backoff = 4ms;
  lost = std::move(episode);
  return true;
}

void reopening_failed(LostDuplication& lost, core::Instant now, std::string error) {
  ++lost.attempts;
  lost.last_error = std::move(error);
  grow_backoff(lost, now);
}

bool claim_give_up(core::Instant now) {
  std::lock_guard lock(g_give_up_mutex);
  // Check and record share one lock, so two captures cannot both claim the same minute.
  if (g_last_give_up && std::chrono::duration_cast<std::chrono::seconds>(now - *g_last_give_up) < 60s) return false;
  g_last_give_up = now;
  return true;
}

void reset_give_up_for_tests() {
  std::lock_guard lock(g_give_up_mutex);
  g_last_give_up.reset();
}

}  // namespace tavimo::capture::dxgi
