#pragma once
// The payload types an accepted answer negotiated on a media leg, and the stack configuration of a
// transmission's peer.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "app/settings/enums.hpp"
#include "client/peer/peer.hpp"
#include "client/peer/peer_error.hpp"
#include "rtc/config.hpp"

namespace tavimo::session {

enum class MediaSide : std::uint8_t { Video, Audio };

// What the lookups read of a peer: per media (absent when the peer has no such media) the payload types
// its line lists (empty meaning any), and the negotiated payload entries in the peer's order.
struct NegotiatedMedia {
  std::optional<std::vector<std::uint8_t>> video;
  std::optional<std::vector<std::uint8_t>> audio;
  std::vector<rtc::PayloadParams> entries;
};

NegotiatedMedia negotiated_media(client::Peer& peer);

// The codec's name as the lookups' errors show it ("Vp9", "H264", "Opus").
std::string_view payload_codec_name(rtc::Codec codec);

// The first negotiated payload of `codec` on that media.
std::expected<std::uint8_t, client::PeerError> find_entry_by_code(const NegotiatedMedia& media, MediaSide side,
                                                                  rtc::Codec codec);
// The first H.264 payload that is Main with packetization-mode 1 and level-asymmetry-allowed 1, else the first.
std::expected<std::uint8_t, client::PeerError> find_h264_entry(const NegotiatedMedia& media, MediaSide side,
                                                               rtc::Codec codec);
// The first H.265 payload of the wanted profile (Main 10, or Main; an incomplete entry counts as Main),
// else the first.
std::expected<std::uint8_t, client::PeerError> find_h265_entry(const NegotiatedMedia& media, MediaSide side,
                                                               rtc::Codec codec, bool main10);
// The video payload type of a transmission's codec.
std::expected<std::uint8_t, client::PeerError> find_entries_for_kind(const NegotiatedMedia& media,
                                                                     settings::VideoCodec codec, bool main10);

rtc::Codec rtc_codec(settings::VideoCodec codec);

// The peer configuration of a transmission: the client's fixed options, only the codec's video payloads,
// Opus when `audio`, and for H.265 with `main10` the Main 10 payload (106, retransmitted as 110).
rtc::PeerConfig rtc_media_config(settings::VideoCodec codec, bool audio, bool main10);

}  // namespace tavimo::session
