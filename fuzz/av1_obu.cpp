// av1_obu_elements on arbitrary payloads: a rewrite keeps the aggregation header, never grows, and
// rewriting its own output finds nothing left to strip.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "app/decode/common/av1_obu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> payload(data, data + size);
  auto rewritten = tavimo::decode::av1_obu_elements(payload);
  if (!rewritten) return 0;
  if (rewritten->empty() || (*rewritten)[0] != payload[0] || rewritten->size() >= payload.size()) std::abort();
  if (tavimo::decode::av1_obu_elements(*rewritten)) std::abort();
  return 0;
}
