// Any bytes given to the reader of client text (the room server's side) give a message or an error, never a
// crash or a leak; a message read is written again as a text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/client_message.hpp"
#include "protocol/debug_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = tavimo::protocol::parse_client_message(text);
  if (!message) {
    std::string shown = message.error().message();
    (void)shown;
    return 0;
  }
  std::string shown = tavimo::protocol::debug_text(*message);
  (void)shown;
  auto again = tavimo::protocol::parse_client_message(message->to_json());
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
