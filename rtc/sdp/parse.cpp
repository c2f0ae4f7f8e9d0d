/*
 * Turns SDP text into a SessionDescription in a single pass, one line at a time. The parser's run
 * loop cuts out a line and dispatches on its letter; handlers either store typed fields or hand
 * the raw line to keep, and return an error text that run pairs with the line number. A pointer to
 * the current media section is the shared state: null means session level, and each m= line moves
 * it on, so the order of lines decides where a value lands. The first error ends the parse and
 * discards what was gathered.
 */
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "rtc/net/decimal.hpp"

#include "rtc/sdp/sdp.hpp"

namespace tavimo::rtc::sdp {
namespace {


// Splits at runs of spaces.
std::vector<std::string_view> words(std::string_view s) {
  // The views point into s, so they live only as long as the caller's text; callers copy what they
  // keep.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    // Trailing spaces leave an empty last word, which this test drops: "a  b " gives "a" and "b".
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Cuts at the first c only, so later ones stay in the second part: "a:b:c" gives "a" and "b:c".
// Without c the second part is empty, just as when c comes last; a caller that must tell these
// apart has to look for c itself.
std::pair<std::string_view, std::string_view> split_once(std::string_view s, char c) {
  auto pos = s.find(c);
  if (pos == std::string_view::npos) return {s, {}};
  return {s.substr(0, pos), s.substr(pos + 1)};
}

// An unmatched word means different things to the callers: attribute goes on to try other names,
// while an extmap direction suffix becomes an error.
std::optional<Direction> direction_of(std::string_view s) {
  if (s == "sendrecv") return Direction::SendRecv;
  if (s == "sendonly") return Direction::SendOnly;
  if (s == "recvonly") return Direction::RecvOnly;
  if (s == "inactive") return Direction::Inactive;
  return std::nullopt;
}

std::optional<Setup> setup_of(std::string_view s) {
  if (s == "actpass") return Setup::ActPass;
  if (s == "active") return Setup::Active;
  if (s == "passive") return Setup::Passive;
  return std::nullopt;
}

// Semicolons separate streams and commas the alternatives of one stream: "hi;mid,lo" gives {{hi},
// {mid, lo}}. Empty entries are dropped at both levels, and a leading "~" stays part of the id.
std::vector<std::vector<std::string>> simulcast_list(std::string_view s) {
  std::vector<std::vector<std::string>> out;
  while (!s.empty()) {
    auto [stream, rest] = split_once(s, ';');
    std::vector<std::string> alternatives;
    while (!stream.empty()) {
      auto [alt, more] = split_once(stream, ',');
      if (!alt.empty()) alternatives.emplace_back(alt);
      stream = more;
    }
    if (!alternatives.empty()) out.push_back(std::move(alternatives));
    s = rest;
  }
  return out;
}

// Finds the entry for pt or appends one, so rtpmap, fmtp and rtcp-fb lines meet in the same Format
// whatever their order. The reference is good only until the next append to m.formats, which may
// move the elements.
Format& format_for(MediaSection& m, std::uint8_t pt) {
  for (auto& f : m.formats)
    if (f.pt == pt) return f;
  Format f;
  f.pt = pt;
  m.formats.push_back(std::move(f));
  return m.formats.back();
}

class Parser {
public:
  std::expected<SessionDescription, ParseError> run(std::string_view text) {
    std::size_t line_no = 0;
    bool seen_version = false;
    while (!text.empty()) {
      auto nl = text.find('\n');
      auto line = text.substr(0, nl);
      // The last line may lack a newline; emptying text then ends the loop, and substr with npos
      // above has already taken the whole remainder.
      text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
      ++line_no;
      // Accepts both CRLF and bare LF line ends.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Blank lines are skipped but already counted, so error numbers match the input text.
      if (trim_blanks(line).empty()) continue;
      if (line.size() < 2 || line[1] != '=') return fail(line_no, "line is not of the form x=value");
      char key = line[0];
      auto value = line.substr(2);
      // The first non-blank line has to be v=0. Its value isn't stored, and a later v= line goes
      // through the switch to keep.
      if (!seen_version) {
        if (key != 'v' || trim_blanks(value) != "0") return fail(line_no, "description does not begin with v=0");
        seen_version = true;
        continue;
      }
      std::optional<std::string> err;
      switch (key) {
        case 'o': err = origin(value); break;
        // Session name and timing belong above the first m= line; below it they are kept raw in
        // that media section. For c= it is the other way round: only the media level has a field.
        case 's': if (!media_) sd_.session_name = std::string(value); else keep(line); break;
        case 't': if (!media_) sd_.timing = std::string(value); else keep(line); break;
        case 'c': if (media_) media_->connection = std::string(value); else keep(line); break;
        case 'm': err = media_line(value); break;
        case 'a': err = attribute(line, value); break;
        default: keep(line); break;
      }
      if (err) return fail(line_no, *err);
    }
    if (!seen_version) return fail(line_no, "empty description");
    // Moves the result out, so a Parser serves for one run.
    return std::move(sd_);
  }

private:
  static std::unexpected<ParseError> fail(std::size_t line, std::string message) {
    return std::unexpected(ParseError{line, std::move(message)});
  }

  void keep(std::string_view line) {
    (media_ ? media_->other : sd_.other).emplace_back(line);
  }

  std::optional<std::string> origin(std::string_view value) {
    auto w = words(value);
    if (w.size() != 6) return "bad o= line";
    auto id = parse_decimal<std::uint64_t>(w[1]);
    auto version = parse_decimal<std::uint64_t>(w[2]);
    if (!id || !version) return "bad o= session id or version";
    sd_.origin_username = std::string(w[0]);
    sd_.session_id = *id;
    sd_.session_version = *version;
    sd_.origin_address = fmt::format("{} {} {}", w[3], w[4], w[5]);
    return std::nullopt;
  }

  std::optional<std::string> media_line(std::string_view value) {
    auto w = words(value);
    if (w.size() < 3) return "bad m= line";
    MediaSection m;
    m.formats.clear();
    if (w[0] == "audio") m.kind = MediaKind::Audio;
    else if (w[0] == "video") m.kind = MediaKind::Video;
    else if (w[0] == "application") m.kind = MediaKind::Application;
    else {
      m.kind = MediaKind::Unknown;
      m.kind_token = std::string(w[0]);
    }
    // The port may carry a count: "49170/2" yields port 49170.
    auto port_text = split_once(w[1], '/').first;
    auto port = parse_decimal<std::uint16_t>(port_text);
    if (!port) return "bad m= port";
    m.port = *port;
    m.proto = std::string(w[2]);
    // Removes the model's default address, so an empty connection means that the section had no c=
    // line.
    m.connection.clear();
    // "UDP/TLS/RTP/SAVPF" matches, so its formats must be numeric payload types. "UDP/DTLS/SCTP"
    // doesn't, which lets "webrtc-datachannel" through as plain text.
    bool rtp = m.proto.find("RTP") != std::string::npos;
    for (std::size_t i = 3; i < w.size(); ++i) {
      m.fmt.emplace_back(w[i]);
      if (rtp) {
        auto pt = parse_decimal<std::uint8_t>(w[i]);
        if (!pt || *pt > 127) return "bad payload type in m= line";
        // Creates the entries in m= line order before any attribute fills them. A payload type
        // without an rtpmap thus still has a Format, with has_rtpmap false.
        format_for(m, *pt);
      }
    }
    sd_.media.push_back(std::move(m));
    // Taken anew after each push_back, since growth of the vector can move the sections and leave
    // the old pointer dangling.
    media_ = &sd_.media.back();
    return std::nullopt;
  }

  // An empty result means the line was handled or kept; a string is the error. Names valid at both
  // levels come first, then session-only ones, then media-only ones. A name that needs a value but
  // has no colon matches no branch and ends up in keep.
  std::optional<std::string> attribute(std::string_view line, std::string_view body) {
    auto [name, value] = split_once(body, ':');
    // Separates "a=mid" from "a=mid:", which split_once reports alike.
    bool has_value = body.find(':') != std::string_view::npos;
    value = trim_blanks(value);
    MediaSection* m = media_;

    if (name == "ice-ufrag" && has_value) { (m ? m->ice_ufrag : sd_.ice_ufrag) = std::string(value); return {}; }
    if (name == "ice-pwd" && has_value) { (m ? m->ice_pwd : sd_.ice_pwd) = std::string(value); return {}; }
    if (name == "ice-lite" && !m) { sd_.ice_lite = true; return {}; }
    if (name == "ice-options" && has_value) {
      auto& opts = m ? m->ice_options : sd_.ice_options;
      for (auto w : words(value)) opts.emplace_back(w);
      return {};
    }
    if (name == "fingerprint" && has_value) {
      auto w = words(value);
      if (w.size() != 2) return "bad fingerprint";
      (m ? m->fingerprint : sd_.fingerprint) = Fingerprint{std::string(w[0]), std::string(w[1])};
      return {};
    }
    if (name == "setup" && has_value) {
      auto s = setup_of(value);
      if (!s) return "bad setup";
      (m ? m->setup : sd_.setup) = s;
      return {};
    }
    if (name == "extmap-allow-mixed") { (m ? m->extmap_allow_mixed : sd_.extmap_allow_mixed) = true; return {}; }
    // Session level ends inside this block, so everything below may use m without a null check.
    if (!m) {
      if (name == "group" && has_value) {
        auto w = words(value);
        if (w.empty()) return "bad group";
        Group g{std::string(w[0]), {}};
        for (std::size_t i = 1; i < w.size(); ++i) g.mids.emplace_back(w[i]);
        sd_.groups.push_back(std::move(g));
        return {};
      }
      if (name == "msid-semantic") { sd_.msid_semantic = std::string(value); return {}; }
      keep(line);
      return {};
    }

    // Compares the whole body, not just the name, so a direction word followed by a colon and a
    // value is not taken as one.
    if (auto d = direction_of(body)) { m->direction = d; return {}; }
    if (name == "mid" && has_value) { m->mid = std::string(value); return {}; }
    if (name == "rtcp" && has_value) { m->rtcp = std::string(value); return {}; }
    if (name == "rtcp-mux") { m->rtcp_mux = true; return {}; }
    if (name == "rtcp-rsize") { m->rtcp_rsize = true; return {}; }
    if (name == "msid" && has_value) { m->msid = std::string(value); return {}; }
    if (name == "bundle-only") { m->bundle_only = true; return {}; }
    if (name == "end-of-candidates") { m->end_of_candidates = true; return {}; }
    // Stores the body rather than the value, keeping the "candidate:" prefix.
    if (name == "candidate" && has_value) { m->candidates.emplace_back(body); return {}; }
    if (name == "sctp-port" && has_value) {
      auto p = parse_decimal<std::uint16_t>(value);
      if (!p) return "bad sctp-port";
      m->sctp_port = p;
      return {};
    }
    if (name == "max-message-size" && has_value) {
      auto p = parse_decimal<std::uint32_t>(value);
      if (!p) return "bad max-message-size";
      m->max_message_size = p;
      return {};
    }
    if (name == "rtpmap" && has_value) {
      // "111 opus/48000/2" splits into payload type 111, encoding opus, rate 48000 and 2 channels;
      // without the last part, channels stays unset.
      auto [pt_text, rest] = split_once(value, ' ');
      auto pt = parse_decimal<std::uint8_t>(pt_text);
      if (!pt || *pt > 127) return "bad rtpmap payload type";
      auto parts = trim_blanks(rest);
      auto [encoding, tail] = split_once(parts, '/');
      auto [clock, channels] = split_once(tail, '/');
      auto rate = parse_decimal<std::uint32_t>(clock);
      if (encoding.empty() || !rate) return "bad rtpmap";
      auto& f = format_for(*m, *pt);
      f.encoding = std::string(encoding);
      f.clock_rate = *rate;
      f.has_rtpmap = true;
      if (!channels.empty()) {
        auto ch = parse_decimal<std::uint16_t>(channels);
        if (!ch) return "bad rtpmap channels";
        f.channels = ch;
      }
      return {};
    }
    if ((name == "fmtp" || name == "rtcp-fb") && has_value) {
      auto [pt_text, rest] = split_once(value, ' ');
      auto pt = parse_decimal<std::uint8_t>(pt_text);
      if (!pt || *pt > 127) {
        keep(line);  // "a=rtcp-fb:* ..." and the like
        return {};
      }
      auto& f = format_for(*m, *pt);
      // A repeated fmtp for the same payload type replaces the earlier text, while rtcp-fb lines
      // add up.
      if (name == "fmtp") f.fmtp = std::string(trim_blanks(rest));
      else f.rtcp_fb.emplace_back(trim_blanks(rest));
      return {};
    }
    if (name == "extmap" && has_value) {
      auto w = words(value);
      if (w.size() < 2) return "bad extmap";
      // The id may carry a direction: "3/sendonly" gives id 3 and SendOnly. Without the slash the
      // direction stays unset.
      auto [id_text, dir_text] = split_once(w[0], '/');
      auto id = parse_decimal<std::uint8_t>(id_text);
      if (!id || *id == 0) return "bad extmap id";
      ExtMap e{*id, std::nullopt, std::string(w[1])};
      if (!dir_text.empty()) {
        e.direction = direction_of(dir_text);
        if (!e.direction) return "bad extmap direction";
      }
      m->extmaps.push_back(std::move(e));
      return {};
    }
    if (name == "rid" && has_value) {
      // "hi send pt=96" gives id hi, send true and restrictions "pt=96"; the restrictions may be
      // empty.
      auto [id, rest] = split_once(value, ' ');
      auto [dir, restrictions] = split_once(trim_blanks(rest), ' ');
      if (id.empty() || (dir != "send" && dir != "recv")) return "bad rid";
      m->rids.push_back(Rid{std::string(id), dir == "send", std::string(trim_blanks(restrictions))});
      return {};
    }
    if (name == "simulcast" && has_value) {
      auto w = words(value);
      Simulcast s;
      // Reads the words as pairs of direction and list, in either order.
      for (std::size_t i = 0; i + 1 < w.size(); i += 2) {
        if (w[i] == "send") s.send = simulcast_list(w[i + 1]);
        else if (w[i] == "recv") s.recv = simulcast_list(w[i + 1]);
        else return "bad simulcast";
      }
      // A direction without its list leaves an odd count: for "send a recv" the loop handles the
      // first pair and stops, and this check rejects the rest.
      if (w.size() % 2 != 0) return "bad simulcast";
      m->simulcast = std::move(s);
      return {};
    }
    if (name == "ssrc-group" && has_value) {
      auto w = words(value);
      if (w.empty()) return "bad ssrc-group";
      SsrcGroup g{std::string(w[0]), {}};
      for (std::size_t i = 1; i < w.size(); ++i) {
        auto s = parse_decimal<std::uint32_t>(w[i]);
        if (!s) return "bad ssrc-group ssrc";
        g.ssrcs.push_back(*s);
      }
      m->ssrc_groups.push_back(std::move(g));
      return {};
    }
    if (name == "ssrc" && has_value) {
      auto [ssrc_text, rest] = split_once(value, ' ');
      auto ssrc = parse_decimal<std::uint32_t>(ssrc_text);
      if (!ssrc) return "bad ssrc";
      // "1234 cname:abc" gives name cname and value abc; with no colon the value is empty.
      auto [attr_name, attr_value] = split_once(trim_blanks(rest), ':');
      m->ssrcs.push_back(SsrcAttribute{*ssrc, std::string(attr_name), std::string(attr_value)});
      return {};
    }
    keep(line);
    return {};
  }

  SessionDescription sd_;
  // Null until the first m= line, then the last element of sd_.media.
  MediaSection* media_ = nullptr;
};

}  // namespace

std::expected<SessionDescription, ParseError> parse(std::string_view text) {
  try {
    return Parser{}.run(text);
  } catch (const std::exception& e) {
    return std::unexpected(ParseError{0, e.what()});
  }
}

std::string ParseError::to_string() const { return fmt::format("sdp line {}: {}", line, message); }

}  // namespace tavimo::rtc::sdp
