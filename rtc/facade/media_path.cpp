/*
 * Builds RTP packets from application writes and turns received RTP and RTCP into events, all
 * unencrypted. update() must come first, as it makes the stream tables from the negotiated lines;
 * later calls keep existing streams and their counters. A received RTP packet is parsed, routed to
 * a stream, unwrapped if it is a retransmission, and given an extended sequence number before its
 * event is queued. Packets and events wait in out_ and events_ until polled.
 */
#include "rtc/facade/media_path.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

namespace tavimo::rtc::facade {
namespace {

// The low bit is forced on so the result is never 0, the value that marks an SSRC as not yet
// known. Without random bytes the process aborts instead of using a predictable value.
std::uint32_t random_ssrc() {
  std::uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
  return v | 1;
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x >> 8));
  v.push_back(static_cast<std::uint8_t>(x));
}
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  put16(v, static_cast<std::uint16_t>(x >> 16));
  put16(v, static_cast<std::uint16_t>(x));
}

// The payload is described by offset and size within the parsed packet and is not copied; the
// extension strings are copies.
struct ParsedRtp {
  bool marker = false;
  std::uint8_t pt = 0;
  std::uint16_t seq = 0;
  std::uint32_t time = 0;
  std::uint32_t ssrc = 0;
  std::size_t payload_offset = 0;
  std::size_t payload_size = 0;
  std::optional<std::string> mid, rid, repaired_rid;
  std::optional<std::uint64_t> abs_capture_time;
};

// The fixed header, CSRCs, one- or two-byte header extensions (RFC 8285) and padding; never reads past
// the packet.
std::optional<ParsedRtp> parse_rtp(std::span<const std::uint8_t> p, const ExtensionMap& map) {
  if (p.size() < 12 || (p[0] >> 6) != 2) return std::nullopt;
  ParsedRtp r;
  const bool padding = p[0] & 0x20, extension = p[0] & 0x10;
  const std::size_t csrcs = p[0] & 0x0f;
  r.marker = p[1] & 0x80;
  r.pt = p[1] & 0x7f;
  r.seq = be16(&p[2]);
  r.time = be32(&p[4]);
  r.ssrc = be32(&p[8]);
  std::size_t off = 12 + 4 * csrcs;
  if (off > p.size()) return std::nullopt;
  if (extension) {
    if (off + 4 > p.size()) return std::nullopt;
    const std::uint16_t profile = be16(&p[off]);
    // The length field counts 32-bit words after the 4-byte extension header. With no CSRCs and a
    // field of 2, start is 16 and end is 24.
    const std::size_t len = 4u * be16(&p[off + 2]);
    const std::size_t start = off + 4, end = start + len;
    if (end > p.size()) return std::nullopt;
    // 0xBEDE marks one-byte elements and 0x1000 to 0x100F two-byte ones. Under any other profile
    // the block is skipped whole, and the payload is still found after it.
    const bool one_byte = profile == 0xBEDE, two_byte = (profile & 0xfff0) == 0x1000;
    for (std::size_t i = start; (one_byte || two_byte) && i < end;) {
      // A zero byte is padding between elements and has no length of its own.
      if (p[i] == 0) {
        ++i;
        continue;
      }
      std::uint8_t id = 0;
      std::size_t n = 0;
      if (one_byte) {
        id = p[i] >> 4;
        // The low four bits hold the size minus one: 0x32 is id 3 with 3 bytes of data. Id 15 is
        // reserved and ends the parsing.
        n = (p[i] & 0x0f) + 1u;
        if (id == 15) break;
        ++i;
      } else {
        if (i + 2 > end) break;
        id = p[i];
        n = p[i + 1];
        i += 2;
      }
      // An element that overruns the block ends the extension parsing but does not reject the
      // packet; values already read are kept.
      if (i + n > end) break;
      std::string_view text(reinterpret_cast<const char*>(&p[i]), n);
      if (auto kind = map.lookup(id)) {
        switch (*kind) {
          case Extension::RtpMid: r.mid = std::string(text); break;
          case Extension::RtpStreamId: r.rid = std::string(text); break;
          case Extension::RepairedRtpStreamId: r.repaired_rid = std::string(text); break;
          case Extension::AbsoluteCaptureTime:
            if (n >= 8) {
              r.abs_capture_time = static_cast<std::uint64_t>(be32(&p[i])) << 32 | be32(&p[i + 4]);
            }
            break;
          default: break;
        }
      }
      i += n;
    }
    off = end;
  }
  std::size_t end = p.size();
  if (padding) {
    // The last byte counts the padding including itself, so 0 is invalid. In a 100-byte packet
    // whose payload starts at 12, a count of 88 leaves an empty payload and 89 is refused.
    const std::size_t pad = p.back();
    if (pad == 0 || off + pad > end) return std::nullopt;
    end -= pad;
  }
  r.payload_offset = off;
  r.payload_size = end - off;
  return r;
}

