#pragma once
// Builds the session status a test wants the UI to see, one fact at a time.
#include <cstdint>
#include <string>
#include <utility>

#include "app/session/session_status.hpp"

namespace tavimo::test {

class StatusBuilder {
public:
  StatusBuilder& phase(session::SessionPhase p) {
    status_.phase = p;
    return *this;
  }
  StatusBuilder& in_room(std::uint64_t own = 1, std::string name = "eu") {
    status_.phase = session::SessionPhase::InRoom;
    status_.own_session = protocol::SessionId{own};
    status_.own_name = name;
    return member(own, std::move(name));
  }
  StatusBuilder& member(std::uint64_t id, std::string name, bool guest = false) {
    session::MemberStatus m;
    m.session = protocol::SessionId{id};
    m.name = std::move(name);
    m.guest = guest;
    status_.members.push_back(std::move(m));
    return *this;
  }
  // A member's stream offered in the room.
  StatusBuilder& stream(std::uint64_t id) {
    status_.streams.push_back(id);
    return *this;
  }
  // A stream this member watches.
  StatusBuilder& watching(std::uint64_t id, std::string publisher = {}, std::uint64_t bitrate_bps = 0) {
    session::WatchedStream w;
    w.stream = id;
    w.publisher = std::move(publisher);
    w.video_bitrate_bps = bitrate_bps;
    status_.watching.push_back(std::move(w));
    return *this;
  }
  // A session line: the log keeps its last 20, the count keeps growing.
  StatusBuilder& line(std::string text) {
    status_.log.push_back(std::move(text));
    if (status_.log.size() > session::kStatusLogLines) status_.log.pop_front();
    ++status_.lines_posted;
    return *this;
  }
  StatusBuilder& share_link(std::string link, std::uint64_t serial) {
    status_.share_link = std::move(link);
    status_.share_link_serial = serial;
    return *this;
  }
  // Free access to everything else.
  session::SessionStatus& edit() { return status_; }
  session::SessionStatus build() const { return status_; }
  operator session::SessionStatus() const { return status_; }

private:
  session::SessionStatus status_;
};

}  // namespace tavimo::test
