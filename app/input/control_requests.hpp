#pragma once
// The host panel's view of open control requests: which ones it has not announced yet.
#include <set>
#include <vector>

#include "app/session/session_status.hpp"

namespace tavimo::input {

// The requests whose member is not in `seen`, in list order, each kept whole.
std::vector<session::ControlRequestEntry> filter_unseen_ids(const std::vector<session::ControlRequestEntry>& requests,
                                                            const std::set<protocol::SessionId>& seen);

}  // namespace tavimo::input
