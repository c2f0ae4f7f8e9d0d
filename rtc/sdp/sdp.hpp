#pragma once
// Session descriptions (RFC 8866) as WebRTC uses them in unified plan: the model, its parser and writer.
// Attributes the model does not know are kept as they came, so a description parses back equal.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavimo::rtc::sdp {

enum class MediaKind : std::uint8_t { Audio, Video, Application, Unknown };
enum class Direction : std::uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };
enum class Setup : std::uint8_t { ActPass, Active, Passive };

std::string_view to_string(MediaKind kind);
std::string_view to_string(Direction direction);
std::string_view to_string(Setup setup);
// The direction the other side takes: send-only ↔ receive-only; send-and-receive and inactive stay.
Direction reverse(Direction direction);
bool sends(Direction direction);
bool receives(Direction direction);

struct Fingerprint {
  std::string hash_function;  // "sha-256"
  std::string value;          // upper-case hex pairs separated by ':'
  bool operator==(const Fingerprint&) const = default;
};

struct Group {
  std::string semantics;  // "BUNDLE"
  std::vector<std::string> mids;
  bool operator==(const Group&) const = default;
};

// One payload type of a media line: rtpmap, fmtp and rtcp-fb lines together.
struct Format {
  std::uint8_t pt = 0;
  std::string encoding;  // as written ("H264", "opus", "rtx")
  std::uint32_t clock_rate = 0;
  std::optional<std::uint16_t> channels;
  std::string fmtp;                // the text after "a=fmtp:<pt> "
  std::vector<std::string> rtcp_fb;  // "nack", "nack pli", "transport-cc", ...
  bool has_rtpmap = false;           // static payload types may come without one
  bool operator==(const Format&) const = default;
};

struct ExtMap {
  std::uint8_t id = 0;
  std::optional<Direction> direction;
  std::string uri;
  bool operator==(const ExtMap&) const = default;
};

struct Rid {
  std::string id;
  bool send = true;           // "send" or "recv"
  std::string restrictions;   // the rest of the line, kept as written
  bool operator==(const Rid&) const = default;
};

// a=simulcast: send and receive lists; each entry is one stream, with its alternatives, "~" for paused.
struct Simulcast {
  std::vector<std::vector<std::string>> send;
  std::vector<std::vector<std::string>> recv;
  bool operator==(const Simulcast&) const = default;
};

struct SsrcAttribute {
  std::uint32_t ssrc = 0;
  std::string name;   // "cname", "msid"
  std::string value;  // may be empty
  bool operator==(const SsrcAttribute&) const = default;
};

struct SsrcGroup {
  std::string semantics;  // "FID", "SIM"
  std::vector<std::uint32_t> ssrcs;
  bool operator==(const SsrcGroup&) const = default;
};

struct MediaSection {
  MediaKind kind = MediaKind::Video;
  std::string kind_token;  // the media token when the kind is Unknown
  std::uint16_t port = 9;
  std::string proto = "UDP/TLS/RTP/SAVPF";
  std::vector<std::string> fmt;  // payload types as written, or "webrtc-datachannel"
  std::string connection = "IN IP4 0.0.0.0";
  std::optional<std::string> rtcp;  // a=rtcp value
  std::string mid;
  std::optional<Direction> direction;
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  std::vector<std::string> ice_options;
  std::optional<Fingerprint> fingerprint;
  std::optional<Setup> setup;
  std::optional<std::string> msid;
  std::vector<Format> formats;
  std::vector<ExtMap> extmaps;
  bool extmap_allow_mixed = false;
  std::vector<Rid> rids;
  std::optional<Simulcast> simulcast;
  std::vector<SsrcGroup> ssrc_groups;
  std::vector<SsrcAttribute> ssrcs;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  std::optional<std::uint16_t> sctp_port;
  std::optional<std::uint32_t> max_message_size;
  std::vector<std::string> candidates;  // "candidate:..." as written (parsed by the ICE layer)
  bool end_of_candidates = false;
  bool bundle_only = false;
  std::vector<std::string> other;  // lines the model does not know, as written ("a=...", "b=...")

  // Port 0 rejects a line, except a bundle-only line that rides on the bundle's transport.
  bool rejected() const { return port == 0 && !bundle_only; }
  const Format* format(std::uint8_t pt) const;
  bool operator==(const MediaSection&) const = default;
};

struct SessionDescription {
  std::string origin_username = "-";
  std::uint64_t session_id = 0;
  std::uint64_t session_version = 2;
  std::string origin_address = "IN IP4 127.0.0.1";
  std::string session_name = "-";
  std::string timing = "0 0";
  std::optional<std::string> ice_ufrag;
  std::optional<std::string> ice_pwd;
  bool ice_lite = false;
  std::vector<std::string> ice_options;
  std::optional<Fingerprint> fingerprint;
  std::optional<Setup> setup;
  std::vector<Group> groups;
  std::optional<std::string> msid_semantic;  // "WMS" or "WMS *" ...
  bool extmap_allow_mixed = false;
  std::vector<std::string> other;  // as in MediaSection
  std::vector<MediaSection> media;

  // Media-level values win over session-level ones.
  std::optional<std::string> ice_ufrag_of(const MediaSection& m) const { return m.ice_ufrag ? m.ice_ufrag : ice_ufrag; }
  std::optional<std::string> ice_pwd_of(const MediaSection& m) const { return m.ice_pwd ? m.ice_pwd : ice_pwd; }
  std::optional<Fingerprint> fingerprint_of(const MediaSection& m) const {
    return m.fingerprint ? m.fingerprint : fingerprint;
  }
  std::optional<Setup> setup_of(const MediaSection& m) const { return m.setup ? m.setup : setup; }
  const Group* bundle() const;
  bool operator==(const SessionDescription&) const = default;
};

struct ParseError {
  std::size_t line = 0;  // 1-based
  std::string message;
  std::string to_string() const;
};

std::expected<SessionDescription, ParseError> parse(std::string_view text);
std::string write(const SessionDescription& description);

}  // namespace tavimo::rtc::sdp
