// payload_starts_keyframe for every codec on arbitrary payloads; the copy is exactly sized so any read
// past the end is caught.
#include <cstdint>
#include <vector>

#include "app/decode/common/keyframe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> payload(data, data + size);
  for (std::uint8_t c = 0; c < tavimo::decode::kVideoCodecCount; ++c) {
    (void)tavimo::decode::payload_starts_keyframe(static_cast<tavimo::decode::VideoCodec>(c), payload);
  }
  return 0;
}
