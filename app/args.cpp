/*
 * Turns the text of console switches into numbers and normalised strings, with text that doesn't
 * qualify coming back as nullopt or an error message. The 32-bit parsers build on the 64-bit one,
 * so they accept the same spellings.
 */
#include "app/args.hpp"

#include <charconv>
#include <limits>

#include "app/builtin.hpp"

namespace tavimo::app {

std::optional<std::uint64_t> parse_u64_arg(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // A second sign fails here: "++5" has become "+5", and the remaining '+' is not a digit.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> parse_u32_arg(std::string_view text) {
  auto v = parse_u64_arg(text);
  // 4294967296 fits in 64 bits but is refused here, where the cast below would wrap it to 0.
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::expected<std::uint32_t, std::string> parse_u32_arg_strict(std::string_view text) {
  if (auto v = parse_u32_arg(text)) return *v;
  return std::unexpected("número inválido: " + std::string(text));
}

std::string default_server_arg() { return kDefaultServerAddress; }
std::string default_room_arg() { return kDefaultRoom; }

std::string lowercase_arg(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> optional_text_arg(const std::optional<std::string>& text) {
  if (!text || text->empty() || *text == "-") return std::nullopt;
  return text;
}

}  // namespace tavimo::app
