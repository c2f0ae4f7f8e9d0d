#pragma once
// The received video codecs; the order is fixed (it indexes the decoder table).
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavimo::decode {

enum class VideoCodec : std::uint8_t { H264, H265, Vp9, Av1, Vp8 };

inline constexpr std::uint8_t kVideoCodecCount = 5;

constexpr std::string_view video_codec_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return "H.264";
    case VideoCodec::H265: return "H.265";
    case VideoCodec::Vp9: return "VP9";
    case VideoCodec::Av1: return "AV1";
    case VideoCodec::Vp8: return "VP8";
  }
  return "?";
}

constexpr std::optional<VideoCodec> video_codec_from_index(std::uint8_t index) {
  if (index >= kVideoCodecCount) return std::nullopt;
  return static_cast<VideoCodec>(index);
}

}  // namespace tavimo::decode
