#pragma once
// What the session's background set-up tasks hand back to the room loop (queue of 16): the peer of a
// media-server route once its local address and STUN stage are done, or a direct route's prepared peer. Each item names the route it was
// made for; the loop uses it only while that route is still the leg's.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/session/direct_preparation.hpp"
#include "app/session/loop_queue.hpp"
#include "app/session/session_error.hpp"
#include "client/peer/peer.hpp"
#include "protocol/records.hpp"
#include "protocol/session_id.hpp"

namespace tavimo::session {

inline constexpr std::size_t kPreparedQueue = 16;

struct PreparedMediaRoute {
  enum class Side : std::uint8_t { Transmit, Watch };
  Side side = Side::Transmit;
  std::uint64_t stream = 0;  // Watch: the watched stream
  std::uint64_t epoch = 0;
  std::uint64_t attempt = 0;  // the route attempt of the leg or transmission
  // The leg's peer: a new one, or its own when it was kept. None with an error.
  std::unique_ptr<client::Peer> peer;
  // The local address could not be found or the peer not be built.
  std::optional<SessionError> error;
  // The STUN stage's session lines, in order.
  std::vector<std::string> lines;
};

// One outcome of a direct route's preparation; the peer inside (and its relay allocation) goes with the
// record.
struct PreparedConnection {
  std::expected<PreparedDirectPeer, SessionError> outcome;
  std::vector<protocol::IceServer> ice_servers;
  std::uint64_t epoch = 0;
  protocol::SessionId viewer;  // the viewer's side: the publisher
  // Set for a watch leg's direct peer: the watched stream, the publisher's offer and the relay mode.
  std::optional<std::uint64_t> watch_stream;
  std::string offer;
  client::DirectRelayMode mode = client::DirectRelayMode::Any;
};

using PreparedItem = std::variant<PreparedMediaRoute, std::unique_ptr<PreparedConnection>>;
using PreparedQueue = SharedLoopQueue<PreparedItem>;

}  // namespace tavimo::session
