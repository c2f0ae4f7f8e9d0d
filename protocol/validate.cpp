#include "protocol/validate.hpp"

#include "core/utf8.hpp"

namespace tavimo::protocol {

bool validate_display_name(std::string_view name) {
  if (!core::is_valid_utf8(name)) return false;
  std::string_view inner = core::trim_white_space(name);
  if (inner.empty() || core::count_scalars(inner) > 32) return false;
  for (std::size_t pos = 0; pos < inner.size();) {
    auto d = core::decode_utf8(inner, pos);
    char32_t c = d->code_point;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    pos += d->length;
  }
  return true;
}

}  // namespace tavimo::protocol
