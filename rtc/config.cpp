/*
 * Translates codec names, fmtp parameters and header extension URIs between SDP text and typed
 * values, and builds the payload table of a peer. Text that cannot be read becomes nothing or
 * Unknown, not an error. The enable functions work on a plain table, so default_codecs and the
 * PeerConfig members share them. Each removes its codec, then appends entries through add_to.
 * Their payload and resend numbers do not overlap, so they combine in any order.
 */
#include "rtc/config.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "rtc/net/decimal.hpp"

namespace tavimo::rtc {
namespace {

// The size check comes first because std::equal reads b for the full length of a. The casts keep
// std::tolower from getting negative values, which is undefined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}


// Reads the whole string as an unsigned number or gives nothing: a sign, a blank or a trailing
// character fails. Parsing in 64 bits before the range check makes "300" as uint8_t nothing rather
// than 44.
template <typename T>
std::optional<T> number(std::string_view s, int base = 10) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(v);
}

std::optional<bool> flag(std::string_view s) {
  if (s == "1") return true;
  if (s == "0") return false;
  return std::nullopt;
}

}  // namespace

std::string_view codec_name(Codec codec) {
  switch (codec) {
    case Codec::Opus: return "opus";
    case Codec::Pcmu: return "PCMU";
    case Codec::Pcma: return "PCMA";
    case Codec::G722: return "G722";
    case Codec::Cn: return "CN";
    case Codec::H264: return "H264";
    case Codec::H265: return "H265";
    case Codec::H266: return "H266";
    case Codec::Vp8: return "VP8";
    case Codec::Vp9: return "VP9";
    case Codec::Av1: return "AV1";
    case Codec::Rtx: return "rtx";
    case Codec::Null: return "";
    case Codec::Unknown: return "";
  }
  return "";
}

// Searches the names codec_name gives, ignoring case, so a codec added there must also join this
// list.
Codec codec_from_name(std::string_view name) {
  for (auto c : {Codec::Opus, Codec::Pcmu, Codec::Pcma, Codec::G722, Codec::Cn, Codec::H264, Codec::H265, Codec::H266,
                 Codec::Vp8, Codec::Vp9, Codec::Av1, Codec::Rtx})
    if (iequals(name, codec_name(c))) return c;
  // A second spelling accepted on input; codec_name writes AV1 back.
  if (iequals(name, "AV1X")) return Codec::Av1;
  return Codec::Unknown;
}

// Relies on the order of the Codec enumerators, as is_audio does: a new codec must be declared
// inside the right range to be classified.
bool is_video(Codec codec) { return codec >= Codec::H264 && codec <= Codec::Av1; }
bool is_audio(Codec codec) { return codec <= Codec::Cn; }

