#pragma once
// The stored enumerations of the settings and the names under which their variants are stored.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "app/settings/notation.hpp"

namespace tavimo::settings {

enum class ThemeMode : std::uint8_t { Dark, Light, System };
enum class HdrOutput : std::uint8_t { Auto, Off };
enum class Overlay : std::uint8_t { Off, Compact, Detailed };
enum class StatsCorner : std::uint8_t { TopRight, TopLeft, BottomRight, BottomLeft };
enum class HostCursor : std::uint8_t { Auto, Always, Hidden };
enum class VideoCodec : std::uint8_t { H264, H265, Vp9, Av1, Vp8 };
enum class TransmitMode : std::uint8_t { Share, RemoteControl };
enum class ColorPolicy : std::uint8_t { Sdr, PreserveHdr };
enum class MixerMode : std::uint8_t { Source, Applications };
enum class CameraCorner : std::uint8_t { TopLeft, TopRight, BottomLeft, BottomRight };
enum class OverlaySize : std::uint8_t { Small, Medium, Large };

// The monitor used for fullscreen: the primary one, the one that holds the window, or a chosen one.
struct FullscreenMonitor {
  struct Primary {
    bool operator==(const Primary&) const = default;
  };
  struct Window {
    bool operator==(const Window&) const = default;
  };
  struct Chosen {
    std::string device;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Chosen&) const = default;
  };

  std::variant<Primary, Window, Chosen> value;

  bool operator==(const FullscreenMonitor&) const = default;
  const Chosen* chosen() const { return std::get_if<Chosen>(&value); }
};

// Declared name (used in errors) and stored names in declaration order, per enumeration.
template <class E>
struct StoredNames;

#define TAVIMO_STORED_NAMES(E, declared_name, ...)                            \
  template <>                                                                 \
  struct StoredNames<E> {                                                     \
    static constexpr std::string_view declared = declared_name;              \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
  };

TAVIMO_STORED_NAMES(ThemeMode, "ThemeMode", "Dark", "Light", "System")
TAVIMO_STORED_NAMES(HdrOutput, "HdrOutput", "auto", "off")
TAVIMO_STORED_NAMES(Overlay, "Overlay", "Off", "Compact", "Detailed")
TAVIMO_STORED_NAMES(StatsCorner, "Corner", "TopRight", "TopLeft", "BottomRight", "BottomLeft")
TAVIMO_STORED_NAMES(HostCursor, "HostCursor", "Auto", "Always", "Hidden")
TAVIMO_STORED_NAMES(VideoCodec, "VideoCodec", "H264", "H265", "Vp9", "Av1", "Vp8")
TAVIMO_STORED_NAMES(TransmitMode, "Mode", "share", "remote_control")
TAVIMO_STORED_NAMES(ColorPolicy, "ColorPolicy", "sdr", "preserve_hdr")
TAVIMO_STORED_NAMES(MixerMode, "Mode", "Source", "Applications")
TAVIMO_STORED_NAMES(CameraCorner, "Corner", "TopLeft", "TopRight", "BottomLeft", "BottomRight")
TAVIMO_STORED_NAMES(OverlaySize, "OverlaySize", "Small", "Medium", "Large")
#undef TAVIMO_STORED_NAMES

template <>
struct StoredNames<FullscreenMonitor> {
  static constexpr std::string_view declared = "FullscreenMonitor";
  static constexpr auto names = std::to_array<std::string_view>({"Primary", "Window", "Chosen"});
};

// A bare word that is none of an enumeration's stored names.
struct NoSuchVariant {
  std::string_view declared_name;
  std::string found;
  std::span<const std::string_view> accepted;

  std::string message() const;  // "no variant `dark` in enum ThemeMode; expected one of Dark, Light, System"
};

template <class E>
constexpr std::string_view stored_name(E variant) {
  return StoredNames<E>::names[static_cast<std::size_t>(variant)];
}
std::string_view stored_name(const FullscreenMonitor& monitor);  // the record body of Chosen is not included

// The variant whose stored name equals `word` byte for byte. For FullscreenMonitor, "Chosen" gives a
// Chosen with empty fields: its record body is read by the settings reader.
template <class E>
std::expected<E, NoSuchVariant> parse_stored_name(std::string_view word) {
  const auto& names = StoredNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == word) {
      if constexpr (std::is_same_v<E, FullscreenMonitor>) {
        switch (i) {
          case 0: return FullscreenMonitor{FullscreenMonitor::Primary{}};
          case 1: return FullscreenMonitor{FullscreenMonitor::Window{}};
          default: return FullscreenMonitor{FullscreenMonitor::Chosen{}};
        }
      } else {
        return static_cast<E>(i);
      }
    }
  }
  return std::unexpected(NoSuchVariant{StoredNames<E>::declared, std::string(word), names});
}

// An enumeration value in the text: one bare word, a stored name of E.
template <class E>
std::expected<E, TextError> read_enum(const Value& value) {
  if (value.kind != Value::Kind::Word || value.body()) {
    return std::unexpected(error_at(value, TextErrorKind::InvalidType,
                                    "expected enum " + std::string(StoredNames<E>::declared) + ", found " +
                                        describe(value)));
  }
  auto parsed = parse_stored_name<E>(value.text);
  if (!parsed) return std::unexpected(error_at(value, TextErrorKind::NoSuchVariant, parsed.error().message()));
  return *parsed;
}

// Debug texts: "Auto"/"Off"; "Primary", "Window" or the Chosen record with its four fields.
std::string_view debug_text(HdrOutput value);
std::string debug_text(const FullscreenMonitor& value);

}  // namespace tavimo::settings
