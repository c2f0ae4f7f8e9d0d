#pragma once
// The test room server with its media forwarder, run inside the demo's process on 127.0.0.1.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace tavimo::demo {

class LocalRoom {
public:
  virtual ~LocalRoom() = default;
  virtual std::uint16_t port() const = 0;
};

// Whether this build has the room server's signaling to run.
bool local_room_available();

// Listens on 127.0.0.1 with a port the system picks, with media on; `direct_routes` routes watches peer to
// peer instead of through the forwarder. Stopped when dropped.
std::expected<std::unique_ptr<LocalRoom>, std::string> start_local_room(bool direct_routes = false);

}  // namespace tavimo::demo
