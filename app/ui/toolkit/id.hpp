#pragma once
// Identities of widgets and of UI memory: a 64-bit hash of a text, or of a parent Id and a part.
#include <cstdint>
#include <functional>
#include <string_view>

namespace tavimo::ui {

class Id {
public:
  constexpr Id() = default;
  explicit constexpr Id(std::string_view text) : value_(mix(kSeed, text)) {}
  static constexpr Id from_value(std::uint64_t value) {
    Id id;
    id.value_ = value;
    return id;
  }

  constexpr Id with(std::string_view part) const { return from_value(mix(value_ ^ kPartSalt, part)); }
  constexpr Id with(const char* part) const { return with(std::string_view(part)); }
  constexpr Id with(std::uint64_t part) const { return from_value(finish(value_ ^ kPartSalt, part)); }
  constexpr Id with(bool part) const { return with(std::uint64_t{part ? 1u : 0u}); }

  constexpr std::uint64_t value() const { return value_; }
  friend constexpr bool operator==(Id, Id) = default;
  friend constexpr auto operator<=>(Id, Id) = default;

private:
  static constexpr std::uint64_t kSeed = 0xcbf29ce484222325ull;
  static constexpr std::uint64_t kPartSalt = 0x9e3779b97f4a7c15ull;

  // FNV-1a over the bytes, then a finaliser so short texts spread over all bits.
  static constexpr std::uint64_t mix(std::uint64_t h, std::string_view text) {
    for (char c : text) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ull;
    }
    return finish(h, text.size());
  }
  static constexpr std::uint64_t finish(std::uint64_t h, std::uint64_t extra) {
    h ^= extra + 0x632be59bd9b4e019ull + (h << 6) + (h >> 2);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
  }

  std::uint64_t value_ = 0;
};

}  // namespace tavimo::ui

template <>
struct std::hash<tavimo::ui::Id> {
  std::size_t operator()(tavimo::ui::Id id) const noexcept { return static_cast<std::size_t>(id.value()); }
};
