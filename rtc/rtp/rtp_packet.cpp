/*
 * Reads RTP packets into a header and a payload view, and writes them back, including the header
 * extensions the stack knows. Parsing walks the fixed header, the CSRC list, the extension block
 * and the padding in that order, with one running offset checked against the packet size before
 * each part is read. Writing first gathers the extensions that have both a value and an id,
 * because the form of the whole block depends on all of them. The end of the file turns times into
 * abs-send-time and stretches 16-bit sequence numbers to 64 bits.
 */
#include "rtc/rtp/rtp_packet.hpp"

#include <algorithm>
#include <array>

#include "rtc/rtcp/wire.hpp"

namespace tavimo::rtc {
namespace {

using rtcp_wire::put16;
using rtcp_wire::put32;
using rtcp_wire::rd16;
using rtcp_wire::rd32;

std::uint64_t rd64(const std::uint8_t* p) { return std::uint64_t(rd32(p)) << 32 | rd32(p + 4); }

// A text extension value (mid, rid): RFC 8852 allows letters, digits, '-' and '_'; we accept any
// printable ASCII so a peer's odd but harmless rid still demultiplexes.
std::optional<std::string> text_value(std::span<const std::uint8_t> v) {
  // The value ends at the first NUL, so bytes behind it are not checked. An empty value, or one
  // that starts with NUL, yields nothing, just as an unprintable byte does.
  std::string s;
  s.reserve(v.size());
  for (auto c : v) {
    if (c == 0) break;  // some senders pad with NUL
    if (c < 0x20 || c > 0x7e) return std::nullopt;
    s.push_back(char(c));
  }
  if (s.empty()) return std::nullopt;
  return s;
}

// A value of the wrong size or content is ignored here and does not fail the packet. When a kind
// occurs twice, a later text value replaces the earlier one even if it is unusable, while a
// fixed-size value of the wrong length leaves the earlier one in place.
void read_extension(Extension kind, std::span<const std::uint8_t> v, RtpExtensions& ext) {
  switch (kind) {
    case Extension::RtpMid:
      ext.mid = text_value(v);
      break;
    case Extension::RtpStreamId:
      ext.rid = text_value(v);
      break;
    case Extension::RepairedRtpStreamId:
      ext.repaired_rid = text_value(v);
      break;
    case Extension::AbsoluteSendTime:
      if (v.size() == 3) ext.abs_send_time = std::uint32_t(v[0]) << 16 | std::uint32_t(v[1]) << 8 | v[2];
      break;
    case Extension::TransportSequenceNumber:
      if (v.size() == 2) ext.transport_seq = rd16(v.data());
      break;
    case Extension::AbsoluteCaptureTime:
      // The clock offset is optional on the wire, and the length alone tells the two layouts
      // apart: 8 bytes for the timestamp, 16 with the offset behind it.
      if (v.size() == 8) ext.abs_capture_time = AbsCaptureTime{rd64(v.data()), std::nullopt};
      else if (v.size() == 16)
        ext.abs_capture_time = AbsCaptureTime{rd64(v.data()), std::int64_t(rd64(v.data() + 8))};
      break;
    default:
      break;
  }
}

// One extension ready to be written. The bytes are in `data` when `big` is empty and in `big`
// otherwise; `len` counts them in both cases.
struct Element {
  std::uint8_t id;
  std::uint8_t len;
  std::uint8_t data[16];
  std::vector<std::uint8_t> big;  // values above 16 bytes (two-byte form only)
};

// The extensions of one packet: at most one of each kind, so no allocation is needed to gather them.
struct Elements {
  // Six slots for the six kinds write_rtp knows. push_back does not check the bound, so a seventh
  // kind there needs a larger array.
  std::array<Element, 6> items{};
  std::size_t count = 0;
  void push_back(Element e) { items[count++] = std::move(e); }
  bool empty() const { return count == 0; }
  std::size_t size() const { return count; }
  const Element* begin() const { return items.data(); }
  const Element* end() const { return items.data() + count; }
};

void store64(std::uint8_t* d, std::uint64_t v) {
  // Fills from the last byte backwards, which gives big-endian order: 0x0102 puts 0x02 in d[7],
  // 0x01 in d[6] and zeros before them.
  for (int i = 7; i >= 0; --i, v >>= 8) d[i] = std::uint8_t(v);
}

// Adds nothing when the extension has no id in the map or the text is missing or empty, so a text
// element has at least one byte.
void add_text(Elements& els, std::optional<std::uint8_t> id, const std::optional<std::string>& s) {
  if (!id || !s || s->empty()) return;
  Element e{*id, 0, {}, {}};
  // The two-byte form stores the length in a single byte, so longer text is cut to 255 bytes.
  std::size_t n = std::min<std::size_t>(s->size(), 255);
  if (n <= 16) std::copy_n(s->data(), n, e.data);
  else e.big.assign(s->begin(), s->begin() + std::ptrdiff_t(n));
  e.len = std::uint8_t(n);
  els.push_back(std::move(e));
}

}  // namespace

std::optional<std::uint16_t> rtp_sequence_number(std::span<const std::uint8_t> packet) {
  if (packet.size() < 4) return std::nullopt;
  return rd16(&packet[2]);
}

std::optional<std::uint32_t> rtp_timestamp(std::span<const std::uint8_t> packet) {
  if (packet.size() < 12) return std::nullopt;
  return rd32(&packet[4]);
}

std::optional<std::uint32_t> rtp_ssrc(std::span<const std::uint8_t> packet) {
  if (packet.size() < 12) return std::nullopt;
  return rd32(&packet[8]);
}

// The returned payload points into `p` and is not copied, so the packet's bytes must outlive the
// view. The header's fields are copies.
std::expected<RtpPacketView, std::string> parse_rtp(std::span<const std::uint8_t> p, const ExtensionMap& map) {
  if (p.size() < 12) return std::unexpected("rtp: shorter than the fixed header");
  if ((p[0] >> 6) != 2) return std::unexpected("rtp: version is not 2");
  const bool padding = p[0] & 0x20;
  const bool has_ext = p[0] & 0x10;
  const std::size_t cc = p[0] & 0x0f;
  RtpPacketView view;
  RtpHeader& h = view.header;
  h.marker = p[1] & 0x80;
  h.payload_type = p[1] & 0x7f;
  h.sequence = rd16(&p[2]);
  h.timestamp = rd32(&p[4]);
  h.ssrc = rd32(&p[8]);
  std::size_t pos = 12;
  // Checked for the whole list at once, so the loop below needs no check of its own: with two
  // CSRCs the packet must have at least 20 bytes.
  if (p.size() < pos + 4 * cc) return std::unexpected("rtp: CSRC list past the end");
  for (std::size_t i = 0; i < cc; ++i, pos += 4) h.csrcs.push_back(rd32(&p[pos]));
  if (has_ext) {
    if (p.size() < pos + 4) return std::unexpected("rtp: extension header past the end");
    const std::uint16_t profile = rd16(&p[pos]);
    // The length field counts 32-bit words and leaves out the four bytes of the extension header
    // itself.
    const std::size_t len = std::size_t(rd16(&p[pos + 2])) * 4;
    pos += 4;
    if (p.size() < pos + len) return std::unexpected("rtp: extension block past the end");
    auto block = p.subspan(pos, len);
    // Moves past the block before its elements are read, so the payload starts at the right place
    // however the element loop ends.
    pos += len;
    if (profile == 0xBEDE) {
      std::size_t i = 0;
      while (i < block.size()) {
        const std::uint8_t b = block[i];
        if (b == 0) {  // padding byte
          ++i;
          continue;
        }
        const std::uint8_t id = b >> 4;
        // The low four bits hold the length minus one. A byte of 0x32 means id 3 with 3 bytes of
        // value, and the loop then advances by 4.
        const std::size_t n = (b & 0x0f) + 1u;
        if (id == 15) break;  // reserved: stop reading
        if (i + 1 + n > block.size()) return std::unexpected("rtp: extension element past the end");
        if (auto kind = map.lookup(id)) read_extension(*kind, block.subspan(i + 1, n), h.ext);
        i += 1 + n;
      }
    } else if ((profile & 0xfff0) == 0x1000) {
      std::size_t i = 0;
      while (i < block.size()) {
        const std::uint8_t id = block[i];
        // A zero id is a single padding byte with no length byte behind it, so it must be handled
        // before the length is read.
        if (id == 0) {
          ++i;
          continue;
        }
        if (i + 2 > block.size()) return std::unexpected("rtp: extension element past the end");
        // Here the length is stored as it is and may be 0. Such an element is still passed on, but
        // yields no value.
        const std::size_t n = block[i + 1];
        if (i + 2 + n > block.size()) return std::unexpected("rtp: extension element past the end");
        // Higher ids are not looked up, but their bytes are still stepped over so that the
        // elements behind them are read.
        if (id <= 14)
          if (auto kind = map.lookup(id)) read_extension(*kind, block.subspan(i + 2, n), h.ext);
        i += 2 + n;
      }
    }
    // Other profiles carry nothing we know; the block is skipped.
  }
  std::size_t end = p.size();
  if (padding) {
    if (end == pos) return std::unexpected("rtp: padding flag without padding");
    // The last byte of the packet gives the number of padding bytes, itself included, so 0 is an
    // error. With 1200 bytes, a payload starting at 20 and a last byte of 4, the payload is the
    // 1176 bytes from 20 to 1196. Padding that takes up all the rest leaves an empty payload.
    const std::size_t pad = p[end - 1];
    if (pad == 0 || pad > end - pos) return std::unexpected("rtp: padding longer than the payload");
    end -= pad;
  }
  view.header_length = pos;
  view.payload = p.subspan(pos, end - pos);
  return view;
}

void write_rtp(const RtpHeader& h, std::span<const std::uint8_t> payload, const ExtensionMap& map,
               std::vector<std::uint8_t>& out) {
  // Clearing keeps the vector's capacity, so a caller can reuse one buffer for many packets. It
  // also means `payload` must not point into `out`.
  out.clear();
  Elements els;
  const RtpExtensions& x = h.ext;
  add_text(els, map.id_of(Extension::RtpMid), x.mid);
  add_text(els, map.id_of(Extension::RtpStreamId), x.rid);
  add_text(els, map.id_of(Extension::RepairedRtpStreamId), x.repaired_rid);
  if (auto id = map.id_of(Extension::AbsoluteSendTime); id && x.abs_send_time) {
    const auto v = *x.abs_send_time;
    els.push_back(Element{*id, 3, {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}, {}});
  }
  if (auto id = map.id_of(Extension::TransportSequenceNumber); id && x.transport_seq) {
    const auto v = *x.transport_seq;
    els.push_back(Element{*id, 2, {std::uint8_t(v >> 8), std::uint8_t(v)}, {}});
  }
  if (auto id = map.id_of(Extension::AbsoluteCaptureTime); id && x.abs_capture_time) {
    Element e{*id, 8, {}, {}};
    store64(e.data, x.abs_capture_time->ntp);
    if (x.abs_capture_time->clock_offset) {
      store64(e.data + 8, std::uint64_t(*x.abs_capture_time->clock_offset));
      e.len = 16;
    }
    els.push_back(std::move(e));
  }

  // The CSRC count has four bits in the first byte, so entries past the fifteenth are left out.
  const std::size_t cc = std::min<std::size_t>(h.csrcs.size(), 15);
  // Allows 18 bytes for each element, two of header and 16 of value. Longer text only makes the
  // vector grow.
  out.reserve(12 + 4 * cc + 4 + els.size() * 18 + payload.size());
  out.push_back(std::uint8_t(0x80 | (els.empty() ? 0 : 0x10) | cc));
  out.push_back(std::uint8_t((h.marker ? 0x80 : 0) | (h.payload_type & 0x7f)));
  put16(out, h.sequence);
  put32(out, h.timestamp);
  put32(out, h.ssrc);
  for (std::size_t i = 0; i < cc; ++i) put32(out, h.csrcs[i]);
  if (!els.empty()) {
    // The form applies to the whole block, so a single element that is too long or has an id above
    // 14 moves all of them to the two-byte form.
    const bool one_byte = std::all_of(els.begin(), els.end(), [](const Element& e) { return e.len >= 1 && e.len <= 16 && e.id <= 14; });
    const std::size_t start = out.size();
    put16(out, one_byte ? 0xBEDE : 0x1000);
    put16(out, 0);  // length, filled below
    for (const auto& e : els) {
      const std::uint8_t* d = e.big.empty() ? e.data : e.big.data();
      if (one_byte) {
        out.push_back(std::uint8_t(e.id << 4 | (e.len - 1)));
      } else {
        out.push_back(e.id);
        out.push_back(e.len);
      }
      out.insert(out.end(), d, d + e.len);
    }
    while ((out.size() - start) % 4 != 0) out.push_back(0);
    // Counted after padding to four bytes and without the block's own header. Elements of 2 and 3
    // bytes make 9 with the header, padded to 12, which gives 2 words.
    const std::size_t words = (out.size() - start - 4) / 4;
    out[start + 2] = std::uint8_t(words >> 8);
    out[start + 3] = std::uint8_t(words);
  }
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<std::uint8_t> write_rtp(const RtpHeader& header, std::span<const std::uint8_t> payload,
                                    const ExtensionMap& map) {
  std::vector<std::uint8_t> out;
  write_rtp(header, payload, map, out);
  return out;
}

std::uint32_t abs_send_time_of(std::int64_t nanos) {
  // 6.18 fixed point: 2^18 units per second, 24 bits wide.
  const auto u = std::uint64_t(nanos);
  // Whole seconds and the rest are scaled separately because shifting the full nanosecond count by
  // 18 bits could overflow. The rest is below 2^30, so its shifted value fits easily.
  const std::uint64_t secs = u / 1'000'000'000u, frac = u % 1'000'000'000u;
  // The mask makes the value wrap every 64 seconds: 1.5 s and 65.5 s both give 393216.
  return std::uint32_t(((secs << 18) + (frac << 18) / 1'000'000'000u) & 0xFFFFFF);
}

std::uint64_t extend_sequence(std::uint64_t reference, std::uint16_t seq) {
  // Puts `seq` in the reference's own block of 65536 first, then moves one block up or down if
  // that is more than half a block away. With reference 0x1FFFE and seq 3 the candidate 0x10003 is
  // 65531 too low, so the result is 0x20003.
  const std::uint64_t base = reference & ~std::uint64_t(0xFFFF);
  std::uint64_t candidate = base | seq;
  const std::int64_t diff = std::int64_t(candidate) - std::int64_t(reference);
  // In the lowest block there is nothing to step down to, and the subtraction would wrap, so the
  // candidate stays.
  if (diff > 32768 && candidate >= 65536) candidate -= 65536;
  else if (diff < -32768) candidate += 65536;
  return candidate;
}

std::uint64_t SequenceExtender::extend(std::uint16_t seq) {
  if (!highest_) {
    highest_ = seq;
    return seq;
  }
  const std::uint64_t ext = extend_sequence(*highest_, seq);
  // A late packet gets its extended number but does not move the reference back.
  if (ext > *highest_) highest_ = ext;
  return ext;
}

}  // namespace tavimo::rtc
