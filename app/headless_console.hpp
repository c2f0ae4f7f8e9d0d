#pragma once
// What the two headless drivers share: printing, the session-log echo and optional values.
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "app/console_put.hpp"
#include "app/headless.hpp"
#include "app/headless_texts.hpp"
#include "app/session/log_lines.hpp"

namespace tavimo::app::headless {

// An optional value as the value, or "None".
template <class T>
std::string opt_text(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string(texts::kNone);
}

inline void pause(HeadlessDeps& deps, core::Duration d) {
  if (deps.sleep) deps.sleep(d);
  else std::this_thread::sleep_for(d);
}

// Prints the session lines posted since the last call, oldest first; off, it only counts them (the log
// already shows them on the console).
class LogEcho {
public:
  explicit LogEcho(bool on = true) : on_(on) {}
  void print(const session::SessionStatus& status, std::FILE* out) {
    const std::size_t fresh = session::take_new_log_lines(status, echoed_);
    const std::size_t shown = on_ ? fresh : 0;
    for (std::size_t i = status.log.size() - shown; i < status.log.size(); ++i) put(out, status.log[i] + "\n");
  }

private:
  bool on_;
  std::uint64_t echoed_ = 0;
};

inline bool in_room(session::SessionPhase phase) {
  return phase == session::SessionPhase::InRoom || phase == session::SessionPhase::Transmitting;
}

}  // namespace tavimo::app::headless
