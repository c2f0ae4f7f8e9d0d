#pragma once
// Repaint requests from any thread: "now" or "after d", each with its cause (the source place, an
// optional reason). The earliest deadline wins; a waker (the window's empty event) wakes the loop.
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace tavimo::ui {

struct RepaintCause {
  std::string file;
  std::uint32_t line = 0;
  std::string reason;  // empty: none
  // "file:line" or "file:line reason".
  std::string text() const;
};

class RepaintSignal {
public:
  explicit RepaintSignal(const core::Clock& clock) : clock_(&clock) {}

  void request_repaint(std::string_view reason = {},
                       std::source_location where = std::source_location::current());
  void request_repaint_after(core::Duration delay, std::string_view reason = {},
                             std::source_location where = std::source_location::current());

  // Called (on the requesting thread) after each request; the window posts an empty event.
  void set_waker(std::function<void()> waker);

  // The earliest requested deadline, if any.
  std::optional<core::Instant> deadline() const;
  // At the start of a frame: the causes asked since the last frame, and the deadline cleared when it has
  // been reached (a later one stays).
  std::vector<RepaintCause> take_for_frame(core::Instant now);

private:
  void add(core::Instant at, std::string_view reason, const std::source_location& where);

  const core::Clock* clock_;
  mutable std::mutex mutex_;
  std::optional<core::Instant> deadline_;
  std::vector<RepaintCause> causes_;
  std::function<void()> waker_;
};

}  // namespace tavimo::ui
