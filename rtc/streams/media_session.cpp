/*
 * Runs the RTP and RTCP work of one session without doing any I/O: callers pass in packets and the
 * current time, then drain poll_packet and poll_event. set_media builds the streams and lookup
 * tables that the other paths rely on. Received RTP is parsed, routed to a stream and raised as
 * events, while received RTCP updates estimates and triggers resends. service turns due NACKs,
 * keyframe requests and reports into RTCP. order_ holds one stream pointer for each queued packet,
 * so it and the streams' own queues must change together.
 */
#include "rtc/streams/media_session.hpp"

#include <algorithm>
#include <cmath>

#include "rtc/srtp/srtp_session.hpp"

namespace tavimo::rtc {
namespace {

constexpr std::uint64_t kNtpUnixOffset = 2'208'988'800ULL;  // seconds from 1900 to 1970
// Used as the NACK retry interval until a round trip has been measured.
constexpr auto kNackRetryDefault = std::chrono::milliseconds(100);
constexpr auto kNackRetryFloor = std::chrono::milliseconds(20);
// Fixed header, 15 CSRCs and an extension block of every kind we write (long text values aside).
constexpr std::size_t kMaxRtpHeader = 12 + 15 * 4 + 4 + 6 * 18;

// The packet in a buffer that SRTP can protect in place.
std::vector<std::uint8_t> rtp_bytes(const RtpHeader& h, std::span<const std::uint8_t> payload, const ExtensionMap& map) {
  std::vector<std::uint8_t> out;
  // Reserving for the largest header and the SRTP overhead lets protection grow the packet without
  // moving it. A 1000-byte payload reserves 184 + 1000 + 148 = 1332 bytes.
  out.reserve(kMaxRtpHeader + payload.size() + kSrtpMaxOverhead);
  write_rtp(h, payload, map, out);
  return out;
}

// Two absent rids match each other, but an absent one never matches a present one.
bool same_rid(const std::optional<std::string>& a, std::optional<std::string_view> b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

}  // namespace

// Copies only the settings a PeerConfig carries. Others used here, such as the report and feedback
// intervals, are not taken from it.
MediaSessionConfig MediaSessionConfig::from(const PeerConfig& config) {
  MediaSessionConfig c;
  c.extensions = config.extensions;
  c.stats_interval = config.stats_interval;
  c.audio_send_buffer = config.audio_send_buffer;
  c.stream_packet_count = config.stream_packet_count;
  c.max_send_delay = config.max_send_delay;
  return c;
}

// start_ and wall_start_ record the same moment on two clocks, and NTP times are derived from that
// pair. Later initialisers read config_, not the moved-from parameter, so config_ must be declared
// before those members.
MediaSession::MediaSession(MediaSessionConfig config, core::Instant now, core::WallTime wall_now)
    : config_(std::move(config)),
      start_(now),
      wall_start_(wall_now),
      rng_(std::random_device{}()),
      extensions_(config_.extensions),
      bwe_(config_.start_bitrate_bps),
      now_(now),
      next_report_(now + config_.report_interval),
      next_feedback_(now + config_.feedback_interval) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // The subtraction leaves the string's terminating zero out of the choice.
  for (int i = 0; i < 16; ++i) cname_.push_back(kAlphabet[rng_() % (sizeof(kAlphabet) - 1)]);
  // This SSRC identifies us in feedback, and in reports when no stream has sent anything yet.
  feedback_ssrc_ = new_ssrc();
  // An interval of zero counts as no statistics at all, since next_stats_ then stays unset.
  if (config_.stats_interval && config_.stats_interval->count() > 0) next_stats_ = now + *config_.stats_interval;
}

std::uint32_t MediaSession::new_ssrc() {
  for (;;) {
    const std::uint32_t s = rng_();
    // Zero is skipped because it stands for "not set" in places such as twcc_media_ssrc_ and a
    // line's ssrc.
    if (s == 0) continue;
    bool used = s == feedback_ssrc_;
    for (const auto& st : send_) used = used || st->ssrc() == s || st->rtx_ssrc() == s;
    if (!used) return s;
  }
}

// Gives 32 bits of seconds since 1900 and 32 bits of fraction. Time is advanced from wall_start_
// by the steady clock, so a later change of the system clock does not bend the reports. Half a
// second after the Unix epoch gives 2208988800 seconds and a fraction of 0x80000000.
std::uint64_t MediaSession::ntp_of(core::Instant t) const {
  const auto since_unix = std::chrono::duration_cast<std::chrono::nanoseconds>(wall_start_.time_since_epoch()) +
                          std::chrono::duration_cast<std::chrono::nanoseconds>(t - start_);
  const auto ns = std::uint64_t(std::max<std::int64_t>(0, since_unix.count()));
  const std::uint64_t secs = ns / 1'000'000'000u + kNtpUnixOffset;
  // The remainder is below 10^9, so shifting it left by 32 still fits in 64 bits.
  const std::uint64_t frac = ((ns % 1'000'000'000u) << 32) / 1'000'000'000u;
  return secs << 32 | frac;
}

// Inverse of ntp_of. A fraction of 0x80000000 becomes 500,000,000 ns; both directions round down,
// so a round trip may lose a nanosecond.
core::WallTime MediaSession::wall_of_ntp(std::uint64_t ntp) const {
  const auto secs = std::int64_t(ntp >> 32) - std::int64_t(kNtpUnixOffset);
  const auto frac_ns = std::int64_t(((ntp & 0xffffffffULL) * 1'000'000'000ULL) >> 32);
  return core::WallTime{std::chrono::duration_cast<core::WallTime::duration>(std::chrono::nanoseconds(secs * 1'000'000'000 + frac_ns))};
}

// Zero means the payload type is unknown.
std::uint32_t MediaSession::clock_rate(std::uint8_t pt) const {
  auto it = clock_rates_.find(pt);
  return it == clock_rates_.end() ? 0 : it->second;
}

// The pointer refers into lines_, which set_media rebuilds, so it must not be kept across that
// call.
const MediaSession::LineInfo* MediaSession::line(std::string_view mid) const {
  for (const auto& l : lines_)
    if (l.mid == mid) return &l;
  return nullptr;
}

// Fallback for packets that name no mid. Lines that do not receive are passed over, and the first
// line listing the payload type wins.
const MediaSession::LineInfo* MediaSession::line_of_pt(std::uint8_t pt) const {
  for (const auto& l : lines_)
    if (l.receives && std::find(l.pts.begin(), l.pts.end(), pt) != l.pts.end()) return &l;
  return nullptr;
}

// Applies a negotiated set of lines and can be called again. The tables are rebuilt from nothing,
// but streams whose line and rid remain are reused, so their counters, history and queued packets
// carry on. keep collects the send streams still wanted, and the others are removed at the end.
void MediaSession::set_media(const std::vector<MediaLine>& lines, bool rtcp_rsize) {
  rsize_ = rtcp_rsize;
  lines_.clear();
  clock_rates_.clear();
  rtx_apt_.clear();
  bool have_map = false;
  std::vector<SendStream*> keep;
  for (const auto& ml : lines) {
    // Skipped lines get no LineInfo, which also removes any streams they had earlier.
    if (ml.rejected || ml.kind == MediaKind::Application) continue;
    if (!have_map) {
      // The session has one extension map, taken from the first usable line.
      extensions_ = ml.extensions;
      have_map = true;
    }
    LineInfo li{ml.mid, ml.kind, sdp::receives(ml.direction), false, false, false, false, {}, ml.recv_rids};
    std::map<std::uint8_t, std::uint8_t> rtx_pt;
    std::map<std::uint8_t, std::uint32_t> rates;
    for (const auto& p : ml.payloads) {
      // Feedback is tracked per line: one payload type that allows it turns it on for the whole
      // line.
      li.nack = li.nack || p.fb_nack;
      li.pli = li.pli || p.fb_pli;
      li.fir = li.fir || p.fb_fir;
      li.transport_cc = li.transport_cc || p.fb_transport_cc;
      li.pts.push_back(p.pt);
      clock_rates_[p.pt] = p.clock_rate;
      rates[p.pt] = p.clock_rate;
      if (p.resend) {
        // Repair types are listed too, so that a repair packet without a mid still finds its line.
        // For type 96 repaired by 97, rtx_apt_[97] is 96 for receiving and rtx_pt[96] is 97 for
        // sending.
        li.pts.push_back(*p.resend);
        rtx_apt_[*p.resend] = p.pt;
        rtx_pt[p.pt] = *p.resend;
      }
    }
    lines_.push_back(li);

    if (sdp::sends(ml.direction)) {
      std::vector<std::optional<std::string>> rids;
      // One empty entry makes the loop below run once for a line without rids.
      if (ml.send_rids.empty()) rids.emplace_back();
      for (const auto& r : ml.send_rids) rids.emplace_back(r);
      for (const auto& rid : rids) {
        SendStream* s = send_stream(ml.mid, rid ? std::optional<std::string_view>(*rid) : std::nullopt);
        if (!s) {
          // The line's own SSRC suits only a stream without a rid; streams with rids each draw a
          // fresh one, as they must differ.
          std::uint32_t ssrc = !rid && ml.ssrc != 0 ? ml.ssrc : new_ssrc();
          std::optional<std::uint32_t> rtx = !rid ? ml.rtx_ssrc : std::nullopt;
          if (!rtx && !rtx_pt.empty()) rtx = new_ssrc();
          RetransmissionSettings settings = config_.video_retransmission;
          if (ml.kind == MediaKind::Audio) settings.max_packets = config_.audio_send_buffer;
          // Streams live behind unique_ptr so their addresses hold while the vector grows; order_
          // and keep store raw pointers to them.
          send_.push_back(std::make_unique<SendStream>(ml.mid, rid, ml.kind, ssrc, rtx, settings));
          s = send_.back().get();
        }
        // Set on reused streams as well, since payload types and feedback may change with each
        // negotiation.
        s->nack_enabled_ = li.nack;
        s->rtx_pt_ = rtx_pt;
        s->clock_rate_ = rates;
        keep.push_back(s);
      }
    }
    if (li.receives) {
      for (const auto& [main, repair] : ml.remote_ssrcs) {
        // An SSRC already known keeps its stream, and with it the reception state.
        if (by_ssrc_.count(main)) continue;
        recv_.push_back(std::make_unique<ReceiveStream>(ml.mid, std::nullopt, ml.kind, main, config_.stream_packet_count));
        ReceiveStream* r = recv_.back().get();
        by_ssrc_[main] = r;
        if (repair) {
          r->rtx_ssrc_ = *repair;
          by_rtx_ssrc_[*repair] = r;
        }
      }
    }
  }
  // With no usable line left, the map falls back to the configured one.
  if (!have_map) extensions_ = config_.extensions;

  // Streams of lines that no longer send or receive go away.
  std::erase_if(order_, [&](SendStream* s) { return std::find(keep.begin(), keep.end(), s) == keep.end(); });
  std::erase_if(send_, [&](const auto& s) { return std::find(keep.begin(), keep.end(), s.get()) == keep.end(); });
  std::erase_if(recv_, [&](const auto& r) {
    const LineInfo* l = line(r->mid());
    const bool gone = !l || !l->receives;
    if (gone) {
      // Both indexes point at the stream, so its entries go before erase_if destroys it.
      by_ssrc_.erase(r->ssrc());
      if (r->rtx_ssrc()) by_rtx_ssrc_.erase(*r->rtx_ssrc());
    }
    return gone;
  });
}

SendStream* MediaSession::send_stream(std::string_view mid, std::optional<std::string_view> rid) {
  for (auto& s : send_)
    if (s->mid() == mid && same_rid(s->rid(), rid)) return s.get();
  return nullptr;
}

ReceiveStream* MediaSession::receive_stream(std::string_view mid, std::optional<std::string_view> rid) {
  for (auto& r : recv_)
    if (r->mid() == mid && same_rid(r->rid(), rid)) return r.get();
  return nullptr;
}

// The pointers are borrowed; set_media may destroy the streams behind them.
std::vector<SendStream*> MediaSession::send_streams() {
  std::vector<SendStream*> out;
  for (auto& s : send_) out.push_back(s.get());
  return out;
}

// Also borrowed. Besides set_media, route can destroy a receive stream when its sender changes
// SSRC.
std::vector<ReceiveStream*> MediaSession::receive_streams() {
  std::vector<ReceiveStream*> out;
  for (auto& r : recv_) out.push_back(r.get());
  return out;
}

// Compares media SSRCs only, so feedback that names a repair SSRC finds no stream.
SendStream* MediaSession::send_by_ssrc(std::uint32_t ssrc) {
  for (auto& s : send_)
    if (s->ssrc() == ssrc) return s.get();
  return nullptr;
}

bool MediaSession::write_rtp(std::string_view mid, std::optional<std::string_view> rid, RtpWrite packet, core::Instant now) {
  // now_ only moves forward, even when a caller passes an earlier time.
  now_ = std::max(now_, now);
  SendStream* s = send_stream(mid, rid);
  if (!s) return false;
  write_rtp(*s, std::move(packet), now);
  return true;
}

void MediaSession::write_rtp(SendStream& s, RtpWrite packet, core::Instant now) {
  now_ = std::max(now_, now);
  // The size is read before the packet is moved into the queue on the next line.
  s.queued_bytes_ += packet.payload.size();
  s.queue_.push_back(SendStream::Queued{std::move(packet), now});
  // This entry decides when the packet leaves: poll_packet takes media from all streams in the
  // order it was written.
  order_.push_back(&s);
}

// Nothing is sent at once. service turns the stream's pending request into a PLI or FIR. False
// means no such stream exists yet.
bool MediaSession::request_keyframe(std::string_view mid, std::optional<std::string_view> rid, KeyframeKind kind) {
  ReceiveStream* r = receive_stream(mid, rid);
  if (!r) return false;
  r->request_keyframe(kind);
  return true;
}

bool MediaSession::limit_bitrate(std::string_view mid, std::optional<std::string_view> rid, double bps) {
  ReceiveStream* r = receive_stream(mid, rid);
  if (!r) return false;
  r->limit_bitrate(bps);
  return true;
}

// ---- receiving RTP ----

ReceiveStream* MediaSession::route(const RtpPacketView& v, bool& repair) {
  const RtpHeader& h = v.header;
  repair = false;
  // Known SSRCs are settled by these two lookups. What follows runs for an SSRC not seen before
  // and may create a stream or rebind one.
  if (auto it = by_ssrc_.find(h.ssrc); it != by_ssrc_.end()) return it->second;
  if (auto it = by_rtx_ssrc_.find(h.ssrc); it != by_rtx_ssrc_.end()) {
    repair = true;
    return it->second;
  }
  // A mid in the packet is decisive; the payload type is consulted only when there is none.
  const LineInfo* li = h.ext.mid ? line(*h.ext.mid) : line_of_pt(h.payload_type);
  if (!li || !li->receives) return nullptr;
  // Only the rids the line receives make streams of their own, so a sender cannot make us keep
  // any number of them; a line without rids has one stream, whatever rid the packets name.
  auto rid_of = [&](const std::optional<std::string>& r) -> std::optional<std::optional<std::string>> {
    // The outer optional says whether the packet is accepted and the inner one which rid it has,
    // so an empty inner value means the single stream without a rid.
    if (li->recv_rids.empty()) return std::optional<std::string>{};
    if (!r || std::find(li->recv_rids.begin(), li->recv_rids.end(), *r) == li->recv_rids.end()) return std::nullopt;
    return r;
  };
  if (rtx_apt_.count(h.payload_type)) {
    // A repair stream seen for the first time: tie it to the stream of its repaired rid.
    const auto rid = rid_of(h.ext.repaired_rid ? h.ext.repaired_rid : h.ext.rid);
    if (!rid) return nullptr;
    ReceiveStream* main = receive_stream(li->mid, *rid ? std::optional<std::string_view>(**rid) : std::nullopt);
    // Repair packets never create a stream, so one that arrives before its media goes unrouted.
    if (!main) return nullptr;
    // The previous repair SSRC is forgotten, which leaves at most one per stream.
    if (main->rtx_ssrc_) by_rtx_ssrc_.erase(*main->rtx_ssrc_);
    main->rtx_ssrc_ = h.ssrc;
    by_rtx_ssrc_[h.ssrc] = main;
    repair = true;
    return main;
  }
  const auto stream_rid = rid_of(h.ext.rid);
  if (!stream_rid) return nullptr;
  const auto rid = *stream_rid ? std::optional<std::string_view>(**stream_rid) : std::nullopt;
  if (ReceiveStream* old = receive_stream(li->mid, rid)) {
    // The sender restarted this (mid, rid) with a new SSRC: start over.
    by_ssrc_.erase(old->ssrc());
    if (old->rtx_ssrc()) by_rtx_ssrc_.erase(*old->rtx_ssrc());
    // old is destroyed here, so its SSRCs had to be read and dropped from the maps first.
    std::erase_if(recv_, [&](const auto& r) { return r.get() == old; });
  }
  recv_.push_back(std::make_unique<ReceiveStream>(li->mid, *stream_rid, li->kind, h.ssrc, config_.stream_packet_count));
  by_ssrc_[h.ssrc] = recv_.back().get();
  return recv_.back().get();
}

void MediaSession::handle_rtp(std::span<const std::uint8_t> packet, core::Instant now) {
  now_ = std::max(now_, now);
  auto v = parse_rtp(packet, extensions_);
  if (!v) {
    ++stats_.rtp_rejected;
    return;
  }
  // Recorded before routing, because a packet that finds no stream has still crossed the network
  // and should not be reported as lost.
  if (v->header.ext.transport_seq) twcc_arrivals_.emplace_back(twcc_in_ext_.extend(*v->header.ext.transport_seq), now);
  bool repair = false;
  ReceiveStream* r = route(*v, repair);
  if (!r) {
    ++stats_.rtp_unrouted;
    return;
  }
  // Transport feedback spans all streams but has a single media SSRC field, so the first routed
  // stream lends its own.
  if (twcc_media_ssrc_ == 0) twcc_media_ssrc_ = r->ssrc();
  std::uint16_t seq = v->header.sequence;
  std::uint8_t pt = v->header.payload_type;
  std::span<const std::uint8_t> payload = v->payload;
  if (repair) {
    auto apt = rtx_apt_.find(pt);
    if (payload.size() < 2 || apt == rtx_apt_.end()) return;  // padding-only probes carry nothing
    // A repair payload begins with the original sequence number in network order: bytes 0x12 0x34
    // give 0x1234. The rest is the original payload.
    seq = std::uint16_t(payload[0] << 8 | payload[1]);
    pt = apt->second;
    payload = payload.subspan(2);
  }
  // Extended only after a repair has its original number back, so it takes the place of the packet
  // it replaces.
  const std::uint64_t ext = r->ext_.extend(seq);
  const std::uint32_t rate = clock_rate(pt);
  // A false result ends the handling here: no event is raised.
  if (!r->on_packet(ext, v->header.timestamp, rate, payload.size(), now, repair)) return;
  r->last_payload_type_ = pt;
  MediaRtpPacket e;
  e.mid = r->mid();
  e.rid = r->rid();
  // A repaired packet is raised with the stream's main SSRC and the media payload type, so
  // consumers tell it apart only by the repaired flag.
  e.ssrc = r->ssrc();
  e.payload_type = pt;
  e.marker = v->header.marker;
  e.sequence = seq;
  e.extended_sequence = ext;
  e.timestamp = v->header.timestamp;
  e.abs_capture_time = v->header.ext.abs_capture_time;
  e.sender_clock = r->sender_clock_;
  e.repaired = repair;
  e.arrival = now;
  // Copied, as the event can outlive the caller's buffer.
  e.payload.assign(payload.begin(), payload.end());
  events_.push_back(std::move(e));
}

// ---- receiving RTCP ----

void MediaSession::on_report_block(const ReportBlock& b, core::Instant now) {
  SendStream* s = send_by_ssrc(b.ssrc);
  if (!s) return;
  // The field is a fraction of 256, so 64 means a quarter of the packets were lost.
  s->loss_ = float(b.fraction_lost) / 256.0f;
  // Zero says the peer has not received a sender report from us, so there is nothing to time.
  if (b.last_sr == 0) return;
  auto it = s->sr_sent_.find(b.last_sr);
  if (it == s->sr_sent_.end()) return;
  // The delay counts 1/65536 s, so 32768 is 500,000 µs. A report sent at 0 ms and answered at 560
  // ms with that delay gives a round trip of 60 ms.
  const auto dlsr = std::chrono::microseconds(std::int64_t(b.delay_since_sr) * 1'000'000 / 65536);
  const auto rtt = now - it->second - dlsr;
  // Rounding or a wrong delay from the peer can push the result below zero, and such a sample is
  // dropped.
  if (rtt < core::Duration::zero()) return;
  s->rtt_ = rtt;
  // The session keeps the newest value from any stream and uses it to pace our own NACK retries.
  rtt_ = rtt;
}

void MediaSession::on_nack(const Nack& nack, core::Instant now) {
  SendStream* s = send_by_ssrc(nack.media_ssrc);
  if (!s) return;
  ++s->counters_.nacks;
  // The 16-bit numbers in a NACK are widened relative to the last one sent, which needs something
  // to have been sent.
  if (!s->last_seq_) return;
  for (std::uint16_t seq16 : nack.lost) {
    const std::uint64_t seq = extend_sequence(*s->last_seq_, seq16);
    StoredPacket* p = s->history_.find(seq, now, s->settings_);
    // A packet resent a moment ago is still on its way; answering again only adds load.
    if (!p || (p->resent_at && now - *p->resent_at < std::chrono::milliseconds(10))) {
      ++s->counters_.resend_refused;
      continue;
    }
    auto rtx_pt = s->rtx_pt_.find(p->header.payload_type);
    const bool rtx = s->rtx_ssrc_ && rtx_pt != s->rtx_pt_.end();
    // A repair packet is two bytes longer because the original sequence number goes in front.
    const std::size_t size = p->payload.size() + (rtx ? 2 : 0);
    // The gate weighs resent bytes against media under ratio_cap, so heavy loss cannot turn into a
    // flood of resends.
    if (!s->gate_.try_resend(now, size, s->settings_.ratio_cap)) {
      ++s->counters_.resend_refused;
      continue;
    }
    // Set only once the resend is granted, so a refused packet can be asked for again straight
    // away.
    p->resent_at = now;
    RtpHeader h = p->header;
    std::vector<std::uint8_t> body;
    std::span<const std::uint8_t> payload = p->payload;
    if (rtx) {
      // Repair packets form a stream of their own, with its own SSRC, payload type and sequence.
      // Without a repair type, the packet goes out again under its original number.
      h.ssrc = *s->rtx_ssrc_;
      h.payload_type = rtx_pt->second;
      h.sequence = s->rtx_seq_++;
      // The rid moves to the repaired field, which is where route looks first on a repair packet.
      h.ext.repaired_rid = h.ext.rid;
      h.ext.rid.reset();
      body.reserve(p->payload.size() + 2);
      body.push_back(std::uint8_t(p->header.sequence >> 8));
      body.push_back(std::uint8_t(p->header.sequence));
      body.insert(body.end(), p->payload.begin(), p->payload.end());
      payload = body;
    }
    if (extensions_.id_of(Extension::TransportSequenceNumber)) {
      h.ext.transport_seq = std::uint16_t(transport_seq_);
      // A resend is a new packet to the estimator and takes its own transport number. The wire
      // carries the low 16 bits, and the 12 stands for the fixed RTP header.
      bwe_.on_sent(transport_seq_++, size + 12, now);
    }
    h.ext.abs_send_time = abs_send_time_of(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count());
    rtx_out_.push_back(rtp_bytes(h, payload, extensions_));
    ++s->counters_.rtx_packets;
    s->counters_.rtx_bytes += size;
  }
}

void MediaSession::handle_rtcp(std::span<const std::uint8_t> bytes, core::Instant now) {
  now_ = std::max(now_, now);
  auto packets = parse_rtcp(bytes);
  // A parse failure discards the whole compound, so none of its packets take effect.
  if (!packets) {
    ++stats_.rtcp_rejected;
    return;
  }
  for (const auto& packet : *packets) {
    if (auto* sr = std::get_if<SenderReport>(&packet)) {
      if (auto it = by_ssrc_.find(sr->sender_ssrc); it != by_ssrc_.end()) {
        ReceiveStream* r = it->second;
        // The middle 32 bits of the NTP time and the arrival are kept together, as a reply needs
        // both the report's identity and the delay since it.
        r->last_sr_ = {ntp_middle(sr->ntp_time), now};
        // A sender report does not name a clock rate, so it comes from the last payload type
        // received and is 0 before any media.
        const std::uint32_t rate = r->last_payload_type_ ? clock_rate(*r->last_payload_type_) : 0;
        r->sender_clock_ = SenderClock{wall_of_ntp(sr->ntp_time), sr->rtp_time, rate};
      }
      for (const auto& b : sr->reports) on_report_block(b, now);
    } else if (auto* rr = std::get_if<ReceiverReport>(&packet)) {
      for (const auto& b : rr->reports) on_report_block(b, now);
    } else if (auto* nack = std::get_if<Nack>(&packet)) {
      on_nack(*nack, now);
    } else if (auto* pli = std::get_if<Pli>(&packet)) {
      if (SendStream* s = send_by_ssrc(pli->media_ssrc)) {
        ++s->counters_.plis;
        // No keyframe can be made here, so the request is passed on as an event.
        events_.push_back(KeyframeRequest{s->mid(), s->rid(), KeyframeKind::Pli});
      }
    } else if (auto* fir = std::get_if<Fir>(&packet)) {
      for (const auto& e : fir->entries) {
        SendStream* s = send_by_ssrc(e.ssrc);
        if (!s || s->last_fir_seq_ == e.seq) continue;  // a repeated number is the same request
        s->last_fir_seq_ = e.seq;
        ++s->counters_.firs;
        events_.push_back(KeyframeRequest{s->mid(), s->rid(), KeyframeKind::Fir});
      }
    } else if (auto* remb = std::get_if<Remb>(&packet)) {
      // The receiver's maximum bounds the send-side estimate from here on; once that estimate runs,
      // a maximum above it is no reason to send more.
      remb_bps_ = double(remb->bitrate_bps);
      // Before acknowledged throughput exists, the receiver's figure is reported alone.
      const double bps = bwe_.acked_bps() ? std::min(*remb_bps_, bwe_.estimate()) : *remb_bps_;
      events_.push_back(EgressBitrateEstimate{EstimateKind::Remb, bps});
    } else if (auto* fb = std::get_if<TransportFeedback>(&packet)) {
      double estimate = bwe_.on_feedback(*fb, now);
      if (remb_bps_) estimate = std::min(estimate, *remb_bps_);
      // Changes under 5% are held back: after 1,000,000 bps the next event needs 1,050,000 or
      // 950,000. The one-second limit below repeats even a steady value.
      const bool moved = !last_estimate_ || std::abs(estimate - *last_estimate_) >= 0.05 * *last_estimate_;
      const bool stale = !last_estimate_at_ || now - *last_estimate_at_ >= std::chrono::seconds(1);
      if (moved || stale) {
        last_estimate_ = estimate;
        last_estimate_at_ = now;
        events_.push_back(EgressBitrateEstimate{EstimateKind::TransportCc, estimate});
      }
    }
  }
}

// ---- timers and output ----

void MediaSession::build_transport_feedback(core::Instant now, std::vector<RtcpPacket>& out) {
  (void)now;
  if (twcc_arrivals_.empty()) return;
  // Sorts by transport number and then by arrival, so reordered packets fall into place and
  // duplicates sit together with the earliest first.
  std::sort(twcc_arrivals_.begin(), twcc_arrivals_.end());
  std::size_t i = 0;
  if (twcc_next_base_)
    while (i < twcc_arrivals_.size() && twcc_arrivals_[i].first < *twcc_next_base_) ++i;  // reported already
  constexpr auto kTick = std::chrono::microseconds(250);
  // Each pass builds one feedback packet; a further one starts when the current is full or a delta
  // does not fit.
  while (i < twcc_arrivals_.size()) {
    TransportFeedback fb;
    fb.sender_ssrc = feedback_ssrc_;
    fb.media_ssrc = twcc_media_ssrc_;
    fb.feedback_count = twcc_count_++;
    std::uint64_t base = twcc_arrivals_[i].first;
    // A gap since the last feedback is reported as lost, unless it is too large to be worth it.
    if (twcc_next_base_ && *twcc_next_base_ < base && base - *twcc_next_base_ < 1000) base = *twcc_next_base_;
    // If number 100 is expected and 103 is the first to arrive, the base stays 100 and three empty
    // entries report the loss.
    fb.base_seq = std::uint16_t(base);
    const auto first_arrival = twcc_arrivals_[i].second - start_;
    // The reference counts 64 ms steps, each 256 ticks of 250 µs. An arrival at 130 ms gives
    // reference 2, or 512 ticks; the arrival is tick 520, so its first delta is 8.
    fb.reference_time = std::int32_t(first_arrival / std::chrono::milliseconds(64)) & 0x7fffff;
    std::int64_t prev = std::int64_t(fb.reference_time) * 256;  // in 250 µs ticks
    std::uint64_t seq = base;
    while (i < twcc_arrivals_.size() && fb.deltas.size() < 1000) {
      const auto& [s, at] = twcc_arrivals_[i];
      if (s < seq) {  // duplicate number
        ++i;
        continue;
      }
      if (s > seq) {
        // A gap that would overflow this packet is left to the next one, which continues from seq.
        if (s - seq > 1000 - fb.deltas.size()) break;
        // An empty entry marks a number that did not arrive.
        fb.deltas.emplace_back();
        ++seq;
        continue;
      }
      const std::int64_t t = (at - start_) / kTick;
      const std::int64_t delta = t - prev;
      // A delta is sent in 16 bits, so a pause of more than about 8 seconds needs a new packet
      // with its own reference time.
      if (delta < INT16_MIN || delta > INT16_MAX) break;
      fb.deltas.emplace_back(std::int16_t(delta));
      prev = t;
      ++seq;
      ++i;
    }
    twcc_next_base_ = seq;
    // Nothing was added, so the arrival is skipped; otherwise the outer loop would meet it again
    // and never end.
    if (fb.deltas.empty()) {
      ++i;
      continue;
    }
    out.push_back(std::move(fb));
  }
  twcc_arrivals_.clear();
}

void MediaSession::send_feedback(std::vector<RtcpPacket> feedback) {
  if (feedback.empty()) return;
  // With reduced size agreed, each feedback packet is sent alone, with no report in front.
  if (rsize_) {
    for (const auto& p : feedback) {
      std::vector<std::uint8_t> out;
      write_rtcp(p, out);
      rtcp_out_.push_back(std::move(out));
    }
    return;
  }
  // Without reduced size every compound starts with a report and carries the CNAME.
  std::vector<RtcpPacket> compound{ReceiverReport{feedback_ssrc_, {}}, Sdes{{SdesChunk{feedback_ssrc_, cname_}}}};
  for (auto& p : feedback) compound.push_back(std::move(p));
  rtcp_out_.push_back(write_rtcp(compound));
}

void MediaSession::send_reports(core::Instant now, std::vector<RtcpPacket> feedback) {
  std::vector<ReportBlock> blocks;
  for (auto& r : recv_) blocks.push_back(r->report_block(now));
  std::vector<RtcpPacket> compound;
  Sdes sdes;
  for (auto& s : send_) {
    // A stream that has sent nothing has no timeline to report and is left out.
    if (s->counters_.packets == 0) continue;
    SenderReport sr;
    sr.sender_ssrc = s->ssrc();
    sr.ntp_time = ntp_of(now);
    if (s->last_rtp_time_) {
      const auto [rtp, at] = *s->last_rtp_time_;
      // The RTP time must describe the same instant as the NTP time, so it is carried forward from
      // the last packet: 20 ms at 48 kHz adds 960.
      const double elapsed = std::chrono::duration<double>(now - at).count();
      sr.rtp_time = rtp + std::uint32_t(std::llround(elapsed * s->last_clock_rate_));
    }
    sr.packet_count = s->sr_packets_;
    sr.octet_count = s->sr_octets_;
    if (compound.empty()) {
      // The report count is a 5-bit field, hence 31. Only the first sender report takes blocks;
      // the rest go into receiver reports.
      const std::size_t n = std::min<std::size_t>(blocks.size(), 31);
      sr.reports.assign(blocks.begin(), blocks.begin() + std::ptrdiff_t(n));
      blocks.erase(blocks.begin(), blocks.begin() + std::ptrdiff_t(n));
    }
    // Stored under the value the peer echoes as last_sr, which is how on_report_block finds the
    // sending time. Eight are kept, so a late echo still matches.
    s->sr_sent_[ntp_middle(sr.ntp_time)] = now;
    while (s->sr_sent_.size() > 8) {
      auto oldest = std::min_element(s->sr_sent_.begin(), s->sr_sent_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      s->sr_sent_.erase(oldest);
    }
    sdes.chunks.push_back(SdesChunk{s->ssrc(), cname_});
    compound.push_back(std::move(sr));
  }
  const std::uint32_t reporter = compound.empty() ? feedback_ssrc_ : std::get<SenderReport>(compound.front()).sender_ssrc;
  // Runs at least once when there is no sender report, since a compound must begin with a report.
  // With one sender report and 40 blocks, 31 go there and 9 into a receiver report.
  while (compound.empty() || !blocks.empty()) {
    ReceiverReport rr{reporter, {}};
    const std::size_t n = std::min<std::size_t>(blocks.size(), 31);
    rr.reports.assign(blocks.begin(), blocks.begin() + std::ptrdiff_t(n));
    blocks.erase(blocks.begin(), blocks.begin() + std::ptrdiff_t(n));
    compound.push_back(std::move(rr));
  }
  if (sdes.chunks.empty()) sdes.chunks.push_back(SdesChunk{feedback_ssrc_, cname_});
  compound.push_back(std::move(sdes));
  // Waiting feedback rides behind the SDES and needs no compound of its own.
  for (auto& p : feedback) compound.push_back(std::move(p));
  rtcp_out_.push_back(write_rtcp(compound));
}

void MediaSession::emit_stats(core::Instant now) {
  for (auto& s : send_) {
    // The counters are running totals and are not reset, so rates come from the difference between
    // two events.
    const auto& c = s->counters_;
    events_.push_back(MediaEgressStats{s->mid(), s->rid(), s->ssrc(), c.packets, c.bytes, c.rtx_packets, c.rtx_bytes, c.nacks,
                                       c.plis, c.firs, s->rtt_, s->loss_, now});
  }
  for (auto& r : recv_) {
    const auto& c = r->counters_;
    events_.push_back(MediaIngressStats{r->mid(), r->rid(), r->ssrc(), c.packets, c.bytes, c.rtx_packets, c.nacks, c.plis, c.firs,
                                        r->loss_, r->cumulative_lost(), r->expected_packets(), r->jitter(),
                                        std::nullopt, now});
  }
}

void MediaSession::service(core::Instant now) {
  now_ = std::max(now_, now);
  std::vector<RtcpPacket> feedback;
  // A quarter more than the round trip leaves time for the answer: 80 ms gives 100 ms, while 10 ms
  // is raised to the 20 ms floor. next_timeout repeats this formula, and the two must stay equal
  // or the wake-ups miss the retries.
  const core::Duration retry = rtt_ ? std::max<core::Duration>(*rtt_ + *rtt_ / 4, kNackRetryFloor) : kNackRetryDefault;
  for (auto& r : recv_) {
    const LineInfo* li = line(r->mid());
    if (li && li->nack) {
      auto due = r->nack_.due(now, retry);
      // 450 due numbers become packets of 200, 200 and 50.
      for (std::size_t at = 0; at < due.size(); at += 200) {  // keep one packet well under the MTU
        Nack n{feedback_ssrc_, r->ssrc(), {}};
        for (std::size_t k = at; k < std::min(due.size(), at + 200); ++k) n.lost.push_back(std::uint16_t(due[k]));
        ++r->counters_.nacks;
        r->counters_.nacked_packets += n.lost.size();
        feedback.push_back(std::move(n));
      }
    }
    if (r->pending_keyframe_) {
      if (*r->pending_keyframe_ == KeyframeKind::Fir) {
        // The number is raised for each new request, because the receiver takes a repeated number
        // for the same one.
        feedback.push_back(Fir{feedback_ssrc_, {FirEntry{r->ssrc(), ++r->fir_seq_}}});
        ++r->counters_.firs;
      } else {
        feedback.push_back(Pli{feedback_ssrc_, r->ssrc()});
        ++r->counters_.plis;
      }
      r->pending_keyframe_.reset();
    }
    if (r->pending_remb_) {
      // Converting a double that is negative or too large to an integer is undefined, so the value
      // is bounded first.
      const double bps = std::clamp(*r->pending_remb_, 0.0, 1e15);
      feedback.push_back(Remb{feedback_ssrc_, static_cast<std::uint64_t>(bps), {r->ssrc()}});
      r->pending_remb_.reset();
    }
  }
  // Only transport feedback waits for this timer. NACKs, keyframe requests and bitrate limits
  // leave on the call that finds them due.
  if (now >= next_feedback_) {
    build_transport_feedback(now, feedback);
    next_feedback_ = now + config_.feedback_interval;
  }
  if (now >= next_report_) {
    send_reports(now, std::move(feedback));
    // Counted from now and not from the missed deadline, so a late call is not followed by a burst
    // of reports.
    next_report_ = now + config_.report_interval;
  } else {
    send_feedback(std::move(feedback));
  }
  if (next_stats_ && now >= *next_stats_) {
    emit_stats(now);
    next_stats_ = now + *config_.stats_interval;
  }
}

void MediaSession::handle_timeout(core::Instant now) { service(now); }

std::optional<core::Instant> MediaSession::next_timeout() const {
  core::Instant next = std::min(next_report_, next_feedback_);
  if (next_stats_) next = std::min(next, *next_stats_);
  const core::Duration retry = rtt_ ? std::max<core::Duration>(*rtt_ + *rtt_ / 4, kNackRetryFloor) : kNackRetryDefault;
  for (const auto& r : recv_) {
    // A pending request is due at once, so the caller is told to come back without waiting.
    if (r->pending_keyframe_ || r->pending_remb_) return now_;
    const LineInfo* li = line(r->mid());
    if (li && li->nack)
      if (auto due = r->nack_.next_due(retry)) next = std::min(next, *due);
  }
  // Deadlines already past are reported as now_, never as an earlier time.
  return std::max(next, now_);
}

void MediaSession::drop_stale(core::Instant now) {
  if (!config_.max_send_delay) return;
  while (!order_.empty()) {
    SendStream* s = order_.front();
    const SendStream::Queued& q = s->queue_.front();
    // Packets are queued in time order, so the first one young enough ends the search.
    if (now - q.queued_at <= *config_.max_send_delay) return;
    // q refers to the front of the queue, so its size is taken off before the pop destroys it.
    s->queued_bytes_ -= q.packet.payload.size();
    s->queue_.pop_front();
    order_.pop_front();
    ++s->counters_.stale_drops;
  }
}

std::optional<OutgoingMedia> MediaSession::poll_packet(core::Instant now) {
  // Timers run only when no control or repair packet is waiting. Callers should poll until the
  // result is empty, since each call yields one packet.
  if (rtcp_out_.empty() && rtx_out_.empty()) service(now);
  // RTCP goes first and repairs second, so neither waits behind queued media.
  if (!rtcp_out_.empty()) {
    OutgoingMedia m{true, std::move(rtcp_out_.front())};
    rtcp_out_.pop_front();
    return m;
  }
  if (!rtx_out_.empty()) {
    OutgoingMedia m{false, std::move(rtx_out_.front())};
    rtx_out_.pop_front();
    return m;
  }
  drop_stale(now);
  if (order_.empty()) return std::nullopt;
  SendStream* s = order_.front();
  // Both queues lose their front together; the entry in order_ belongs to exactly the packet taken
  // here.
  order_.pop_front();
  SendStream::Queued q = s->queue_.take_front();
  s->queued_bytes_ -= q.packet.payload.size();
  RtpWrite& w = q.packet;

  RtpHeader h;
  h.marker = w.marker;
  h.payload_type = w.payload_type;
  // Only the low 16 bits travel, so 65537 is sent as 1. The full number is kept for the history
  // and for NACK lookups.
  h.sequence = std::uint16_t(w.seq);
  h.timestamp = w.rtp_time;
  h.ssrc = s->ssrc();
  h.ext.mid = s->mid();
  h.ext.rid = s->rid();
  if (w.abs_capture_time) h.ext.abs_capture_time = AbsCaptureTime{*w.abs_capture_time, std::nullopt};
  // h stays free of the transport number and send time because it goes into the history, and a
  // resend fills in its own.
  RtpHeader wire = h;
  if (extensions_.id_of(Extension::TransportSequenceNumber)) {
    wire.ext.transport_seq = std::uint16_t(transport_seq_);
    bwe_.on_sent(transport_seq_++, w.payload.size() + 12, now);
  }
  wire.ext.abs_send_time = abs_send_time_of(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count());
  // Serialised before the payload is moved into the history at the end.
  OutgoingMedia out{false, rtp_bytes(wire, w.payload, extensions_)};

  auto& c = s->counters_;
  ++c.packets;
  c.bytes += w.payload.size();
  ++s->sr_packets_;
  s->sr_octets_ += std::uint32_t(w.payload.size());
  s->gate_.media_sent(now, w.payload.size());
  s->last_rtp_time_ = {w.rtp_time, w.wallclock};
  // An unknown or zero rate leaves the previous one in use for sender reports.
  if (auto rate = s->clock_rate_.find(w.payload_type); rate != s->clock_rate_.end() && rate->second) s->last_clock_rate_ = rate->second;
  // Keeps the highest number, so a packet written out of order does not pull the reference for
  // NACKs back.
  if (!s->last_seq_ || w.seq > *s->last_seq_) s->last_seq_ = w.seq;
  // A packet not marked retransmittable is never stored, so a NACK for it counts as refused.
  if (w.retransmittable) s->history_.store(StoredPacket{w.seq, std::move(h), std::move(w.payload), now, std::nullopt}, s->settings_);
  return out;
}

// Events come out in the order they were raised, one per call, until the result is empty.
std::optional<MediaEvent> MediaSession::poll_event() {
  if (events_.empty()) return std::nullopt;
  return events_.take_front();
}

}  // namespace tavimo::rtc
