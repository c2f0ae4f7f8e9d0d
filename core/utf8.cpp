/*
 * Reads, checks and repairs UTF-8 around one routine, probe, which reports both the decoded
 * character and how much of a broken sequence was well formed. Decoding, validation and repair
 * step through the text by its results. The prefix cut and the scalar count look only at
 * continuation bits, so they rely on valid input.
 */
#include "core/utf8.hpp"

namespace tavimo::core {
namespace {

// Number of bytes of the longest valid prefix of a sequence starting at `pos` (0 when the lead is bad),
// and whether the whole sequence is valid.
struct Probe {
  std::size_t valid_prefix;
  std::optional<DecodedChar> decoded;
};

Probe probe(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {1, DecodedChar{b0, 1}};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 could only start overlong forms, so two-byte leads begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would
    // give a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    // F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, std::nullopt};
  }
  std::size_t i = 1;
  for (; i < need; ++i) {
    if (pos + i >= s.size()) return {i, std::nullopt};
    unsigned char b = byte(pos + i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    // The offending byte is left out of the prefix so that it can be read again as a lead: E2 82
    // 41 gives 2, and 41 then decodes as "A".
    if (b < l || b > h) return {i, std::nullopt};
    // Each step appends six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {need, DecodedChar{cp, need}};
}

}  // namespace

std::optional<DecodedChar> decode_utf8(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  return probe(text, pos).decoded;
}

std::size_t ill_formed_length(std::string_view text, std::size_t pos) {
  auto p = probe(text, pos);
  // A bad lead has a prefix of 0; returning 1 keeps the callers' loops moving. pos must lie inside
  // the text, as probe reads its first byte unchecked.
  return p.valid_prefix == 0 ? 1 : p.valid_prefix;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = probe(text, pos).decoded;
    if (!d) return false;
    pos += d->length;
  }
  return true;
}

std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) return text.size();
  // text[end] is the first byte left out. If it continues a character, that whole character is
  // dropped: 41 E2 82 AC with max_bytes 2 gives 1.
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = decode_utf8(text, begin);
    if (!d || !is_white_space(d->code_point)) break;
    begin += d->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto d = decode_utf8(text, start);
    // The character must end exactly at end; in 20 80 the space is one byte long, so the stray 80
    // stops the trim.
    if (!d || start + d->length != end || !is_white_space(d->code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// The caller must pass a scalar value, as surrogates and values above U+10FFFF are not checked
// for.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto p = probe(text, pos);
    if (p.decoded) {
      out.append(text.substr(pos, p.decoded->length));
      pos += p.decoded->length;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += ill_formed_length(text, pos);
    }
  }
  return out;
}

}  // namespace tavimo::core
