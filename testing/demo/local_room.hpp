#pragma once
// The test room server with its media forwarder, run inside the demo's process on 127.0.0.1.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>
#include <memory>
#include <string>

namespace tavimo::demo {

class LocalRoom {
public:
  virtual ~LocalRoom() = default;
  virtual std::uint16_t port() const = 0;
};

// Listens on 127.0.0.1 with a port the system picks, with media on; `direct_routes` routes watches peer to
// peer instead of through the forwarder. Stopped when dropped.
std::expected<std::unique_ptr<LocalRoom>, std::string> start_local_room(bool direct_routes = false);
// The same as the program `tavimo-room-server` at `program` ("--listen 127.0.0.1:0 --media on"), which
// prints its address first; ended by its pid when dropped.
std::expected<std::unique_ptr<LocalRoom>, std::string> start_room_process(const std::filesystem::path& program,
                                                                          const std::vector<std::string>& env,
                                                                          bool direct_routes = false);

}  // namespace tavimo::demo
