#pragma once
// The configuration record of a peer connection of the stack: codec table, header extension map, RTP mode,
// statistics interval and buffer sizes. The client library fills it; negotiation reads it.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavimo::rtc {

enum class Codec : std::uint8_t { Opus, Pcmu, Pcma, G722, Cn, H264, H265, H266, Vp8, Vp9, Av1, Rtx, Null, Unknown };

// The encoding name of SDP's rtpmap ("opus", "H264", "rtx", ...); Unknown and Null have none.
std::string_view codec_name(Codec codec);
Codec codec_from_name(std::string_view name);  // case-insensitive
bool is_video(Codec codec);                     // H264 through AV1
bool is_audio(Codec codec);                     // Opus through CN

// Format parameters of a payload entry (SDP fmtp); every field is optional.
struct FormatParams {
  std::optional<std::uint8_t> min_ptime;
  std::optional<bool> stereo;
  std::optional<bool> sprop_stereo;
  std::optional<bool> use_inband_fec;
  std::optional<bool> use_dtx;
  std::optional<bool> level_asymmetry_allowed;
  std::optional<std::uint8_t> packetization_mode;
  std::optional<std::uint32_t> profile_level_id;  // H.264, 24 bits
  std::optional<std::uint8_t> profile_id;         // VP9 profile-id, H.265 profile-id
  std::optional<std::uint8_t> av1_profile;
  std::optional<std::uint8_t> av1_level_idx;
  std::optional<std::uint8_t> av1_tier;
  std::optional<std::uint8_t> tier_flag;  // H.265
  std::optional<std::uint8_t> level_id;   // H.265

  // Parses "key=value;key=value"; unknown keys and unreadable values are ignored.
  static FormatParams parse(std::string_view fmtp);
  // The fmtp text in a fixed key order; empty when no field is set.
  std::string to_string(std::optional<std::uint8_t> apt = std::nullopt) const;
  bool empty() const { return to_string().empty(); }
  bool operator==(const FormatParams&) const = default;
};

// One entry of the codec table.
struct PayloadParams {
  std::uint8_t pt = 0;
  std::optional<std::uint8_t> resend;  // RTX payload type
  Codec codec = Codec::Unknown;
  std::uint32_t clock_rate = 0;
  std::optional<std::uint8_t> channels;
  FormatParams format;
  bool fb_transport_cc = false;  // "transport-cc"
  bool fb_nack = false;          // "nack"
  bool fb_pli = false;           // "nack pli"
  bool fb_fir = false;           // "ccm fir"
  bool fb_remb = false;          // "goog-remb"
  bool operator==(const PayloadParams&) const = default;
};

enum class Extension : std::uint8_t {
  AudioLevel,
  AbsoluteSendTime,
  TransportSequenceNumber,
  RtpMid,
  RtpStreamId,
  RepairedRtpStreamId,
  VideoOrientation,
  AbsoluteCaptureTime,
  Unknown,
};
std::string_view extension_uri(Extension ext);
Extension extension_from_uri(std::string_view uri);

// RTP header extension ids 1..14 (one-byte form) mapped to extension kinds.
struct ExtensionMap {
  std::array<std::optional<Extension>, 15> by_id{};  // index 0 unused

  // 1 audio level, 2 absolute send time, 3 transport-wide sequence number, 4 mid, 10 rid, 11 repaired rid,
  // 13 video orientation.
  static ExtensionMap standard();
  void set(std::uint8_t id, Extension ext);  // ids outside 1..14 are ignored; a kind keeps one id
  std::optional<std::uint8_t> id_of(Extension ext) const;
  std::optional<Extension> lookup(std::uint8_t id) const;
  bool operator==(const ExtensionMap&) const = default;
};

struct PeerConfig {
  // Media goes in and out as whole RTP packets; the stack neither packetises nor depacketises.
  bool rtp_mode = false;
  // Ordered codec table; the order is the preference of offers and answers.
  std::vector<PayloadParams> codecs = default_codecs();
  ExtensionMap extensions = ExtensionMap::standard();
  std::optional<std::chrono::milliseconds> stats_interval;
  std::size_t audio_send_buffer = 50;
  // Per-stream packet count of the receive side; never below 100.
  std::size_t stream_packet_count = 100;
  // Media queued longer than this is dropped unsent: a live picture that late is no use, and keeping
  // it makes every later packet late too. Nothing: kept until sent.
  std::optional<std::chrono::milliseconds> max_send_delay = std::chrono::milliseconds(500);

  static std::vector<PayloadParams> default_codecs();

  void clear_codecs() { codecs.clear(); }
  void remove_codec(Codec codec);
  // Appends an entry with the feedback the stack gives new entries: transport-cc on all, NACK, PLI, FIR
  // and REMB on video.
  void add_codec(std::uint8_t pt, std::optional<std::uint8_t> resend, Codec codec, std::uint32_t clock_rate,
                 std::optional<std::uint8_t> channels, FormatParams format);
  // Each removes the codec's entries, then appends the stack's standard entries of it.
  void enable_h264();
  void enable_h265();
  void enable_vp9();
  void enable_av1();
  void enable_vp8();
  void enable_opus();

  std::expected<void, std::string> set_audio_send_buffer(std::size_t packets);
  void set_stream_packet_count(std::size_t packets) { stream_packet_count = packets < 100 ? 100 : packets; }
};

}  // namespace tavimo::rtc
