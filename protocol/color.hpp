#pragma once
// The colour description of a transmission's video: depth, primaries, transfer, matrix, range, chroma
// subsampling and the optional HDR10 metadata.
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/describe.hpp"
#include "protocol/enum_text.hpp"

namespace tavimo::protocol {

enum class ColorDepth : std::uint8_t { Unknown, Eight, Ten };
enum class ColorPrimaries : std::uint8_t { Unknown, Bt709, Bt2020 };
enum class ColorTransfer : std::uint8_t { Unknown, Srgb, Bt709, Pq, Hlg, Linear };
enum class ColorMatrix : std::uint8_t { Unknown, Rgb, Bt601, Bt709, Bt2020 };
enum class ColorRange : std::uint8_t { Unknown, Limited, Full };
enum class ChromaSubsampling : std::uint8_t { Unknown, C444, C420 };

template <>
struct EnumText<ColorDepth> {
  static constexpr std::array<std::string_view, 3> wire{"unknown", "8", "10"};
  static constexpr std::array<std::string_view, 3> variant{"Unknown", "Eight", "Ten"};
};
template <>
struct EnumText<ColorPrimaries> {
  static constexpr std::array<std::string_view, 3> wire{"unknown", "bt709", "bt2020"};
  static constexpr std::array<std::string_view, 3> variant{"Unknown", "Bt709", "Bt2020"};
};
template <>
struct EnumText<ColorTransfer> {
  static constexpr std::array<std::string_view, 6> wire{"unknown", "srgb", "bt709", "pq", "hlg", "linear"};
  static constexpr std::array<std::string_view, 6> variant{"Unknown", "Srgb", "Bt709", "Pq", "Hlg", "Linear"};
};
template <>
struct EnumText<ColorMatrix> {
  static constexpr std::array<std::string_view, 5> wire{"unknown", "rgb", "bt601", "bt709", "bt2020"};
  static constexpr std::array<std::string_view, 5> variant{"Unknown", "Rgb", "Bt601", "Bt709", "Bt2020"};
};
template <>
struct EnumText<ColorRange> {
  static constexpr std::array<std::string_view, 3> wire{"unknown", "limited", "full"};
  static constexpr std::array<std::string_view, 3> variant{"Unknown", "Limited", "Full"};
};
template <>
struct EnumText<ChromaSubsampling> {
  static constexpr std::array<std::string_view, 3> wire{"unknown", "4:4:4", "4:2:0"};
  static constexpr std::array<std::string_view, 3> variant{"Unknown", "C444", "C420"};
};

// A CIE 1931 xy point in steps of 0.00002 (50000 is 1.0).
struct Chromaticity {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(const Chromaticity&, const Chromaticity&) = default;
};

// SMPTE ST 2086 mastering display, in the integer units of GStreamer's mastering-display info.
struct MasteringDisplay {
  Chromaticity red{};
  Chromaticity green{};
  Chromaticity blue{};
  Chromaticity white{};
  std::uint32_t max_luminance = 0;  // steps of 0.0001 cd/m²
  std::uint32_t min_luminance = 0;
  friend bool operator==(const MasteringDisplay&, const MasteringDisplay&) = default;
};

// CTA-861.3 content light levels in cd/m².
struct ContentLight {
  std::uint16_t max_cll = 0;
  std::uint16_t max_fall = 0;
  friend bool operator==(const ContentLight&, const ContentLight&) = default;
};

struct ColorSpec {
  ColorDepth depth = ColorDepth::Unknown;
  ColorPrimaries primaries = ColorPrimaries::Unknown;
  ColorTransfer transfer = ColorTransfer::Unknown;
  ColorMatrix matrix = ColorMatrix::Unknown;
  ColorRange range = ColorRange::Unknown;
  ChromaSubsampling chroma = ChromaSubsampling::Unknown;
  std::optional<MasteringDisplay> mastering{};
  std::optional<ContentLight> light{};

  // True when nothing at all is known: every enumeration Unknown, no mastering display, no content light.
  bool is_unknown() const;
  // "HDR10 · BT.2020 · 10 bits", or "não informado" when nothing is known.
  std::string describe() const;

  friend bool operator==(const ColorSpec&, const ColorSpec&) = default;
};

BOOST_DESCRIBE_STRUCT(Chromaticity, (), (x, y))
BOOST_DESCRIBE_STRUCT(MasteringDisplay, (), (red, green, blue, white, max_luminance, min_luminance))
BOOST_DESCRIBE_STRUCT(ContentLight, (), (max_cll, max_fall))
BOOST_DESCRIBE_STRUCT(ColorSpec, (), (depth, primaries, transfer, matrix, range, chroma, mastering, light))

TAVIMO_WIRE_RECORD(Chromaticity, "Chromaticity");
TAVIMO_WIRE_RECORD(MasteringDisplay, "MasteringDisplay");
TAVIMO_WIRE_RECORD(ContentLight, "ContentLight");
// The six enumeration keys are always written, "mastering" and "light" when present; every key is defaulted.
TAVIMO_WIRE_RECORD_DEFAULTS(ColorSpec, "ColorSpec", kDefaulted);

}  // namespace tavimo::protocol
