// Reads arbitrary text as an invite token, a share token and a base64url name part.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/utf8.hpp"
#include "protocol/invite_token.hpp"
#include "protocol/validate.hpp"

using namespace tavimo::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)is_share_token(text);
  if (auto parts = split_token(text)) {
    if (parts->size() != 6 && parts->size() != 7) std::abort();
  }
  if (auto token = parse_invite_token(text)) {
    // A name that reads is valid and already trimmed.
    if (!validate_display_name(token->name) || tavimo::core::trim_white_space(token->name) != token->name)
      std::abort();
  }
  if (auto bytes = decode_base64url(text)) {
    if (bytes->size() != size * 3 / 4) std::abort();
  }
  return 0;
}
