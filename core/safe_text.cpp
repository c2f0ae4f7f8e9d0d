/*
 * Cleans outside text by walking it one UTF-8 character at a time. The cap first finds its cut in
 * the raw input and then cleans only the kept part. URL masking stands apart and leaves control
 * characters as they are.
 */
#include "core/safe_text.hpp"

#include "core/utf8.hpp"

namespace tavimo::core {

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = decode_utf8(text, pos);
    if (!c) {
      append_utf8(out, 0xFFFD);
      pos += ill_formed_length(text, pos);
      continue;
    }
    char32_t cp = c->code_point;
    bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (control) {
      append_utf8(out, 0xFFFD);
    } else {
      out.append(text.substr(pos, c->length));
    }
    pos += c->length;
  }
  return out;
}

std::string capped_text(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  // An ill-formed run counts as one character, since printable_text turns it into one U+FFFD.
  for (std::size_t n = 0; n < limit && end < text.size(); ++n) {
    auto c = decode_utf8(text, end);
    end += c ? c->length : ill_formed_length(text, end);
  }
  if (end >= text.size()) return printable_text(text);
  return printable_text(text.substr(0, end)) + "\u2026";
}

std::string mask_url_user_info(std::string_view text) {
  std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  std::size_t start = scheme_end + 3;
  std::size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out += "***";
  out += text.substr(start + at);
  return out;
}

}  // namespace tavimo::core