// Splits at ';' and then at the first '='. Items without '=' and unknown keys are dropped, among
// them apt, which to_string takes as an argument. When a key repeats the last one counts, and an
// unreadable last value clears an earlier good one.
FormatParams FormatParams::parse(std::string_view fmtp) {
  FormatParams p;
  while (!fmtp.empty()) {
    auto semi = fmtp.find(';');
    auto item = trim_blanks(fmtp.substr(0, semi));
    // Without a semicolon this was the last item and the empty view ends the loop; npos + 1 would
    // wrap to 0 and read the same item forever.
    fmtp = semi == std::string_view::npos ? std::string_view{} : fmtp.substr(semi + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = trim_blanks(item.substr(0, eq));
    auto value = trim_blanks(item.substr(eq + 1));
    if (iequals(key, "minptime")) p.min_ptime = number<std::uint8_t>(value);
    else if (iequals(key, "stereo")) p.stereo = flag(value);
    else if (iequals(key, "sprop-stereo")) p.sprop_stereo = flag(value);
    else if (iequals(key, "useinbandfec")) p.use_inband_fec = flag(value);
    else if (iequals(key, "usedtx")) p.use_dtx = flag(value);
    else if (iequals(key, "level-asymmetry-allowed")) p.level_asymmetry_allowed = flag(value);
    else if (iequals(key, "packetization-mode")) p.packetization_mode = number<std::uint8_t>(value);
    else if (iequals(key, "profile-level-id")) {
      // The length is checked because fewer hex digits would still parse: "42e01f" gives 0x42e01f,
      // "42e0" gives nothing.
      auto v = value.size() == 6 ? number<std::uint32_t>(value, 16) : std::nullopt;
      p.profile_level_id = v;
    } else if (iequals(key, "profile-id")) p.profile_id = number<std::uint8_t>(value);
    else if (iequals(key, "profile")) p.av1_profile = number<std::uint8_t>(value);
    else if (iequals(key, "level-idx")) p.av1_level_idx = number<std::uint8_t>(value);
    else if (iequals(key, "tier")) p.av1_tier = number<std::uint8_t>(value);
    else if (iequals(key, "tier-flag")) p.tier_flag = number<std::uint8_t>(value);
    else if (iequals(key, "level-id")) p.level_id = number<std::uint8_t>(value);
  }
  return p;
}

// Writes only the parameters that are set, in a fixed order. apt names the payload type an RTX
// entry repairs: 96 with no other parameter gives "apt=96".
std::string FormatParams::to_string(std::optional<std::uint8_t> apt) const {
  std::string out;
  auto add = [&out](std::string_view key, const std::string& value) {
    if (!out.empty()) out += ';';
    out += key;
    out += '=';
    out += value;
  };
  auto add_num = [&](std::string_view key, const auto& v) {
    if (v) add(key, std::to_string(static_cast<unsigned>(*v)));
  };
  auto add_flag = [&](std::string_view key, const std::optional<bool>& v) {
    if (v) add(key, *v ? "1" : "0");
  };
  add_num("apt", apt);
  add_num("minptime", min_ptime);
  add_flag("stereo", stereo);
  add_flag("sprop-stereo", sprop_stereo);
  add_flag("useinbandfec", use_inband_fec);
  add_flag("usedtx", use_dtx);
  add_flag("level-asymmetry-allowed", level_asymmetry_allowed);
  add_num("packetization-mode", packetization_mode);
  // Padded to six digits because parse accepts no other length; 0x0b001f would otherwise shrink to
  // "b001f".
  if (profile_level_id) add("profile-level-id", fmt::format("{:06x}", *profile_level_id));
  add_num("profile-id", profile_id);
  add_num("profile", av1_profile);
  add_num("level-idx", av1_level_idx);
  add_num("tier", av1_tier);
  add_num("tier-flag", tier_flag);
  add_num("level-id", level_id);
  return out;
}

std::string_view extension_uri(Extension ext) {
  switch (ext) {
    case Extension::AudioLevel: return "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
    case Extension::AbsoluteSendTime: return "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
    case Extension::TransportSequenceNumber:
      return "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
    case Extension::RtpMid: return "urn:ietf:params:rtp-hdrext:sdes:mid";
    case Extension::RtpStreamId: return "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
    case Extension::RepairedRtpStreamId: return "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
    case Extension::VideoOrientation: return "urn:3gpp:video-orientation";
    case Extension::AbsoluteCaptureTime: return "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";
    case Extension::Unknown: return "";
  }
  return "";
}

Extension extension_from_uri(std::string_view uri) {
  for (auto e : {Extension::AudioLevel, Extension::AbsoluteSendTime, Extension::TransportSequenceNumber,
                 Extension::RtpMid, Extension::RtpStreamId, Extension::RepairedRtpStreamId,
                 Extension::VideoOrientation, Extension::AbsoluteCaptureTime})
    if (uri == extension_uri(e)) return e;
  return Extension::Unknown;
}

ExtensionMap ExtensionMap::standard() {
  ExtensionMap m;
  m.set(1, Extension::AudioLevel);
  m.set(2, Extension::AbsoluteSendTime);
  m.set(3, Extension::TransportSequenceNumber);
  m.set(4, Extension::RtpMid);
  m.set(10, Extension::RtpStreamId);
  m.set(11, Extension::RepairedRtpStreamId);
  m.set(13, Extension::VideoOrientation);
  return m;
}

// Ids outside 1 to 14, the range of one-byte RTP header extensions, are ignored. An extension
// keeps at most one id: after set(1, AudioLevel), set(5, AudioLevel) empties id 1 and replaces
// whatever id 5 held.
void ExtensionMap::set(std::uint8_t id, Extension ext) {
  if (id < 1 || id > 14) return;
  for (auto& slot : by_id)
    if (slot == ext) slot.reset();
  by_id[id] = ext;
}

std::optional<std::uint8_t> ExtensionMap::id_of(Extension ext) const {
  for (std::uint8_t id = 1; id <= 14; ++id)
    if (by_id[id] == ext) return id;
  return std::nullopt;
}

// The id is checked before it serves as an index, so 0 or 15 gives nothing, like a free id.
std::optional<Extension> ExtensionMap::lookup(std::uint8_t id) const {
  if (id < 1 || id > 14) return std::nullopt;
  return by_id[id];
}

namespace {
using Table = std::vector<PayloadParams>;

void remove_from(Table& codecs, Codec codec) {
  std::erase_if(codecs, [codec](const PayloadParams& p) { return p.codec == codec; });
}

void add_to(Table& codecs, std::uint8_t pt, std::optional<std::uint8_t> resend, Codec codec, std::uint32_t clock_rate,
            std::optional<std::uint8_t> channels, FormatParams format) {
  PayloadParams p;
  p.pt = pt;
  p.resend = resend;
  p.codec = codec;
  p.clock_rate = clock_rate;
  p.channels = channels;
  p.format = format;
  p.fb_transport_cc = true;
  bool video = is_video(codec);
  // Retransmission requests, keyframe requests and REMB are for video; other entries get
  // transport-wide congestion feedback alone.
  p.fb_nack = p.fb_pli = p.fb_fir = p.fb_remb = video;
  codecs.push_back(p);
}

// Removing first keeps a repeated call from doubling the entries, but also drops H264 entries made
// by add_codec and moves the codec to the end of the table.
void enable_h264_in(Table& codecs) {
  remove_from(codecs, Codec::H264);
  struct Entry {
    std::uint8_t pt, rtx, mode;
    std::uint32_t plid;
  };
  // One entry per pair of profile-level-id and packetization mode. The first reads: payload type
  // 127, resent on 121, mode 1, profile-level-id 42001f.
  for (auto e : {Entry{127, 121, 1, 0x42001f}, Entry{125, 107, 0, 0x42001f}, Entry{108, 109, 1, 0x42e01f},
                 Entry{124, 120, 0, 0x42e01f}, Entry{123, 119, 1, 0x4d001f}, Entry{35, 36, 0, 0x4d001f},
                 Entry{114, 115, 1, 0x64001f}}) {
    FormatParams f;
    f.level_asymmetry_allowed = true;
    f.packetization_mode = e.mode;
    f.profile_level_id = e.plid;
    add_to(codecs, e.pt, e.rtx, Codec::H264, 90000, std::nullopt, f);
  }
}

void enable_h265_in(Table& codecs) {
  remove_from(codecs, Codec::H265);
  FormatParams f;
  f.profile_id = 1;
  f.tier_flag = 0;
  f.level_id = 180;
  add_to(codecs, 102, 103, Codec::H265, 90000, std::nullopt, f);
}

// The two profiles need separate payload types because one entry holds a single profile_id.
void enable_vp9_in(Table& codecs) {
  remove_from(codecs, Codec::Vp9);
  FormatParams p0, p2;
  p0.profile_id = 0;
  p2.profile_id = 2;
  add_to(codecs, 98, 99, Codec::Vp9, 90000, std::nullopt, p0);
  add_to(codecs, 100, 101, Codec::Vp9, 90000, std::nullopt, p2);
}

void enable_av1_in(Table& codecs) {
  remove_from(codecs, Codec::Av1);
  add_to(codecs, 45, 46, Codec::Av1, 90000, std::nullopt, {});
}

void enable_vp8_in(Table& codecs) {
  remove_from(codecs, Codec::Vp8);
  add_to(codecs, 96, 97, Codec::Vp8, 90000, std::nullopt, {});
}

// There is no resend number, so no RTX for Opus; its format writes as
// "minptime=10;useinbandfec=1". SDP signals Opus as 48000 Hz with two channels whatever the audio
// holds.
void enable_opus_in(Table& codecs) {
  remove_from(codecs, Codec::Opus);
  FormatParams f;
  f.min_ptime = 10;
  f.use_inband_fec = true;
  add_to(codecs, 111, std::nullopt, Codec::Opus, 48000, 2, f);
}

}  // namespace

// Gives 12 entries in call order: one Opus, one VP8, seven H264, two VP9 and one AV1. H265 joins
// only through enable_h265 or add_codec.
std::vector<PayloadParams> PeerConfig::default_codecs() {
  Table t;
  enable_opus_in(t);
  enable_vp8_in(t);
  enable_h264_in(t);
  enable_vp9_in(t);
  enable_av1_in(t);
  return t;
}

void PeerConfig::remove_codec(Codec codec) { remove_from(codecs, codec); }
// Unlike the enable functions this keeps existing entries of the codec, so several formats can be
// added in turn. The caller picks unused numbers.
void PeerConfig::add_codec(std::uint8_t pt, std::optional<std::uint8_t> resend, Codec codec, std::uint32_t clock_rate,
                           std::optional<std::uint8_t> channels, FormatParams format) {
  add_to(codecs, pt, resend, codec, clock_rate, channels, format);
}
void PeerConfig::enable_h264() { enable_h264_in(codecs); }
void PeerConfig::enable_h265() { enable_h265_in(codecs); }
void PeerConfig::enable_vp9() { enable_vp9_in(codecs); }
void PeerConfig::enable_av1() { enable_av1_in(codecs); }
void PeerConfig::enable_vp8() { enable_vp8_in(codecs); }
void PeerConfig::enable_opus() { enable_opus_in(codecs); }

// Zero gives an error and leaves the earlier size in place.
std::expected<void, std::string> PeerConfig::set_audio_send_buffer(std::size_t packets) {
  if (packets == 0) return std::unexpected(std::string("audio send buffer must hold at least one packet"));
  audio_send_buffer = packets;
  return {};
}

}  // namespace tavimo::rtc
