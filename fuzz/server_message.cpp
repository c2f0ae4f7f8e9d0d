// Any bytes given to the server-message reader give a message or an error, never a crash or a leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/debug_text.hpp"
#include "protocol/server_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = tavimo::protocol::parse_server_message(text);
  if (message) {
    std::string shown = tavimo::protocol::debug_text(*message);
    (void)shown;
  } else {
    std::string shown = message.error().message();
    (void)shown;
  }
  return 0;
}
