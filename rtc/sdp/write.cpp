/*
 * Turns a session description into SDP text. write emits the session-level lines first and then
 * one m= section per media entry, appending everything to a single string through line, which
 * supplies the CRLF. transport serves both levels, so ICE and DTLS attributes take the same form
 * in each. Optional values that are unset or empty give no line, and the lines held in the other
 * lists are copied as they stand at the end of their level. The remaining functions supply SDP
 * tokens, answer questions about directions and look up formats or the bundle group.
 */
#include <fmt/format.h>

#include "rtc/sdp/sdp.hpp"

namespace tavimo::rtc::sdp {
namespace {

// Commas separate the alternatives inside one inner list and semicolons separate the lists, so
// {{"a","b"},{"c"}} becomes "a,b;c".
std::string join(const std::vector<std::vector<std::string>>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ';';
    for (std::size_t j = 0; j < list[i].size(); ++j) {
      if (j) out += ',';
      out += list[i][j];
    }
  }
  return out;
}

void line(std::string& out, std::string_view text) {
  out += text;
  out += "\r\n";
}

void transport(std::string& out, const std::optional<std::string>& ufrag, const std::optional<std::string>& pwd,
               const std::vector<std::string>& options, const std::optional<Fingerprint>& fingerprint,
               const std::optional<Setup>& setup) {
  if (ufrag) line(out, "a=ice-ufrag:" + *ufrag);
  if (pwd) line(out, "a=ice-pwd:" + *pwd);
  if (!options.empty()) {
    std::string o = "a=ice-options:";
    // Options share one line with single spaces between them: {"x","y"} gives "a=ice-options:x y".
    for (std::size_t i = 0; i < options.size(); ++i) o += (i ? " " : "") + options[i];
    line(out, o);
  }
  if (fingerprint) line(out, fmt::format("a=fingerprint:{} {}", fingerprint->hash_function, fingerprint->value));
  if (setup) line(out, fmt::format("a=setup:{}", to_string(*setup)));
}

}  // namespace

// The views returned by these overloads point at string literals, so they stay valid for the whole
// program. The return after the switch covers a value outside the enumerators.
std::string_view to_string(MediaKind kind) {
  switch (kind) {
    case MediaKind::Audio: return "audio";
    case MediaKind::Video: return "video";
    case MediaKind::Application: return "application";
    case MediaKind::Unknown: return "unknown";
  }
  return "unknown";
}

std::string_view to_string(Direction direction) {
  switch (direction) {
    case Direction::SendRecv: return "sendrecv";
    case Direction::SendOnly: return "sendonly";
    case Direction::RecvOnly: return "recvonly";
    case Direction::Inactive: return "inactive";
  }
  return "inactive";
}

std::string_view to_string(Setup setup) {
  switch (setup) {
    case Setup::ActPass: return "actpass";
    case Setup::Active: return "active";
    case Setup::Passive: return "passive";
  }
  return "actpass";
}

// Gives the direction as the other side sees it. Only the one-way values swap; SendRecv and
// Inactive read the same from both ends.
Direction reverse(Direction direction) {
  switch (direction) {
    case Direction::SendOnly: return Direction::RecvOnly;
    case Direction::RecvOnly: return Direction::SendOnly;
    default: return direction;
  }
}

bool sends(Direction d) { return d == Direction::SendRecv || d == Direction::SendOnly; }
bool receives(Direction d) { return d == Direction::SendRecv || d == Direction::RecvOnly; }

// The result points into formats, so it is good only until that vector changes. Null means the
// payload type is not listed.
const Format* MediaSection::format(std::uint8_t pt) const {
  for (const auto& f : formats)
    if (f.pt == pt) return &f;
  return nullptr;
}

// Returns the first group with BUNDLE semantics, as a pointer into groups, or null when there is
// none.
const Group* SessionDescription::bundle() const {
  for (const auto& g : groups)
    if (g.semantics == "BUNDLE") return &g;
  return nullptr;
}

