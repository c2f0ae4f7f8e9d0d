// Decodes arbitrary bytes as a control message; whatever decodes must encode within the limit and decode
// back to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/control.hpp"

using tavimo::protocol::ControlMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = ControlMessage::decode({data, size});
  if (!message) {
    (void)message.error().message();
    return 0;
  }
  (void)message->kind_name();
  auto encoded = message->encode();
  if (!encoded || encoded->bytes.size() > tavimo::protocol::kMaxControlMessageBytes || encoded->bytes.size() > size)
    std::abort();
  auto again = ControlMessage::decode(encoded->bytes);
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
