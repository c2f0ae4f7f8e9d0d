/*
 * Stores typed values by Id and turns the persisted ones into sorted text lines and back. Writing
 * picks a type letter from the value's exact type, and loading uses that letter to choose the
 * parser, so the two switches over types must stay in step. Removing a persisted entry raises a
 * flag that the owner collects with take_persisted_changed; loading does not raise it.
 */
#include "app/ui/toolkit/memory.hpp"

#include <utility>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace tavimo::ui {

namespace {

// One line per entry: 16 hex digits of the Id, a type letter, a space, the value; strings escape
// backslash and line ends.
std::string escape_memory_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::optional<std::string> unescape_memory_text(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // Steps onto the character after the backslash. A lone trailing backslash, like an unknown
    // escape, rejects the whole value.
    if (++i == s.size()) return std::nullopt;
    if (s[i] == '\\') out += '\\';
    else if (s[i] == 'n') out += '\n';
    else if (s[i] == 'r') out += '\r';
    else return std::nullopt;
  }
  return out;
}

template <class T>
std::optional<T> parse_memory_number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole text: "12x", an empty value and an out-of-range one are all
  // refused.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void UiMemory::remove(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (it->second.persisted) persisted_changed_ = true;
  entries_.erase(it);
}

bool UiMemory::take_persisted_changed() { return std::exchange(persisted_changed_, false); }

std::string UiMemory::persisted_text() const {
  std::vector<std::string> lines;
  for (const auto& [id, entry] : entries_) {
    if (!entry.persisted) continue;
    const std::any& v = entry.value;
    std::string value;
    char kind = 0;
    // any_cast on a pointer gives null unless the type matches exactly, so at most one branch
    // applies. The bool true under Id 0x2a becomes "000000000000002ab 1".
    if (auto b = std::any_cast<bool>(&v)) kind = 'b', value.assign(1, *b ? '1' : '0');
    else if (auto i = std::any_cast<std::int64_t>(&v)) kind = 'i', value = fmt::format("{}", *i);
    else if (auto u = std::any_cast<std::uint64_t>(&v)) kind = 'u', value = fmt::format("{}", *u);
    else if (auto d = std::any_cast<double>(&v)) kind = 'd', value = fmt::format("{}", *d);
    else if (auto f = std::any_cast<float>(&v)) kind = 'f', value = fmt::format("{}", *f);
    else if (auto s = std::any_cast<std::string>(&v)) kind = 's', value = escape_memory_text(*s);
    if (kind) lines.push_back(fmt::format("{:016x}{} {}", id.value(), kind, value));
  }
  // The map's iteration order is unspecified.
  std::sort(lines.begin(), lines.end());  // the same text for the same entries
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

void UiMemory::load_persisted(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // 16 digits, the letter and the space make 18 characters, so a line of exactly 18 is an empty
    // value, which is valid for a string.
    if (line.size() < 18 || line[17] != ' ') continue;
    std::uint64_t idv = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + 16, idv, 16);
    if (ec != std::errc{} || p != line.data() + 16) continue;
    Id id = Id::from_value(idv);
    std::string_view value = line.substr(18);
    std::any parsed;
    switch (line[16]) {
      case 'b':
        if (value == "0" || value == "1") parsed = value == "1";
        break;
      case 'i':
        if (auto n = parse_memory_number<std::int64_t>(value)) parsed = *n;
        break;
      case 'u':
        if (auto n = parse_memory_number<std::uint64_t>(value)) parsed = *n;
        break;
      case 'd':
        if (auto n = parse_memory_number<double>(value)) parsed = *n;
        break;
      case 'f':
        if (auto n = parse_memory_number<float>(value)) parsed = *n;
        break;
      case 's':
        if (auto s = unescape_memory_text(value)) parsed = std::move(*s);
        break;
      default:
        break;
    }
    // Merges into what is already held: an entry with the same Id is replaced, and of duplicate
    // lines the last readable one wins.
    if (parsed.has_value()) entries_[id] = Entry{std::move(parsed), true};
  }
}

}  // namespace tavimo::ui
