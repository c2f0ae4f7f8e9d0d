#pragma once
// The texts of the peer transport: error texts and log messages.
#include <string_view>

namespace tavimo::client::texts {

inline constexpr std::string_view kAnswerWithoutOffer = "answer without a pending offer";
inline constexpr std::string_view kNoOffer = "sdp_api().apply() produced no offer";
inline constexpr std::string_view kSendTimeout = "udp send timeout";
inline constexpr std::string_view kSendDropped = "udp send failed, datagram dropped";
inline constexpr std::string_view kBufferCapped = "udp socket buffer capped by the system";

}  // namespace tavimo::client::texts
