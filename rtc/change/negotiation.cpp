/*
 * Writes and reads the SDP descriptions of one peer connection and keeps what the last completed
 * exchange agreed on. Our own offers begin in SdpChange: apply writes the agreed lines plus the
 * new ones into an SdpPendingOffer, and accept_answer narrows that to what the remote took.
 * accept_offer handles a remote offer in one step, matching it against the configuration and
 * writing the answer. Both paths share the matching helpers, find lines by mid, and end by
 * replacing media_, order_ and remote_, from which the next offer is built.
 */
#include "rtc/change/negotiation.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

namespace tavimo::rtc {
namespace {

// Fills a T with bytes from OpenSSL's generator, so T must be a type for which every bit pattern
// is a value, like the unsigned integers used here. A failing generator ends the process, because
// callers have no way to receive an error.
template <typename T>
T random_value() {
  T v{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
  return v;
}

std::string random_token(std::size_t n) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // The 36 is the length of kChars without its terminating zero and has to follow any change to
  // that list.
  for (std::size_t i = 0; i < n; ++i) out += kChars[random_value<std::uint8_t>() % 36];
  return out;
}

enum class H264Profile { ConstrainedBaseline, Baseline, Main, Extended, High, Other };

// Profile of an H.264 profile-level-id (RFC 6184 8.1, profile_idc and the constraint flags).
std::pair<H264Profile, std::uint8_t> h264_profile(std::optional<std::uint32_t> plid) {
  std::uint32_t v = plid ? *plid : 0x42000a;  // the default is Baseline level 1
  // The top byte is the profile, the middle one the constraint flags, and the low one the level,
  // which is dropped. 0x42e01f gives idc 0x42 and iop 0xe0; bit 0x40 is set, so the result is
  // ConstrainedBaseline.
  auto idc = static_cast<std::uint8_t>(v >> 16);
  auto iop = static_cast<std::uint8_t>(v >> 8);
  switch (idc) {
    case 0x42: return {(iop & 0x40) ? H264Profile::ConstrainedBaseline : H264Profile::Baseline, idc};
    case 0x4D: return {(iop & 0x80) ? H264Profile::ConstrainedBaseline : H264Profile::Main, idc};
    case 0x58:
      if (iop & 0x80) return {(iop & 0x40) ? H264Profile::ConstrainedBaseline : H264Profile::Baseline, idc};
      return {H264Profile::Extended, idc};
    case 0x64: return {H264Profile::High, idc};
    default: return {H264Profile::Other, idc};
  }
}

// Compares whole strings, so a remote that lists only "nack pli" does not count as having "nack".
bool feedback_has(const std::vector<std::string>& fb, std::string_view what) {
  return std::find(fb.begin(), fb.end(), what) != fb.end();
}

// These strings must stay the same as those match_formats looks for; otherwise a feedback type we
// write would not be recognised when the other side echoes it.
std::vector<std::string> feedback_lines(const PayloadParams& p) {
  std::vector<std::string> out;
  if (p.fb_transport_cc) out.emplace_back("transport-cc");
  if (p.fb_fir) out.emplace_back("ccm fir");
  if (p.fb_nack) out.emplace_back("nack");
  if (p.fb_pli) out.emplace_back("nack pli");
  if (p.fb_remb) out.emplace_back("goog-remb");
  return out;
}

// An extension without a case of its own counts as wanted on every kind of line, so a new one that
// fits only audio or only video needs a case here.
bool wanted_extension(MediaKind kind, Extension ext) {
  switch (ext) {
    case Extension::AudioLevel: return kind == MediaKind::Audio;
    case Extension::VideoOrientation:
    case Extension::RtpStreamId:
    case Extension::RepairedRtpStreamId: return kind == MediaKind::Video;
    case Extension::Unknown: return false;
    default: return true;
  }
}

bool kind_codec(MediaKind kind, Codec codec) {
  return kind == MediaKind::Audio ? is_audio(codec) : kind == MediaKind::Video ? is_video(codec) : false;
}

// Reads which payload type an RTX format repairs: "apt=96;rtx-time=3000" gives 96, as reading
// stops at the first character that is not a digit. The v < 1000 test ends the loop long before
// the number could overflow, and a value above 127 is no payload type.
std::optional<std::uint8_t> apt_of(const sdp::Format& f) {
  auto pos = f.fmtp.find("apt=");
  if (pos == std::string::npos) return std::nullopt;
  unsigned v = 0;
  std::size_t i = pos + 4;
  if (i >= f.fmtp.size() || f.fmtp[i] < '0' || f.fmtp[i] > '9') return std::nullopt;
  while (i < f.fmtp.size() && f.fmtp[i] >= '0' && f.fmtp[i] <= '9' && v < 1000) v = v * 10 + static_cast<unsigned>(f.fmtp[i++] - '0');
  if (v > 127) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

// Our formats matched against the remote's, in the remote's order, each with its RTX partner. The
// negotiated entry takes the remote payload type and format parameters, and the feedback both sides have.
std::vector<PayloadParams> match_formats(const std::vector<PayloadParams>& ours, MediaKind kind,
                                         const sdp::MediaSection& remote) {
  std::vector<PayloadParams> out;
  for (const auto& f : remote.formats) {
    Codec codec = codec_from_name(f.encoding);
    // Payload types below 96 may be listed without an rtpmap, so these three are recognised by
    // number alone.
    if (!f.has_rtpmap && f.pt < 96) {
      if (f.pt == 0) codec = Codec::Pcmu;
      else if (f.pt == 8) codec = Codec::Pcma;
      else if (f.pt == 9) codec = Codec::G722;
    }
    if (codec == Codec::Rtx || codec == Codec::Unknown || !kind_codec(kind, codec)) continue;
    auto format = FormatParams::parse(f.fmtp);
    // G.722 is signalled with a clock of 8000 although it samples at 16 kHz, so it shares the
    // default of the two PCM codecs.
    std::uint32_t clock = f.clock_rate ? f.clock_rate : (codec == Codec::G722 || codec == Codec::Pcmu || codec == Codec::Pcma ? 8000 : 0);
    const PayloadParams* mine = nullptr;
    for (const auto& o : ours)
      if (codec_matches(o, codec, clock, f.channels, format)) {
        if (!mine || o.pt == f.pt) mine = &o;  // the same payload type wins among equals
        if (o.pt == f.pt) break;
      }
    if (!mine) continue;
    // A payload type the remote lists twice is taken once, because later lookups go by that number
    // alone.
    if (std::any_of(out.begin(), out.end(), [&](const PayloadParams& p) { return p.pt == f.pt; })) continue;
    PayloadParams p = *mine;
    p.pt = f.pt;
    p.format = format;
    p.resend.reset();
    // RTX survives only when both sides have it. If the remote lists 96 as H.264 and 97 as rtx
    // with apt=96, resend becomes 97, whatever number our own entry had.
    if (mine->resend) {
      for (const auto& r : remote.formats)
        if (codec_from_name(r.encoding) == Codec::Rtx && apt_of(r) == f.pt) {
          p.resend = r.pt;
          break;
        }
    }
    p.fb_transport_cc = mine->fb_transport_cc && feedback_has(f.rtcp_fb, "transport-cc");
    p.fb_nack = mine->fb_nack && feedback_has(f.rtcp_fb, "nack");
    p.fb_pli = mine->fb_pli && feedback_has(f.rtcp_fb, "nack pli");
    p.fb_fir = mine->fb_fir && feedback_has(f.rtcp_fb, "ccm fir");
    p.fb_remb = mine->fb_remb && feedback_has(f.rtcp_fb, "goog-remb");
    out.push_back(p);
  }
  return out;
}

// Keeps the extensions that both sides know and the kind wants, under the remote's ids: one we
// have at 3 and the remote at 5 is used at 5.
ExtensionMap match_extensions(const ExtensionMap& ours, MediaKind kind, const sdp::MediaSection& remote) {
  ExtensionMap out;
  for (const auto& e : remote.extmaps) {
    auto ext = extension_from_uri(e.uri);
    if (ext == Extension::Unknown || !wanted_extension(kind, ext) || !ours.id_of(ext)) continue;
    // Ids 1 to 14 are those a one-byte RTP header extension can carry. When the remote uses an id
    // twice, the first accepted entry keeps it.
    if (e.id < 1 || e.id > 14 || out.lookup(e.id)) continue;
    out.set(e.id, ext);
  }
  return out;
}

// Takes the first alternative of each stream and strips the "~" that marks it as paused, which is
// not part of the rid. The list {"~h", "m"}, {"l"} gives h and l.
std::vector<std::string> simulcast_rids(const std::vector<std::vector<std::string>>& list) {
  std::vector<std::string> out;
  for (const auto& stream : list) {
    if (stream.empty()) continue;
    std::string rid = stream.front();
    if (!rid.empty() && rid.front() == '~') rid.erase(0, 1);
    if (!rid.empty()) out.push_back(rid);
  }
  return out;
}

// Rebuilds the list of media SSRCs with their repair SSRCs. The FID groups are read first, so that
// repair SSRCs are known and do not show up as media of their own: a group 10 20 with attributes
// for 10, 20 and 30 gives (10, 20) and (30, none). An SSRC with several attributes is added once.
void read_remote_ssrcs(MediaLine& line, const sdp::MediaSection& m) {
  line.remote_ssrcs.clear();
  std::vector<std::uint32_t> repairs;
  for (const auto& g : m.ssrc_groups)
    if (g.semantics == "FID" && g.ssrcs.size() == 2) {
      line.remote_ssrcs.emplace_back(g.ssrcs[0], g.ssrcs[1]);
      repairs.push_back(g.ssrcs[1]);
    }
  for (const auto& s : m.ssrcs) {
    bool known = std::any_of(line.remote_ssrcs.begin(), line.remote_ssrcs.end(), [&](const auto& p) { return p.first == s.ssrc; });
    if (!known && std::find(repairs.begin(), repairs.end(), s.ssrc) == repairs.end())
      line.remote_ssrcs.emplace_back(s.ssrc, std::nullopt);
  }
}

}  // namespace

// Decides whether a remote format can be served by one of ours. A parameter missing on either side
// is replaced by the codec's default before comparing, so an H.265 format without a profile id
// equals one that says 1.
bool codec_matches(const PayloadParams& ours, Codec codec, std::uint32_t clock_rate,
                   std::optional<std::uint16_t> channels, const FormatParams& format) {
  if (ours.codec != codec || ours.clock_rate != clock_rate) return false;
  if (codec == Codec::Opus) {
    // Only Opus has its channels compared, and a missing count means 1, so opus/48000 does not
    // match opus/48000/2.
    if ((channels ? *channels : 1) != (ours.channels ? *ours.channels : 1)) return false;
  }
  switch (codec) {
    case Codec::H264:
      if (format.packetization_mode.value_or(0) != ours.format.packetization_mode.value_or(0)) return false;
      // The profile decides and the level is not compared. One profile can be spelled in several
      // ways: 0x42e01f and 0x4d801f both come out as ConstrainedBaseline and match.
      return h264_profile(format.profile_level_id) == h264_profile(ours.format.profile_level_id) ||
             h264_profile(format.profile_level_id).first == h264_profile(ours.format.profile_level_id).first;
    case Codec::Vp9: return format.profile_id.value_or(0) == ours.format.profile_id.value_or(0);
    case Codec::H265: return format.profile_id.value_or(1) == ours.format.profile_id.value_or(1);
    case Codec::Av1: return format.av1_profile.value_or(0) == ours.format.av1_profile.value_or(0);
    default: return true;
  }
}

// Turns a parse error into text. Checks on the content, such as mids and the fingerprint, wait
// until accept_offer.
std::expected<SdpOffer, std::string> SdpOffer::from_sdp_string(std::string_view text) {
  auto sd = sdp::parse(text);
  if (!sd) return std::unexpected(sd.error().to_string());
  return SdpOffer{std::move(*sd)};
}

std::expected<SdpAnswer, std::string> SdpAnswer::from_sdp_string(std::string_view text) {
  auto sd = sdp::parse(text);
  if (!sd) return std::unexpected(sd.error().to_string());
  return SdpAnswer{std::move(*sd)};
}

// Takes the mid at once, so the caller can refer to the line before any exchange. The number stays
// used even if the change is not applied.
Mid SdpChange::add_media(MediaKind kind, Direction direction, std::optional<SimulcastSend> simulcast) {
  Mid mid = negotiation_->next_mid();
  media_.push_back(NewMedia{mid, kind, direction, std::move(simulcast)});
  return mid;
}

ChannelId SdpChange::add_channel(DataChannelConfig config) {
  ChannelId id = negotiation_->next_channel_++;
  channels_.emplace_back(id, std::move(config));
  return id;
}

// Writes the complete next offer while leaving the agreed lines alone: n.media_ is copied into
// pending.lines and the new lines are appended. They become current only when the caller passes
// the SdpPendingOffer to accept_answer together with the remote's answer.
std::optional<std::pair<SdpOffer, SdpPendingOffer>> SdpChange::apply() {
  auto& n = *negotiation_;
  for (const auto& c : channels_) n.channels_.push_back(c);
  bool need_application = !channels_.empty() && !n.application_;
  // Data channels share one application line, so once that is agreed, a change that only adds
  // channels needs no new description and returns nothing. The channels have been recorded in the
  // negotiation by then.
  if (media_.empty() && !need_application) return std::nullopt;

  SdpPendingOffer pending;
  pending.lines = n.media_;
  for (const auto& m : media_) pending.lines.push_back(n.offer_line(m.mid, m.kind, m.direction, m.simulcast));
  pending.application = n.application_;
  if (need_application) {
    pending.application = ApplicationLine{};
    pending.application->mid = n.next_mid();
  }
  pending.channels = channels_;

  // Lines keep the order of the last description; new ones follow in the order they were added.
  std::vector<sdp::MediaSection> sections;
  for (const auto& mid : n.order_) {
    if (n.application_ && n.application_->mid == mid) {
      sections.push_back(n.write_application(*n.application_, sdp::Setup::ActPass));
    } else if (auto r = n.rejected_sections_.find(mid); r != n.rejected_sections_.end()) {
      // A rejected line keeps its place, because SDP does not let a later offer drop a media line
      // or move the ones after it.
      sections.push_back(r->second);
    } else {
      for (const auto& line : pending.lines)
        if (line.mid == mid) sections.push_back(n.write_line(line, sdp::Setup::ActPass));
    }
  }
  // The agreed lines were copied in first, so n.media_.size() is the index of the first new one.
  for (std::size_t i = n.media_.size(); i < pending.lines.size(); ++i)
    sections.push_back(n.write_line(pending.lines[i], sdp::Setup::ActPass));
  if (need_application) sections.push_back(n.write_application(*pending.application, sdp::Setup::ActPass));
  pending.offer = n.session(sections);
  // Empties the change, so calling apply again with nothing added returns nothing.
  media_.clear();
  channels_.clear();
  // std::move is only a cast here: pending is moved from inside make_pair, after SdpOffer has
  // copied pending.offer, so the evaluation order of the arguments does not matter.
  return std::make_pair(SdpOffer{pending.offer}, std::move(pending));
}

// The session id and cname are drawn once and reused by session and write_line, so successive
// descriptions are seen as the same session and source. The shift by two keeps the id below 2^62,
// within a signed 64-bit number.
Negotiation::Negotiation(PeerConfig config, LocalTransport local)
    : config_(std::move(config)),
      local_(std::move(local)),
      session_id_(random_value<std::uint64_t>() >> 2),
      cname_(random_token(16)) {}

std::string Negotiation::next_mid() { return std::to_string(next_mid_++); }

// The pointer leads into media_ and must not be kept across accept_offer or accept_answer, which
// replace that vector.
const MediaLine* Negotiation::media(std::string_view mid) const {
  for (const auto& m : media_)
    if (m.mid == mid) return &m;
  return nullptr;
}

// Gives a sending line its SSRCs once: a line that already has one keeps it through renegotiation,
// and a line with send rids gets none, as its streams are told apart by rid.
void Negotiation::add_send_stream(MediaLine& line) {
  if (!sdp::sends(line.direction) || !line.send_rids.empty() || line.ssrc != 0) return;
  // Setting the lowest bit makes the media SSRC odd, and clearing it makes the RTX one even, so
  // the two cannot be equal. Being odd, the media SSRC is also never 0, the value that stands for
  // no SSRC.
  line.ssrc = random_value<std::uint32_t>() | 1;
  bool any_rtx = std::any_of(line.payloads.begin(), line.payloads.end(), [](const auto& p) { return p.resend.has_value(); });
  if (any_rtx) line.rtx_ssrc = random_value<std::uint32_t>() & ~1u;
  // offer_line has filled these in already; a line created by a remote offer gets its names here.
  if (line.msid_stream.empty()) {
    line.msid_stream = random_token(12);
    line.msid_track = random_token(12);
  }
}

MediaLine Negotiation::offer_line(Mid mid, MediaKind kind, Direction direction,
                                  const std::optional<SimulcastSend>& simulcast) {
  MediaLine line;
  line.mid = std::move(mid);
  line.kind = kind;
  line.direction = direction;
  for (const auto& p : config_.codecs)
    if (kind_codec(kind, p.codec)) line.payloads.push_back(p);
  for (std::uint8_t id = 1; id <= 14; ++id)
    if (auto ext = config_.extensions.lookup(id); ext && wanted_extension(kind, *ext)) line.extensions.set(id, *ext);
  // Has to happen before add_send_stream, which uses the rids to decide whether the line needs an
  // SSRC.
  if (simulcast && sdp::sends(direction)) line.send_rids = simulcast->rids;
  if (sdp::sends(direction)) {
    line.msid_stream = random_token(12);
    line.msid_track = random_token(12);
  }
  add_send_stream(line);
  return line;
}

// Describes one line, for an offer or an answer. Each line repeats the same ICE credentials,
// fingerprint and candidates, so whichever line ends up first in the BUNDLE group carries the
// whole transport.
sdp::MediaSection Negotiation::write_line(const MediaLine& line, std::optional<sdp::Setup> setup) const {
  sdp::MediaSection m;
  m.kind = line.kind;
  m.mid = line.mid;
  m.ice_ufrag = local_.credentials.ufrag;
  m.ice_pwd = local_.credentials.pwd;
  m.fingerprint = local_.fingerprint;
  m.setup = setup;
  m.direction = line.direction;
  m.rtcp_mux = true;
  m.rtcp_rsize = true;
  if (line.rejected || line.payloads.empty()) {
    // Port 0 is how SDP marks a refused line. The m-line still needs at least one format, so "0"
    // fills the place.
    m.port = 0;
    m.fmt = {"0"};
    if (line.payloads.empty()) {
      sdp::Format f;
      f.pt = 0;
      m.formats.push_back(f);
    }
  }
  for (std::uint8_t id = 1; id <= 14; ++id)
    if (auto ext = line.extensions.lookup(id)) m.extmaps.push_back(sdp::ExtMap{id, std::nullopt, std::string(extension_uri(*ext))});
  if (sdp::sends(line.direction) && !line.msid_stream.empty()) m.msid = line.msid_stream + " " + line.msid_track;
  for (const auto& p : line.payloads) {
    // m.fmt is the list on the m-line and m.formats holds the details of each entry; with port 0
    // the list keeps its filler.
    if (m.port != 0) m.fmt.push_back(std::to_string(p.pt));
    sdp::Format f;
    f.pt = p.pt;
    f.encoding = std::string(codec_name(p.codec));
    f.clock_rate = p.clock_rate;
    if (p.channels) f.channels = *p.channels;
    f.fmtp = p.format.to_string();
    f.rtcp_fb = feedback_lines(p);
    f.has_rtpmap = true;
    m.formats.push_back(std::move(f));
    if (p.resend) {
      if (m.port != 0) m.fmt.push_back(std::to_string(*p.resend));
      // Payload type 96 with resend 97 yields an entry 97 named rtx with apt=96, the same form
      // that apt_of reads from a remote description.
      sdp::Format r;
      r.pt = *p.resend;
      r.encoding = "rtx";
      r.clock_rate = p.clock_rate;
      r.fmtp = fmt::format("apt={}", p.pt);
      r.has_rtpmap = true;
      m.formats.push_back(std::move(r));
    }
  }
  if (m.port == 0) m.formats.resize(std::min<std::size_t>(m.formats.size(), 1));
  for (const auto& rid : line.send_rids) m.rids.push_back(sdp::Rid{rid, true, ""});
  for (const auto& rid : line.recv_rids) m.rids.push_back(sdp::Rid{rid, false, ""});
  if (!line.send_rids.empty() || !line.recv_rids.empty()) {
    sdp::Simulcast s;
    for (const auto& rid : line.send_rids) s.send.push_back({rid});
    for (const auto& rid : line.recv_rids) s.recv.push_back({rid});
    m.simulcast = std::move(s);
  }
  if (line.ssrc != 0 && sdp::sends(line.direction)) {
    // The media SSRC comes first and the repair SSRC second, the order read_remote_ssrcs also
    // expects.
    if (line.rtx_ssrc) m.ssrc_groups.push_back(sdp::SsrcGroup{"FID", {line.ssrc, *line.rtx_ssrc}});
    for (auto ssrc : {std::optional<std::uint32_t>(line.ssrc), line.rtx_ssrc}) {
      if (!ssrc) continue;
      m.ssrcs.push_back(sdp::SsrcAttribute{*ssrc, "cname", cname_});
      m.ssrcs.push_back(sdp::SsrcAttribute{*ssrc, "msid", line.msid_stream + " " + line.msid_track});
    }
  }
  if (m.port != 0) {
    // The local candidates are all known by now, so the list is closed at once. A refused line has
    // no transport and carries none.
    for (const auto& c : local_.candidates) m.candidates.push_back(c.to_sdp_string());
    m.end_of_candidates = true;
  }
  return m;
}

sdp::MediaSection Negotiation::write_application(const ApplicationLine& app, std::optional<sdp::Setup> setup) const {
  sdp::MediaSection m;
  m.kind = MediaKind::Application;
  m.mid = app.mid;
  m.ice_ufrag = local_.credentials.ufrag;
  m.ice_pwd = local_.credentials.pwd;
  m.fingerprint = local_.fingerprint;
  m.setup = setup;
  // The older form puts the SCTP port on the m-line and repeats it in sctpmap, while the newer one
  // has an attribute for it. accept_offer sets the flag from the remote's protocol, so the answer
  // uses the form the remote wrote.
  if (app.legacy) {
    m.proto = "DTLS/SCTP";
    m.fmt = {std::to_string(app.local_sctp_port)};
    m.other.push_back(fmt::format("a=sctpmap:{} webrtc-datachannel 65535", app.local_sctp_port));
  } else {
    m.proto = "UDP/DTLS/SCTP";
    m.fmt = {"webrtc-datachannel"};
    m.sctp_port = app.local_sctp_port;
  }
  m.max_message_size = app.local_max_message_size;
  for (const auto& c : local_.candidates) m.candidates.push_back(c.to_sdp_string());
  m.end_of_candidates = true;
  return m;
}

// Each call raises the session version, which tells the remote that the description is a new one,
// so call it once per description. Refused lines stay in the media list but are left out of the
// BUNDLE group.
sdp::SessionDescription Negotiation::session(const std::vector<sdp::MediaSection>& sections) {
  sdp::SessionDescription sd;
  sd.session_id = session_id_;
  sd.session_version = ++session_version_;
  sd.origin_address = "IN IP4 0.0.0.0";
  sd.ice_lite = local_.ice_lite;
  sd.msid_semantic = "WMS *";
  sdp::Group bundle{"BUNDLE", {}};
  for (const auto& m : sections)
    if (!m.rejected()) bundle.mids.push_back(m.mid);
  if (!bundle.mids.empty()) sd.groups.push_back(std::move(bundle));
  sd.media = sections;
  return sd;
}

std::expected<RemoteTransport, NegotiationError> Negotiation::read_transport(const sdp::SessionDescription& sd) const {
  // The transport is that of the first line of the BUNDLE group (or the first accepted line).
  const sdp::MediaSection* first = nullptr;
  if (const auto* bundle = sd.bundle(); bundle && !bundle->mids.empty()) {
    for (const auto& m : sd.media)
      if (m.mid == bundle->mids.front()) first = &m;
  }
  // Also reached when the group names a mid that no line has.
  if (!first)
    for (const auto& m : sd.media)
      if (!m.rejected()) {
        first = &m;
        break;
      }
  if (!first) return std::unexpected(NegotiationError{"no accepted media line"});
  auto ufrag = sd.ice_ufrag_of(*first);
  auto pwd = sd.ice_pwd_of(*first);
  if (!ufrag || !pwd || ufrag->empty() || pwd->empty())
    return std::unexpected(NegotiationError{"missing ice-ufrag or ice-pwd"});
  RemoteTransport t;
  t.credentials = {*ufrag, *pwd};
  t.ice_lite = sd.ice_lite;
  t.fingerprint = sd.fingerprint_of(*first);
  t.setup = sd.setup_of(*first);
  for (const auto& m : sd.media) {
    // Another ufrag means another ICE session, so those candidates do not belong to the chosen
    // transport. Bundled lines often repeat the same candidates, hence the check on the address
    // below.
    if (m.rejected() || sd.ice_ufrag_of(m) != ufrag) continue;
    if (&m == first) t.end_of_candidates = m.end_of_candidates;
    for (const auto& line : m.candidates) {
      auto c = ice::Candidate::parse(line);
      if (!c) continue;  // TCP, mDNS and unreadable candidates are left out
      if (std::none_of(t.candidates.begin(), t.candidates.end(), [&](const auto& x) { return x.address == c->address; }))
        t.candidates.push_back(std::move(*c));
    }
  }
  return t;
}

// Works on copies of media_ and application_ and stores them after the last check, so an offer
// refused with an error leaves the agreed state as it was.
std::expected<SdpAnswer, NegotiationError> Negotiation::accept_offer(const SdpOffer& offer) {
  const auto& sd = offer.description;
  auto transport = read_transport(sd);
  if (!transport) return std::unexpected(transport.error());
  if (!transport->fingerprint) return std::unexpected(NegotiationError{"offer has no fingerprint"});

  // An offer with actpass leaves the choice to us, and we become the active side, the DTLS client.
  // Only an offerer that insists on being active makes us passive.
  sdp::Setup our_setup = transport->setup == sdp::Setup::Active ? sdp::Setup::Passive : sdp::Setup::Active;
  std::vector<MediaLine> lines = media_;
  std::optional<ApplicationLine> app = application_;
  std::vector<sdp::MediaSection> sections;
  Negotiated changes;
  std::vector<Mid> seen_mids;
  std::map<Mid, sdp::MediaSection> rejected;
  for (const auto& rm : sd.media) {
    if (rm.mid.empty()) return std::unexpected(NegotiationError{"media line without mid"});
    if (std::find(seen_mids.begin(), seen_mids.end(), rm.mid) != seen_mids.end())
      return std::unexpected(NegotiationError{"duplicate mid " + rm.mid});
    seen_mids.push_back(rm.mid);
    if (rm.kind == MediaKind::Application && rm.proto.find("SCTP") != std::string::npos) {
      // Starting from the current line keeps our own port and message size through a new offer.
      ApplicationLine a = app ? *app : ApplicationLine{};
      a.mid = rm.mid;
      a.legacy = rm.proto == "DTLS/SCTP";
      a.remote_sctp_port = rm.sctp_port ? *rm.sctp_port : 5000;
      if (a.legacy && !rm.fmt.empty()) {
        // strtoul gives 0 for text that is no number, so an unreadable format leaves the port set
        // above in place.
        auto port = std::strtoul(rm.fmt.front().c_str(), nullptr, 10);
        if (port > 0 && port < 65536) a.remote_sctp_port = static_cast<std::uint16_t>(port);
      }
      a.remote_max_message_size = rm.max_message_size;
      if (rm.rejected()) {
        sdp::MediaSection m = write_application(a, our_setup);
        m.port = 0;
        m.candidates.clear();
        m.end_of_candidates = false;
        rejected[rm.mid] = m;
        sections.push_back(std::move(m));
        continue;
      }
      if (!app) changes.application_added = true;
      app = a;
      sections.push_back(write_application(a, our_setup));
      continue;
    }
    auto it = std::find_if(lines.begin(), lines.end(), [&](const MediaLine& l) { return l.mid == rm.mid; });
    bool known = it != lines.end();
    // A known line starts from its old state, so that its SSRCs and msid survive the new offer;
    // what the remote decides is overwritten below.
    MediaLine line = known ? *it : MediaLine{};
    line.mid = rm.mid;
    line.kind = rm.kind;
    bool usable = (rm.kind == MediaKind::Audio || rm.kind == MediaKind::Video) && !rm.rejected() &&
                  rm.proto.find("RTP") != std::string::npos;
    std::vector<PayloadParams> payloads;
    if (usable) payloads = match_formats(config_.codecs, rm.kind, rm);
    // Covers a line the remote refused, a kind or protocol we do not carry as RTP, and a line
    // without a common codec.
    if (payloads.empty()) {
      // Rejected: port 0, echoing the offer's line kind and protocol.
      sdp::MediaSection m;
      m.kind = rm.kind;
      m.kind_token = rm.kind_token;
      m.proto = rm.proto;
      m.port = 0;
      m.mid = rm.mid;
      m.fmt = rm.fmt.empty() ? std::vector<std::string>{"0"} : std::vector<std::string>{rm.fmt.front()};
      m.direction = Direction::Inactive;
      rejected[rm.mid] = m;
      sections.push_back(std::move(m));
      if (known) lines.erase(it);
      continue;
    }
    // RTP and RTCP share the one bundled transport; a line that cannot do that is not answered as if it could.
    if (!rm.rtcp_mux) return std::unexpected(NegotiationError{"media line " + rm.mid + " is offered without rtcp-mux"});
    auto before = line;
    line.rejected = false;
    line.payloads = std::move(payloads);
    line.extensions = match_extensions(config_.extensions, rm.kind, rm);
    // Directions are written from the sender's point of view: their sendonly is our recvonly. A
    // missing direction means sendrecv.
    line.direction = sdp::reverse(rm.direction.value_or(Direction::SendRecv));
    line.recv_rids = rm.simulcast ? simulcast_rids(rm.simulcast->send) : std::vector<std::string>{};
    // An answer offers no simulcast of ours. The list must be empty before add_send_stream, which
    // otherwise would give the line no SSRC.
    line.send_rids.clear();
    read_remote_ssrcs(line, rm);
    if (!sdp::sends(line.direction)) {
      // Forgotten while we do not send, so add_send_stream draws new SSRCs if a later offer lets
      // the line send again.
      line.ssrc = 0;
      line.rtx_ssrc.reset();
    }
    add_send_stream(line);
    if (!known) {
      changes.media_added.push_back(line.mid);
      lines.push_back(line);
    } else {
      if (before.direction != line.direction || before.payloads != line.payloads) changes.media_changed.push_back(line.mid);
      *it = line;
    }
    sections.push_back(write_line(line, our_setup));
    sections.back().rtcp_rsize = rm.rtcp_rsize;  // answered only when offered (RFC 5506 6.1)
  }

  // Answer the BUNDLE group with the offered mids we accepted.
  auto answer = session(sections);
  // session groups all accepted lines, but an answer may only name mids from the offer's own
  // group, so the group is built again from that.
  answer.groups.clear();
  if (const auto* bundle = sd.bundle()) {
    sdp::Group g{"BUNDLE", {}};
    for (const auto& mid : bundle->mids)
      for (const auto& m : sections)
        if (m.mid == mid && !m.rejected()) g.mids.push_back(mid);
    if (!g.mids.empty()) answer.groups.push_back(std::move(g));
  }
  // Mids the offer created count against our own numbering, so our later offers do not collide.
  for (const auto& mid : seen_mids) {
    // Offered mids "0" and "7" move next_mid_ to 8. A mid like "audio" is not wholly a number and
    // cannot collide, and the limit of 1000000 keeps a huge one from pushing the counter towards
    // overflow.
    char* end = nullptr;
    auto v = std::strtoul(mid.c_str(), &end, 10);
    if (end && *end == '\0' && !mid.empty() && v >= next_mid_ && v < 1000000) next_mid_ = static_cast<std::uint32_t>(v + 1);
  }

  media_ = std::move(lines);
  application_ = app;
  rejected_sections_ = std::move(rejected);
  order_ = seen_mids;
  remote_ = std::move(*transport);
  dtls_client_ = our_setup == sdp::Setup::Active;
  return SdpAnswer{std::move(answer)};
}

// Completes an exchange that SdpChange::apply began. It takes pending by value and narrows its
// lines in place, and the result tells the caller which lines are new and which changed direction
// or payloads.
std::expected<Negotiated, NegotiationError> Negotiation::accept_answer(SdpPendingOffer pending, const SdpAnswer& answer) {
  const auto& sd = answer.description;
  const auto& offered = pending.offer.media;
  // An answer must hold the same lines in the same order as the offer, so a different count or mid
  // means it belongs to another offer.
  if (sd.media.size() != offered.size()) return std::unexpected(NegotiationError{"answer does not match the offer"});
  for (std::size_t i = 0; i < offered.size(); ++i)
    if (sd.media[i].mid != offered[i].mid) return std::unexpected(NegotiationError{"answer does not match the offer"});
  auto transport = read_transport(sd);
  if (!transport) return std::unexpected(transport.error());
  if (!transport->fingerprint) return std::unexpected(NegotiationError{"answer has no fingerprint"});
  // The answerer has to choose a DTLS role; actpass would leave it open who starts the handshake.
  if (transport->setup == sdp::Setup::ActPass) return std::unexpected(NegotiationError{"answer with setup actpass"});

  Negotiated changes;
  std::vector<MediaLine> lines;
  for (auto& line : pending.lines) {
    const auto* rm = &*std::find_if(sd.media.begin(), sd.media.end(), [&](const auto& m) { return m.mid == line.mid; });
    // media_ still holds the lines from before this exchange, which tells a new line from one
    // agreed earlier.
    bool known = media(line.mid) != nullptr;
    if (rm->rejected()) {
      // Kept so that later offers can repeat the refused line at its place; it is written with
      // actpass because it will appear in an offer.
      auto section = write_line(line, sdp::Setup::ActPass);
      section.port = 0;
      section.candidates.clear();
      section.end_of_candidates = false;
      rejected_sections_[line.mid] = std::move(section);
      continue;
    }
    // Matches against the payloads we offered on this line, not the whole configuration, so an
    // answer can only narrow them.
    auto payloads = match_formats(line.payloads, line.kind, *rm);
    if (payloads.empty()) return std::unexpected(NegotiationError{"no common codec on line " + line.mid});
    auto before = known ? *media(line.mid) : MediaLine{};
    line.payloads = std::move(payloads);
    line.extensions = match_extensions(line.extensions, line.kind, *rm);
    auto theirs = sdp::reverse(rm->direction.value_or(Direction::SendRecv));
    // Each way stays open only if both sides want it. We offer sendrecv and the answer says
    // recvonly: reversed that is sendonly, so send is true, recv is false and the line becomes
    // SendOnly.
    bool send = sdp::sends(line.direction) && sdp::sends(theirs);
    bool recv = sdp::receives(line.direction) && sdp::receives(theirs);
    line.direction = send && recv ? Direction::SendRecv : send ? Direction::SendOnly : recv ? Direction::RecvOnly : Direction::Inactive;
    if (!line.send_rids.empty()) {
      auto accepted = rm->simulcast ? simulcast_rids(rm->simulcast->recv) : std::vector<std::string>{};
      // Drops the layers the answer does not list as received.
      std::erase_if(line.send_rids, [&](const std::string& rid) {
        return std::find(accepted.begin(), accepted.end(), rid) == accepted.end();
      });
    }
    // Without any RTX payload left there is nothing to send on the repair SSRC.
    if (std::none_of(line.payloads.begin(), line.payloads.end(), [](const auto& p) { return p.resend.has_value(); }))
      line.rtx_ssrc.reset();
    read_remote_ssrcs(line, *rm);
    if (!known) changes.media_added.push_back(line.mid);
    else if (before.direction != line.direction || before.payloads != line.payloads) changes.media_changed.push_back(line.mid);
    lines.push_back(std::move(line));
  }
  if (pending.application) {
    auto it = std::find_if(sd.media.begin(), sd.media.end(), [&](const auto& m) { return m.mid == pending.application->mid; });
    if (it != sd.media.end() && !it->rejected()) {
      auto app = *pending.application;
      app.remote_sctp_port = it->sctp_port ? *it->sctp_port : 5000;
      app.remote_max_message_size = it->max_message_size;
      if (!application_) changes.application_added = true;
      application_ = app;
    }
  }
  media_ = std::move(lines);
  order_.clear();
  // Taken from the offer, refused lines included, so that the next offer keeps every line at its
  // position.
  for (const auto& m : offered) order_.push_back(m.mid);
  remote_ = std::move(*transport);
  // Here the remote has chosen the role, so we are the client when it is passive.
  dtls_client_ = remote_->setup == sdp::Setup::Passive;
  return changes;
}

// Merges the payloads of all lines into one table. A payload type used on several lines appears
// once, with the parameters of the first line that has it.
std::vector<PayloadParams> Negotiation::payload_table() const {
  std::vector<PayloadParams> out;
  for (const auto& line : media_) {
    if (line.rejected) continue;
    for (const auto& p : line.payloads)
      if (std::none_of(out.begin(), out.end(), [&](const auto& x) { return x.pt == p.pt; })) out.push_back(p);
  }
  return out;
}

// Searches in the same order as payload_table, so both give the same entry for a number. RTX
// payload types are not found, because only the main number of each entry is compared.
std::optional<PayloadParams> Negotiation::payload(std::uint8_t pt) const {
  for (const auto& line : media_) {
    if (line.rejected) continue;
    for (const auto& p : line.payloads)
      if (p.pt == pt) return p;
  }
  return std::nullopt;
}

}  // namespace tavimo::rtc
