#include "testing/demo/local_room.hpp"

namespace tavimo::demo {

bool local_room_available() { return false; }

std::expected<std::unique_ptr<LocalRoom>, std::string> start_local_room(bool) {
  return std::unexpected(std::string("the room server is not part of this build yet"));
}

}  // namespace tavimo::demo
