/*
 * Picks payload type numbers for a codec out of what a peer negotiated, and trims a peer
 * configuration to one video codec. A lookup starts from the snapshot that negotiated_media takes;
 * the find functions read that snapshot and never the peer. They share one filter, candidates,
 * which yields a non-empty list in negotiated order or an error, and differ in which entry of that
 * list they prefer. When no entry has the preferred format they fall back to the first one, so a
 * codec that was negotiated at all gives a number.
 */
#include "app/session/payload_lookup.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <string>

#include "client/peer/peer_config.hpp"

namespace tavimo::session {

namespace {

constexpr std::uint8_t kMain10Pt = 106;

// Dereferences `mid` unchecked, so the caller must have tested it. A mid without a media line
// gives an empty list, which candidates reads as "any payload type".
std::vector<std::uint8_t> listed_types(client::Peer& peer, const std::optional<rtc::Mid>& mid) {
  std::vector<std::uint8_t> types;
  if (const auto* line = peer.stack().negotiation().media(*mid)) {
    for (const auto& p : line->payloads) types.push_back(p.pt);
  }
  return types;
}

// The pointers lead into `media.entries` and last only while that vector is alive and unchanged.
// Success never carries an empty list, which is why the callers may use front() directly.
std::expected<std::vector<const rtc::PayloadParams*>, client::PeerError> candidates(const NegotiatedMedia& media,
                                                                                    MediaSide side,
                                                                                    rtc::Codec codec) {
  const auto& listed = side == MediaSide::Video ? media.video : media.audio;
  if (!listed) {
    return std::unexpected(
        client::PeerError::rtc(fmt::format("no {} media on this leg", side == MediaSide::Video ? "Video" : "Audio")));
  }
  std::vector<const rtc::PayloadParams*> found;
  for (const auto& entry : media.entries) {
    if (entry.codec != codec) continue;
    // With listed types {96, 102} and H.264 entries at 96, 102 and 108, the entry at 108 is
    // dropped; with an empty list all three stay.
    if (!listed->empty() && std::ranges::find(*listed, entry.pt) == listed->end()) continue;
    found.push_back(&entry);
  }
  if (found.empty()) {
    return std::unexpected(client::PeerError::rtc(fmt::format("{} not negotiated", payload_codec_name(codec))));
  }
  return found;
}

// The profile is the top byte of the 24-bit profile-level-id: 0x4D001F shifted by 16 gives 0x4D,
// Main, while 0x42E01F gives 0x42 and fails. The constraint and level bytes are ignored.
bool h264_main_mode1(const rtc::FormatParams& f) {
  return f.profile_level_id && ((*f.profile_level_id >> 16) & 0xFF) == 0x4D && f.level_asymmetry_allowed == true &&
         f.packetization_mode == 1;
}

// Profile-id 2 is Main 10; anything else, or an entry without profile-id, tier and level, is Main.
bool h265_is_main10(const rtc::FormatParams& f) {
  return f.profile_id && f.tier_flag && f.level_id && *f.profile_id == 2;
}

}  // namespace

// A side without a mid stays nullopt, which the lookups report as an error, unlike an empty list.
// `entries` holds the whole payload table; narrowing it to one side is left to candidates.
NegotiatedMedia negotiated_media(client::Peer& peer) {
  NegotiatedMedia media;
  const auto& state = peer.state();
  if (state.video_mid) media.video = listed_types(peer, state.video_mid);
  if (state.audio_mid) media.audio = listed_types(peer, state.audio_mid);
  media.entries = peer.stack().payload_table();
  return media;
}

std::string_view payload_codec_name(rtc::Codec codec) {
  // Indexed by the enum's numeric value, so the order must follow rtc::Codec; a codec inserted in
  // the middle there would shift the names after it.
  static constexpr std::array<std::string_view, 14> names = {"Opus", "PCMU", "PCMA", "G722", "CN",   "H264", "H265",
                                                             "H266", "Vp8",  "Vp9",  "Av1",  "Rtx",  "Null", "Unknown"};
  const auto index = static_cast<std::size_t>(codec);
  return index < names.size() ? names[index] : names.back();
}

std::expected<std::uint8_t, client::PeerError> find_entry_by_code(const NegotiatedMedia& media, MediaSide side,
                                                                  rtc::Codec codec) {
  auto found = candidates(media, side, codec);
  if (!found) return std::unexpected(found.error());
  return found->front()->pt;
}

std::expected<std::uint8_t, client::PeerError> find_h264_entry(const NegotiatedMedia& media, MediaSide side,
                                                               rtc::Codec codec) {
  auto found = candidates(media, side, codec);
  if (!found) return std::unexpected(found.error());
  // With 96 as 0x42E01F and 102 as a matching Main entry, 102 wins although 96 comes first.
  for (const auto* entry : *found)
    if (h264_main_mode1(entry->format)) return entry->pt;
  return found->front()->pt;
}

std::expected<std::uint8_t, client::PeerError> find_h265_entry(const NegotiatedMedia& media, MediaSide side,
                                                               rtc::Codec codec, bool main10) {
  auto found = candidates(media, side, codec);
  if (!found) return std::unexpected(found.error());
  // Comparing with `main10` serves both wishes. If only a Main entry was negotiated and `main10`
  // is set, the caller still gets that Main entry, without an error.
  for (const auto* entry : *found)
    if (h265_is_main10(entry->format) == main10) return entry->pt;
  return found->front()->pt;
}

rtc::Codec rtc_codec(settings::VideoCodec codec) {
  switch (codec) {
    case settings::VideoCodec::H264: return rtc::Codec::H264;
    case settings::VideoCodec::H265: return rtc::Codec::H265;
    case settings::VideoCodec::Vp9: return rtc::Codec::Vp9;
    case settings::VideoCodec::Av1: return rtc::Codec::Av1;
    case settings::VideoCodec::Vp8: return rtc::Codec::Vp8;
  }
  // Reached only by a value outside the enumerators listed above.
  return rtc::Codec::Unknown;
}

std::expected<std::uint8_t, client::PeerError> find_entries_for_kind(const NegotiatedMedia& media,
                                                                     settings::VideoCodec codec, bool main10) {
  switch (codec) {
    case settings::VideoCodec::H264: return find_h264_entry(media, MediaSide::Video, rtc::Codec::H264);
    case settings::VideoCodec::H265: return find_h265_entry(media, MediaSide::Video, rtc::Codec::H265, main10);
    default: return find_entry_by_code(media, MediaSide::Video, rtc_codec(codec));
  }
}

rtc::PeerConfig rtc_media_config(settings::VideoCodec codec, bool audio, bool main10) {
  auto config = client::peer_config(true);
  const auto wanted = rtc_codec(codec);
  std::erase_if(config.codecs, [&](const rtc::PayloadParams& p) {
    if (rtc::is_video(p.codec) && p.codec != wanted) return true;
    // H.265 entries get this far only when H.265 is the wanted codec. With `main10` the Main
    // entries stay too, which leaves find_h265_entry its fallback.
    if (p.codec == rtc::Codec::H265 && p.pt == kMain10Pt && !main10) return true;
    if (p.codec == rtc::Codec::Opus && !audio) return true;
    return false;
  });
  return config;
}

}  // namespace tavimo::session
