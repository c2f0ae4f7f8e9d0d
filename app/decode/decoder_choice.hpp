#pragma once
// One decoder candidate: a GStreamer element factory and whether it decodes on the GPU.
#include <string_view>

namespace tavimo::decode {

struct DecoderChoice {
  // A static text or an interned one: it lives for the rest of the process.
  std::string_view name;
  bool hardware = false;

  friend bool operator==(const DecoderChoice&, const DecoderChoice&) = default;
};

}  // namespace tavimo::decode
