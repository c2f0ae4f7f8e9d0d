// Arbitrary bytes through the UTF-8 helpers and the JSON string writer: never a crash, always valid UTF-8 out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_writer.hpp"
#include "core/utf8.hpp"

using namespace tavimo::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string fixed = to_valid_utf8(in);
  if (!is_valid_utf8(fixed)) std::abort();
  if (is_valid_utf8(in) && fixed != in) std::abort();
  std::string quoted = json_quote(in);
  if (!is_valid_utf8(quoted) || quoted.size() < 2) std::abort();
  if (is_valid_utf8(in)) {
    auto trimmed = trim_white_space(in);
    if (!is_valid_utf8(trimmed)) std::abort();
    for (std::size_t max = 0; max <= in.size(); max += 1 + max / 4)
      if (!is_valid_utf8(utf8_prefix(in, max))) std::abort();
  }
  return 0;
}
