/*
 * Reads and writes source descriptions and goodbyes. A description is a run of chunks, each an
 * SSRC followed by type-length-value items, a zero byte and padding to 32 bits, so the reader must
 * step through the items to find the next chunk. A goodbye is a plain SSRC list.
 */
#include "rtc/rtcp/sdes.hpp"

#include <algorithm>

#include "rtc/rtcp/wire.hpp"

namespace tavimo::rtc {
using namespace rtcp_wire;

std::expected<Sdes, std::string> parse_sdes(std::uint8_t count, std::span<const std::uint8_t> b) {
  Sdes sdes;
  std::size_t pos = 0;
  for (std::size_t c = 0; c < count; ++c) {
    if (pos + 4 > b.size()) return std::unexpected("rtcp: SDES chunk past the end");
    SdesChunk chunk;
    chunk.ssrc = rd32(b.data() + pos);
    pos += 4;
    for (;;) {
      if (pos >= b.size()) return std::unexpected("rtcp: SDES items past the end");
      const std::uint8_t type = b[pos];
      if (type == 0) {  // end of items; the chunk is padded to 32 bits
        // pos is at the zero byte and moves to the next multiple of four: both 8 and 11 lead to
        // 12. Chunks start at multiples of four, so body offsets can be rounded directly.
        pos = (pos + 4) & ~std::size_t(3);
        break;
      }
      if (pos + 2 > b.size()) return std::unexpected("rtcp: SDES item past the end");
      const std::size_t len = b[pos + 1];
      if (pos + 2 + len > b.size()) return std::unexpected("rtcp: SDES item past the end");
      // Other item types are skipped by their length; a repeated CNAME replaces the earlier one.
      if (type == 1) chunk.cname.assign(reinterpret_cast<const char*>(b.data() + pos + 2), len);
      pos += 2 + len;
    }
    sdes.chunks.push_back(std::move(chunk));
  }
  return sdes;
}

void write_sdes(const Sdes& sdes, std::vector<std::uint8_t>& o) {
  const std::size_t n = std::min<std::size_t>(sdes.chunks.size(), 31);
  const auto at = begin_packet(o, std::uint8_t(n), 202);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = sdes.chunks[i];
    // Padding is measured from here because o may already hold other data. The name "ab" fills 8
    // bytes, so it gets four zeros: the terminator and three of padding.
    const std::size_t start = o.size();
    put32(o, c.ssrc);
    const std::size_t len = std::min<std::size_t>(c.cname.size(), 255);
    put8(o, 1);
    put8(o, std::uint8_t(len));
    o.insert(o.end(), c.cname.begin(), c.cname.begin() + std::ptrdiff_t(len));
    put8(o, 0);  // end of items
    while ((o.size() - start) % 4 != 0) put8(o, 0);
  }
  end_packet(o, at);
}

std::expected<Bye, std::string> parse_bye(std::uint8_t count, std::span<const std::uint8_t> b) {
  // Anything after the counted SSRCs is ignored.
  if (b.size() < std::size_t(count) * 4) return std::unexpected("rtcp: BYE past the end");
  Bye bye;
  for (std::size_t i = 0; i < count; ++i) bye.ssrcs.push_back(rd32(b.data() + 4 * i));
  return bye;
}

void write_bye(const Bye& bye, std::vector<std::uint8_t>& o) {
  const std::size_t n = std::min<std::size_t>(bye.ssrcs.size(), 31);
  const auto at = begin_packet(o, std::uint8_t(n), 203);
  for (std::size_t i = 0; i < n; ++i) put32(o, bye.ssrcs[i]);
  end_packet(o, at);
}

}  // namespace tavimo::rtc