std::string write(const SessionDescription& sd) {
  std::string out;
  out.reserve(4096);
  line(out, "v=0");
  // SDP fixes the order v, o, s, t at the start, so these lines cannot be moved among the
  // attributes below.
  line(out, fmt::format("o={} {} {} {}", sd.origin_username, sd.session_id, sd.session_version, sd.origin_address));
  line(out, "s=" + sd.session_name);
  line(out, "t=" + sd.timing);
  for (const auto& g : sd.groups) {
    std::string text = "a=group:" + g.semantics;
    for (const auto& mid : g.mids) text += " " + mid;
    line(out, text);
  }
  if (sd.extmap_allow_mixed) line(out, "a=extmap-allow-mixed");
  if (sd.msid_semantic) line(out, "a=msid-semantic:" + *sd.msid_semantic);
  if (sd.ice_lite) line(out, "a=ice-lite");
  transport(out, sd.ice_ufrag, sd.ice_pwd, sd.ice_options, sd.fingerprint, sd.setup);
  for (const auto& o : sd.other) line(out, o);

  for (const auto& m : sd.media) {
    // For an unknown kind the stored kind_token is written, because to_string would put the
    // literal word "unknown" on the m= line.
    std::string mline = fmt::format("m={} {} {}", m.kind == MediaKind::Unknown ? m.kind_token : std::string(to_string(m.kind)),
                                    m.port, m.proto);
    // This list comes from fmt, while the rtpmap, rtcp-fb and fmtp lines come from formats.
    // Nothing here compares the two, so code that changes one has to change the other.
    for (const auto& f : m.fmt) mline += " " + f;
    line(out, mline);
    // A c= line has to stand between the m= line and the first a= line of its section.
    if (!m.connection.empty()) line(out, "c=" + m.connection);
    if (m.rtcp) line(out, "a=rtcp:" + *m.rtcp);
    transport(out, m.ice_ufrag, m.ice_pwd, m.ice_options, m.fingerprint, m.setup);
    if (!m.mid.empty()) line(out, "a=mid:" + m.mid);
    if (m.extmap_allow_mixed) line(out, "a=extmap-allow-mixed");
    for (const auto& e : m.extmaps) {
      // The direction is a suffix of the id, as in "a=extmap:3/sendonly uri", and is left out when
      // unset.
      if (e.direction) line(out, fmt::format("a=extmap:{}/{} {}", e.id, to_string(*e.direction), e.uri));
      else line(out, fmt::format("a=extmap:{} {}", e.id, e.uri));
    }
    if (m.direction) line(out, fmt::format("a={}", to_string(*m.direction)));
    if (m.msid) line(out, "a=msid:" + *m.msid);
    if (m.rtcp_mux) line(out, "a=rtcp-mux");
    if (m.rtcp_rsize) line(out, "a=rtcp-rsize");
    for (const auto& f : m.formats) {
      // A format without an rtpmap still gets its rtcp-fb and fmtp lines below.
      if (f.has_rtpmap) {
        // The channel count is a third part after the clock rate: "opus/48000/2" with it,
        // "VP8/90000" without.
        if (f.channels) line(out, fmt::format("a=rtpmap:{} {}/{}/{}", f.pt, f.encoding, f.clock_rate, *f.channels));
        else line(out, fmt::format("a=rtpmap:{} {}/{}", f.pt, f.encoding, f.clock_rate));
      }
      for (const auto& fb : f.rtcp_fb) line(out, fmt::format("a=rtcp-fb:{} {}", f.pt, fb));
      if (!f.fmtp.empty()) line(out, fmt::format("a=fmtp:{} {}", f.pt, f.fmtp));
    }
    for (const auto& r : m.rids) {
      std::string text = fmt::format("a=rid:{} {}", r.id, r.send ? "send" : "recv");
      if (!r.restrictions.empty()) text += " " + r.restrictions;
      line(out, text);
    }
    if (m.simulcast) {
      std::string text = "a=simulcast:";
      if (!m.simulcast->send.empty()) text += "send " + join(m.simulcast->send);
      // The separating space is needed only when a send part came first. Send {{"h"},{"l"}} with
      // receive {{"x"}} gives "a=simulcast:send h;l recv x".
      if (!m.simulcast->recv.empty()) text += std::string(m.simulcast->send.empty() ? "" : " ") + "recv " + join(m.simulcast->recv);
      line(out, text);
    }
    for (const auto& g : m.ssrc_groups) {
      std::string text = "a=ssrc-group:" + g.semantics;
      for (auto s : g.ssrcs) text += fmt::format(" {}", s);
      line(out, text);
    }
    for (const auto& s : m.ssrcs) {
      // An attribute without a value is written without the colon.
      if (s.value.empty()) line(out, fmt::format("a=ssrc:{} {}", s.ssrc, s.name));
      else line(out, fmt::format("a=ssrc:{} {}:{}", s.ssrc, s.name, s.value));
    }
    if (m.sctp_port) line(out, fmt::format("a=sctp-port:{}", *m.sctp_port));
    if (m.max_message_size) line(out, fmt::format("a=max-message-size:{}", *m.max_message_size));
    if (m.bundle_only) line(out, "a=bundle-only");
    // Candidates are stored without their "a=" prefix, unlike the entries of other, which are
    // complete lines.
    for (const auto& c : m.candidates) line(out, "a=" + c);
    if (m.end_of_candidates) line(out, "a=end-of-candidates");
    for (const auto& o : m.other) line(out, o);
  }
  return out;
}

}  // namespace tavimo::rtc::sdp
