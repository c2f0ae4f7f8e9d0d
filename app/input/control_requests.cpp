/*
 * Selects by session alone, so two requests from the same unseen session are both copied out, and
 * an empty seen set copies the whole list.
 */
#include "app/input/control_requests.hpp"

namespace tavimo::input {

std::vector<session::ControlRequestEntry> filter_unseen_ids(const std::vector<session::ControlRequestEntry>& requests,
                                                            const std::set<protocol::SessionId>& seen) {
  std::vector<session::ControlRequestEntry> out;
  for (const auto& r : requests)
    if (!seen.contains(r.session)) out.push_back(r);
  return out;
}

}  // namespace tavimo::input
