/*
 * Reads and writes transport-wide feedback, which tells for a run of consecutive sequence numbers
 * whether each packet arrived and with what time delta. On the wire the statuses come first,
 * packed into 16-bit chunks, and the deltas follow, so both directions work through a list of
 * symbols. The reader unpacks it to learn the width of each delta; the writer derives it from the
 * deltas, then packs it and appends them.
 */
#include "rtc/rtcp/twcc.hpp"

#include "rtc/rtcp/wire.hpp"

namespace tavimo::rtc {
using namespace rtcp_wire;

namespace {
// Status symbols.
constexpr std::uint8_t kNotReceived = 0, kSmall = 1, kLarge = 2;

// Picks the delta's width: 0 to 255 fits one unsigned byte, while a negative or larger value takes
// two bytes.
std::uint8_t symbol_of(const std::optional<std::int16_t>& d) {
  if (!d) return kNotReceived;
  return (*d >= 0 && *d <= 255) ? kSmall : kLarge;
}
}  // namespace

std::expected<TransportFeedback, std::string> parse_transport_feedback(std::span<const std::uint8_t> b) {
  if (b.size() < 16) return std::unexpected("rtcp: transport feedback too short");
  TransportFeedback fb;
  const std::uint8_t* p = b.data();
  fb.sender_ssrc = rd32(p);
  fb.media_ssrc = rd32(p + 4);
  fb.base_seq = rd16(p + 8);
  const std::size_t count = rd16(p + 10);
  const std::uint32_t ref = rd24(p + 12);
  fb.reference_time = (ref & 0x800000) ? std::int32_t(ref | 0xff000000u) : std::int32_t(ref);
  fb.feedback_count = p[15];
  std::vector<std::uint8_t> symbols;
  symbols.reserve(count);
  std::size_t pos = 16;
  // Chunks may describe more packets than count, so the inner loops stop there and ignore the
  // surplus. A run of length zero adds nothing but still uses two bytes, so the loop ends.
  while (symbols.size() < count) {
    if (pos + 2 > b.size()) return std::unexpected("rtcp: transport feedback chunks past the end");
    const std::uint16_t chunk = rd16(p + pos);
    pos += 2;
    if ((chunk & 0x8000) == 0) {
      const std::uint8_t sym = (chunk >> 13) & 3;
      const std::size_t run = chunk & 0x1fff;
      if (sym == 3) return std::unexpected("rtcp: transport feedback with a reserved symbol");
      for (std::size_t i = 0; i < run && symbols.size() < count; ++i) symbols.push_back(sym);
    } else if ((chunk & 0x4000) == 0) {
      // One-bit vector of 14 symbols, highest bit first; it can express only not received and
      // small.
      for (int i = 13; i >= 0 && symbols.size() < count; --i) symbols.push_back((chunk >> i) & 1);
    } else {
      for (int i = 6; i >= 0 && symbols.size() < count; --i) {
        const std::uint8_t sym = (chunk >> (2 * i)) & 3;
        if (sym == 3) return std::unexpected("rtcp: transport feedback with a reserved symbol");
        symbols.push_back(sym);
      }
    }
  }
  fb.deltas.reserve(count);
  for (auto sym : symbols) {
    if (sym == kNotReceived) {
      fb.deltas.emplace_back();
    } else if (sym == kSmall) {
      if (pos + 1 > b.size()) return std::unexpected("rtcp: transport feedback deltas past the end");
      fb.deltas.emplace_back(std::int16_t(p[pos]));
      pos += 1;
    } else {
      if (pos + 2 > b.size()) return std::unexpected("rtcp: transport feedback deltas past the end");
      fb.deltas.emplace_back(std::int16_t(rd16(p + pos)));
      pos += 2;
    }
  }
  return fb;
}

void write_transport_feedback(const TransportFeedback& fb, std::vector<std::uint8_t>& o) {
  const auto at = begin_packet(o, 15, 205);
  put32(o, fb.sender_ssrc);
  put32(o, fb.media_ssrc);
  put16(o, fb.base_seq);
  // The count field has 16 bits, so deltas after the first 65535 are dropped.
  const std::size_t count = fb.deltas.size() > 0xffff ? 0xffff : fb.deltas.size();
  put16(o, std::uint16_t(count));
  put24(o, std::uint32_t(fb.reference_time) & 0xffffff);
  put8(o, fb.feedback_count);
  std::vector<std::uint8_t> symbols(count);
  for (std::size_t i = 0; i < count; ++i) symbols[i] = symbol_of(fb.deltas[i]);
  std::size_t i = 0;
  while (i < count) {
    std::size_t run = 1;
    while (i + run < count && symbols[i + run] == symbols[i] && run < 0x1fff) ++run;
    // A run chunk is used when it covers at least the seven symbols a vector holds, or reaches the
    // end. Eight small symbols give 0x2008. Symbols 1, 0, 2 alone become the vector 0xd200.
    if (run >= 7 || i + run == count) {
      put16(o, std::uint16_t(symbols[i] << 13 | run));
      i += run;
    } else {
      // Two-bit status vector of seven symbols; the tail past `count` is written as not received.
      std::uint16_t chunk = 0xc000;
      for (int k = 0; k < 7; ++k)
        if (i + std::size_t(k) < count) chunk |= std::uint16_t(symbols[i + std::size_t(k)] << (2 * (6 - k)));
      put16(o, chunk);
      i += 7;
    }
  }
  // Widths must come from the same symbols as the chunks, or the reader would lose its place.
  // Packets not received add no bytes.
  for (std::size_t k = 0; k < count; ++k) {
    if (symbols[k] == kSmall) put8(o, std::uint8_t(*fb.deltas[k]));
    else if (symbols[k] == kLarge) put16(o, std::uint16_t(*fb.deltas[k]));
  }
  end_packet(o, at);
}

}  // namespace tavimo::rtc