// Collects header extensions in the one-byte form. A value is silently left out if its extension
// has no negotiated id, or if it is empty or longer than 16 bytes, the most the length bits can
// express. Id 3 with "ab" becomes 0x31, 'a', 'b'.
struct ExtensionWriter {
  std::vector<std::uint8_t> bytes;
  void add(std::optional<std::uint8_t> id, std::span<const std::uint8_t> data) {
    if (!id || data.empty() || data.size() > 16) return;
    bytes.push_back(static_cast<std::uint8_t>(*id << 4 | (data.size() - 1)));
    bytes.insert(bytes.end(), data.begin(), data.end());
  }
  void add(std::optional<std::uint8_t> id, std::string_view text) {
    add(id, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
};

}  // namespace

MediaPath::MediaPath() : feedback_ssrc_(random_ssrc()) {}

void MediaPath::update(const Negotiation& negotiation) {
  lines_ = negotiation.media();
  // The first line that is not rejected supplies the extension map; if all are rejected, the
  // former map stays.
  for (const auto& line : lines_)
    if (!line.rejected) {
      extensions_ = line.extensions;
      break;
    }
  // Streams are switched off here and on again below if a line still sends them. They are not
  // erased, so indexes already handed out stay valid and counters carry on.
  for (auto& s : tx_) s.active = false;
  for (const auto& line : lines_) {
    if (line.rejected) continue;
    const bool rtx = std::any_of(line.payloads.begin(), line.payloads.end(), [](const auto& p) { return p.resend.has_value(); });
    if (sdp::sends(line.direction)) {
      // A stream is identified by mid and rid. One that already exists keeps its SSRCs, and the
      // values passed in for it are discarded.
      auto add = [&](std::optional<Rid> rid, std::uint32_t ssrc, std::optional<std::uint32_t> rtx_ssrc) {
        for (auto& s : tx_)
          if (s.mid == line.mid && s.rid == rid) {
            s.active = true;
            return;
          }
        SendStreamState s;
        s.mid = line.mid;
        s.rid = std::move(rid);
        s.kind = line.kind;
        s.ssrc = ssrc;
        s.rtx_ssrc = rtx_ssrc;
        tx_.push_back(std::move(s));
      };
      if (line.send_rids.empty()) {
        add(std::nullopt, line.ssrc ? line.ssrc : random_ssrc(), line.rtx_ssrc);
      } else {
        for (const auto& rid : line.send_rids) add(rid, random_ssrc(), rtx ? std::optional(random_ssrc()) : std::nullopt);
      }
    }
    if (sdp::receives(line.direction)) {
      auto add = [&](std::optional<Rid> rid, std::uint32_t ssrc, std::optional<std::uint32_t> rtx_ssrc) {
        for (auto& s : rx_)
          if (s.mid == line.mid && s.rid == rid) {
            // Fills in just what is still unknown, so an SSRC that route() has learned is not
            // replaced by a later negotiation.
            if (ssrc && !s.ssrc) s.ssrc = ssrc;
            if (rtx_ssrc && !s.rtx_ssrc) s.rtx_ssrc = rtx_ssrc;
            return;
          }
        RecvStreamState s;
        s.mid = line.mid;
        s.rid = std::move(rid);
        s.kind = line.kind;
        s.ssrc = ssrc;
        s.rtx_ssrc = rtx_ssrc;
        rx_.push_back(std::move(s));
      };
      if (line.recv_rids.empty()) {
        if (line.remote_ssrcs.empty()) add(std::nullopt, 0, std::nullopt);
        else add(std::nullopt, line.remote_ssrcs.front().first, line.remote_ssrcs.front().second);
      } else {
        // With rids the SSRCs start out unknown, and route() learns them from the header
        // extensions of the first packets.
        for (const auto& rid : line.recv_rids) add(rid, 0, std::nullopt);
      }
    }
  }
}

// The rid must be absent on both sides or equal on both, so a lookup without rid does not find a
// simulcast stream. Inactive streams are passed over.
std::optional<std::size_t> MediaPath::find_tx(std::string_view mid, std::optional<std::string_view> rid) const {
  for (std::size_t i = 0; i < tx_.size(); ++i)
    if (tx_[i].active && tx_[i].mid == mid && tx_[i].rid.has_value() == rid.has_value() && (!rid || *tx_[i].rid == *rid))
      return i;
  return std::nullopt;
}

std::optional<std::size_t> MediaPath::find_rx(std::string_view mid, std::optional<std::string_view> rid) const {
  for (std::size_t i = 0; i < rx_.size(); ++i)
    if (rx_[i].mid == mid && rx_[i].rid.has_value() == rid.has_value() && (!rid || *rx_[i].rid == *rid)) return i;
  return std::nullopt;
}

std::expected<void, std::string> MediaPath::write(std::size_t index, const RtpWrite& w, core::Instant) {
  // The index must be one that find_tx returned. The stream may have become inactive since, which
  // is checked below.
  auto& s = tx_[index];
  const MediaLine* line = nullptr;
  for (const auto& l : lines_)
    if (l.mid == s.mid) line = &l;
  if (!line || !s.active) return std::unexpected("the stream's media line does not send");
  if (std::none_of(line->payloads.begin(), line->payloads.end(), [&](const auto& p) { return p.pt == w.payload_type; }))
    return std::unexpected("payload type " + std::to_string(w.payload_type) + " is not negotiated");

  ExtensionWriter ext;
  ext.add(extensions_.id_of(Extension::RtpMid), s.mid);
  if (s.rid) ext.add(extensions_.id_of(Extension::RtpStreamId), *s.rid);
  if (w.abs_capture_time) {
    std::vector<std::uint8_t> t;
    put32(t, static_cast<std::uint32_t>(*w.abs_capture_time >> 32));
    put32(t, static_cast<std::uint32_t>(*w.abs_capture_time));
    ext.add(extensions_.id_of(Extension::AbsoluteCaptureTime), t);
  }
  while (ext.bytes.size() % 4) ext.bytes.push_back(0);

  std::vector<std::uint8_t> p;
  p.reserve(12 + 4 + ext.bytes.size() + w.payload.size());
  // The top bits give RTP version 2; 0x10 announces the extension block and must be set exactly
  // when one is written.
  p.push_back(static_cast<std::uint8_t>(0x80 | (ext.bytes.empty() ? 0 : 0x10)));
  p.push_back(static_cast<std::uint8_t>((w.marker ? 0x80 : 0) | (w.payload_type & 0x7f)));
  // The wire carries the low 16 bits: sequence number 65537 is sent as 1.
  put16(p, static_cast<std::uint16_t>(w.seq_no));
  put32(p, w.time);
  put32(p, s.ssrc);
  if (!ext.bytes.empty()) {
    put16(p, 0xBEDE);
    // The block was zero-padded to a multiple of four, so the division is exact: 5 bytes of
    // elements become 8 and the field is 2.
    put16(p, static_cast<std::uint16_t>(ext.bytes.size() / 4));
    p.insert(p.end(), ext.bytes.begin(), ext.bytes.end());
  }
  p.insert(p.end(), w.payload.begin(), w.payload.end());
  ++s.packets;
  s.bytes += p.size();
  s.last_time = w.time;
  s.last_wallclock = w.wallclock;
  out_.push_back(OutgoingPacket{false, std::move(p)});
  return {};
}

// Finds the receive stream of a packet and tells whether it is a retransmission. A known SSRC
// decides at once; otherwise the stream is found by mid and rid, or by payload type if there is no
// mid, and the SSRC is remembered for later packets.
std::optional<std::size_t> MediaPath::route(std::uint32_t ssrc, const std::optional<std::string>& mid,
                                            const std::optional<std::string>& rid, std::uint8_t pt, bool& is_rtx) {
  is_rtx = false;
  for (std::size_t i = 0; i < rx_.size(); ++i) {
    if (rx_[i].ssrc == ssrc) return i;
    if (rx_[i].rtx_ssrc == ssrc) {
      is_rtx = true;
      return i;
    }
  }
  // Learn the SSRC from the mid and rid header extensions, or from the payload type alone.
  const MediaLine* line = nullptr;
  if (mid) {
    for (const auto& l : lines_)
      if (l.mid == *mid) line = &l;
  } else {
    for (const auto& l : lines_) {
      if (l.rejected || !sdp::receives(l.direction)) continue;
      bool has = std::any_of(l.payloads.begin(), l.payloads.end(), [&](const auto& p) { return p.pt == pt || p.resend == pt; });
      if (!has) continue;
      // Without a mid the payload type must belong to a single receiving line. If two lines both
      // use 96, the packet is dropped rather than guessed at.
      if (line) return std::nullopt;  // ambiguous
      line = &l;
    }
  }
  if (!line) return std::nullopt;
  for (const auto& p : line->payloads)
    if (p.resend == pt) is_rtx = true;
  for (std::size_t i = 0; i < rx_.size(); ++i) {
    auto& s = rx_[i];
    if (s.mid != line->mid || s.rid != rid) continue;
    if (is_rtx) {
      // The first SSRC learned stays bound to the stream; a packet with a different one is refused
      // afterwards.
      if (!s.rtx_ssrc) s.rtx_ssrc = ssrc;
      return s.rtx_ssrc == ssrc ? std::optional(i) : std::nullopt;
    }
    if (s.ssrc == 0) s.ssrc = ssrc;
    return s.ssrc == ssrc ? std::optional(i) : std::nullopt;
  }
  return std::nullopt;
}

void MediaPath::handle_rtp(std::vector<std::uint8_t> packet, core::Instant now) {
  auto r = parse_rtp(packet, extensions_);
  if (!r) return;
  bool is_rtx = false;
  // A retransmission may name its stream in the repaired-rid extension, which is used when the
  // plain rid is missing.
  auto index = route(r->ssrc, r->mid, r->rid ? r->rid : r->repaired_rid, r->pt, is_rtx);
  if (!index) return;
  auto& s = rx_[*index];
  const std::uint8_t* payload = packet.data() + r->payload_offset;
  std::size_t size = r->payload_size;
  std::uint8_t pt = r->pt;
  std::uint16_t seq = r->seq;
  if (is_rtx) {
    // RFC 4588: the original sequence number leads the payload; the payload type is the RTX partner's.
    if (size < 2) return;
    const MediaLine* line = nullptr;
    for (const auto& l : lines_)
      if (l.mid == s.mid) line = &l;
    std::optional<std::uint8_t> apt;
    if (line)
      for (const auto& p : line->payloads)
        if (p.resend == pt) apt = p.pt;
    if (!apt) return;
    pt = *apt;
    seq = be16(payload);
    payload += 2;
    size -= 2;
    if (size == 0) return;  // padding-only probe
  }
  std::uint64_t ext = seq;
  if (s.max_seq) {
    const std::uint64_t base = *s.max_seq;
    // Extends the 16-bit number by taking the candidate nearest the highest so far, in the same,
    // previous or next cycle. After 65534, number 1 becomes 65537 (distance 3, against 65533 for
    // 1). A late 65535 then stays 65535, and max_seq does not move back.
    std::uint64_t c = (base & ~std::uint64_t{0xffff}) | seq;
    std::uint64_t best = c;
    auto dist = [&](std::uint64_t x) { return x > base ? x - base : base - x; };
    if (c >= 0x10000 && dist(c - 0x10000) < dist(best)) best = c - 0x10000;
    if (dist(c + 0x10000) < dist(best)) best = c + 0x10000;
    ext = best;
    if (ext > base) s.max_seq = ext;
  } else {
    s.max_seq = ext;
    s.first_seq = ext;
  }
  ++s.packets;
  s.bytes += packet.size();
  events::RtpPacket ev;
  ev.mid = s.mid;
  ev.rid = s.rid;
  ev.payload_type = pt;
  ev.marker = r->marker;
  ev.seq_no = ext;
  ev.time = r->time;
  ev.ssrc = s.ssrc;
  ev.abs_capture_time = r->abs_capture_time;
  ev.timestamp = now;
  ev.payload.assign(payload, payload + size);
  events_.push_back(std::move(ev));
  // A request made before the SSRC was known is still pending, and this packet may have supplied
  // the SSRC.
  if (s.keyframe_request) send_feedback();
}

void MediaPath::handle_rtcp(std::span<const std::uint8_t> p, core::Instant) {
  std::size_t off = 0;
  while (off + 4 <= p.size()) {
    const std::uint8_t fmt = p[off] & 0x1f, type = p[off + 1];
    // The length field is the packet's size in words minus one, so 1 means 8 bytes. len is at
    // least 4, so the loop always advances.
    const std::size_t len = 4u * (be16(&p[off + 2]) + 1u);
    // A malformed packet ends the walk, but those before it in the compound have already taken
    // effect.
    if ((p[off] >> 6) != 2 || off + len > p.size()) return;
    auto body = p.subspan(off, len);
    // Feedback may name either the media SSRC or the retransmission SSRC; both lead to the same
    // stream.
    auto tx_of = [&](std::uint32_t ssrc) -> SendStreamState* {
      for (auto& s : tx_)
        if (s.ssrc == ssrc || s.rtx_ssrc == ssrc) return &s;
      return nullptr;
    };
    if (type == 206 && fmt == 1 && body.size() >= 12) {  // PLI
      if (auto* s = tx_of(be32(&body[8]))) {
        ++s->plis;
        events_.push_back(events::KeyframeRequest{s->mid, s->rid, events::KeyframeRequestKind::Pli});
      }
    } else if (type == 206 && fmt == 4) {  // FIR: one entry of 8 bytes per stream
      // FIR names its targets in the entries, which begin after the 12 bytes of header and SSRCs,
      // not in the media SSRC field.
      for (std::size_t i = 12; i + 8 <= body.size(); i += 8)
        if (auto* s = tx_of(be32(&body[i]))) {
          ++s->firs;
          events_.push_back(events::KeyframeRequest{s->mid, s->rid, events::KeyframeRequestKind::Fir});
        }
    } else if (type == 205 && fmt == 1 && body.size() >= 12) {  // NACK
      if (auto* s = tx_of(be32(&body[8]))) ++s->nacks;
    } else if ((type == 200 || type == 201) && body.size() >= 8) {  // SR, RR: report blocks
      const std::size_t count = p[off] & 0x1f;
      // Report blocks follow the 8-byte header in a receiver report, and a further 20 bytes of
      // sender information in a sender report. The loss byte is a fraction of 256, so 64 gives
      // 0.25.
      std::size_t block = type == 200 ? 28 : 8;
      for (std::size_t i = 0; i < count && block + 24 <= body.size(); ++i, block += 24)
        if (auto* s = tx_of(be32(&body[block]))) s->loss = body[block + 4] / 256.0f;
    }
    off += len;
  }
}

// A stream holds one pending request, so a newer kind replaces an older one. It is sent at once if
// the SSRC is known, otherwise when a packet arrives.
void MediaPath::request_keyframe(std::size_t index, events::KeyframeRequestKind kind) {
  rx_[index].keyframe_request = kind;
  send_feedback();
}

// A reduced-size compound of an empty receiver report and the pending keyframe requests.
void MediaPath::send_feedback() {
  std::vector<std::uint8_t> p;
  for (auto& s : rx_) {
    if (!s.keyframe_request || s.ssrc == 0) continue;
    // The empty receiver report is written once, ahead of the first request, so nothing is sent
    // when no request is ready.
    if (p.empty()) {
      p = {0x80, 201, 0, 1};
      put32(p, feedback_ssrc_);
    }
    if (*s.keyframe_request == events::KeyframeRequestKind::Pli) {
      // Length 2 means 12 bytes: the header, our SSRC and the stream's.
      p.insert(p.end(), {0x81, 206, 0, 2});
      put32(p, feedback_ssrc_);
      put32(p, s.ssrc);
      ++s.plis;
    } else {
      // Length 4 means 20 bytes: the header, our SSRC, a zero media SSRC and one 8-byte entry. The
      // entry's sequence number rises with each new request, so the sender can tell it from a
      // repeat, and wraps after 255.
      p.insert(p.end(), {0x84, 206, 0, 4});
      put32(p, feedback_ssrc_);
      put32(p, 0);
      put32(p, s.ssrc);
      p.push_back(s.fir_seq++);
      p.insert(p.end(), {0, 0, 0});
      ++s.firs;
    }
    // Cleared once written, or the next received packet would send it again.
    s.keyframe_request.reset();
  }
  if (!p.empty()) out_.push_back(OutgoingPacket{true, std::move(p)});
}

void MediaPath::handle_timeout(core::Instant) {}
std::optional<core::Instant> MediaPath::next_timeout() const { return std::nullopt; }

void MediaPath::report_stats(core::Instant now) {
  for (const auto& s : tx_) {
    if (!s.active) continue;
    events_.push_back(events::MediaEgressStats{now, s.mid, s.rid, s.ssrc, s.packets, s.bytes, s.nacks, s.plis, s.firs,
                                               s.rtt, s.loss});
  }
  for (const auto& s : rx_) {
    if (s.ssrc == 0) continue;
    std::optional<float> loss;
    if (s.max_seq) {
      // The range from first to highest number gives the expected count: 100 to 199 expects 100,
      // so 95 packets mean a loss of 0.05. Duplicates and retransmissions are counted too and can
      // exceed it, hence the floor at 0.
      const double expected = static_cast<double>(*s.max_seq - s.first_seq + 1);
      loss = static_cast<float>(std::max(0.0, 1.0 - static_cast<double>(s.packets) / expected));
    }
    events_.push_back(events::MediaIngressStats{now, s.mid, s.rid, s.ssrc, s.packets, s.bytes, s.nacks, s.plis, s.firs,
                                                std::nullopt, loss, 0});
  }
}

std::optional<OutgoingPacket> MediaPath::poll_packet() {
  if (out_.empty()) return std::nullopt;
  auto p = std::move(out_.front());
  out_.pop_front();
  return p;
}

std::optional<Event> MediaPath::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

}  // namespace tavimo::rtc::facade
