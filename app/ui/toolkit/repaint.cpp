/*
 * Gathers repaint requests into one earliest deadline and a list of causes, both guarded by one
 * mutex. Both request methods go through add, which stores the request before running the waker. A
 * window loop reads the deadline to choose how long to sleep, and the frame then drains the
 * causes.
 */
#include "app/ui/toolkit/repaint.hpp"

#include <utility>
#include <fmt/format.h>

namespace tavimo::ui {

std::string RepaintCause::text() const {
  return reason.empty() ? fmt::format("{}:{}", file, line) : fmt::format("{}:{} {}", file, line, reason);
}

void RepaintSignal::request_repaint(std::string_view reason, std::source_location where) {
  add(clock_->now(), reason, where);
}

void RepaintSignal::request_repaint_after(core::Duration delay, std::string_view reason,
                                          std::source_location where) {
  add(clock_->now() + delay, reason, where);
}

void RepaintSignal::add(core::Instant at, std::string_view reason, const std::source_location& where) {
  // The waker runs under the lock, so a window that clears it on closing is never woken after.
  std::lock_guard lock(mutex_);
  // Only an earlier time replaces the deadline: with 50 ms pending, a request for 200 ms leaves it
  // at 50 ms.
  if (!deadline_ || at < *deadline_) deadline_ = at;
  causes_.push_back(RepaintCause{where.file_name(), where.line(), std::string(reason)});
  // The mutex is not recursive, so the waker must not call back into this signal.
  if (waker_) waker_();
}

void RepaintSignal::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

std::optional<core::Instant> RepaintSignal::deadline() const {
  std::lock_guard lock(mutex_);
  return deadline_;
}

std::vector<RepaintCause> RepaintSignal::take_for_frame(core::Instant now) {
  std::lock_guard lock(mutex_);
  if (deadline_ && *deadline_ <= now) deadline_.reset();
  return std::exchange(causes_, {});
}

}  // namespace tavimo::ui
