#pragma once
// Which lines of the status log are new to a reader: the log keeps only its last lines, so a reader counts
// with the number of lines ever posted.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "app/session/session_status.hpp"

namespace tavimo::session {

// The number of lines at the end of `status.log` posted since `seen`: min(total − seen, log length); a
// total below `seen` (a new session) counts from 0. `seen` becomes the total.
inline std::size_t take_new_log_lines(const SessionStatus& status, std::uint64_t& seen) {
  if (status.lines_posted < seen) seen = 0;
  const std::uint64_t fresh = status.lines_posted - seen;
  seen = status.lines_posted;
  return static_cast<std::size_t>(std::min<std::uint64_t>(fresh, status.log.size()));
}

}  // namespace tavimo::session
