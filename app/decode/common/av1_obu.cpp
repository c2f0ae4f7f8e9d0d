/*
 * Rewrites an AV1 RTP payload so that complete or starting OBUs lose their embedded size field,
 * and rebuilds the element length prefixes to match. The payload is first split into views of its
 * elements, which point into the caller's bytes; each is then stripped or copied to the output in
 * order. One malformed element abandons the whole rewrite.
 */
#include "app/decode/common/av1_obu.hpp"

#include <cstddef>

#include "media/av1_obu.hpp"

namespace tavimo::decode {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The element with a length prefix at `pos`; advances `pos` past it.
std::optional<Bytes> sized_element(Bytes p, std::size_t& pos) {
  auto len = media::read_leb128(p.subspan(pos));
  if (!len) return std::nullopt;
  pos += len->length;
  // Comparing with the bytes left, rather than adding to `pos`, keeps a huge length from wrapping.
  if (len->value > p.size() - pos) return std::nullopt;
  Bytes element = p.subspan(pos, static_cast<std::size_t>(len->value));
  pos += element.size();
  return element;
}

// `count` is the W field. 0 means that each element has a length prefix; otherwise there are
// exactly that many and the last runs to the end without one. With W = 2, {header, 2, a, b, c, d}
// splits into {a, b} and {c, d}.
std::optional<std::vector<Bytes>> split_elements(Bytes p, unsigned count) {
  std::vector<Bytes> elements;
  std::size_t pos = 1;
  if (count == 0) {
    while (pos < p.size()) {
      auto element = sized_element(p, pos);
      if (!element) return std::nullopt;
      elements.push_back(*element);
    }
    return elements;
  }
  for (unsigned i = 0; i + 1 < count; ++i) {
    if (pos >= p.size()) return std::nullopt;
    auto element = sized_element(p, pos);
    if (!element) return std::nullopt;
    elements.push_back(*element);
  }
  if (pos >= p.size()) return std::nullopt;
  elements.push_back(p.subspan(pos));
  return elements;
}

// Unchanged means that nothing was written to `out`, so the caller copies the element itself.
enum class Rewrite { Unchanged, Stripped, Invalid };

// Strips the obu_size field of one element into `out`. A size larger than what is present is allowed only
// for an OBU that continues in the next packet.
Rewrite strip_size_field(Bytes element, bool continues, std::vector<std::uint8_t>& out) {
  if (element.empty() || (element[0] & 0x80) != 0) return Rewrite::Invalid;
  if ((element[0] & media::kObuHasSizeField) == 0) return Rewrite::Unchanged;
  std::size_t header = media::obu_header_size(element[0]);
  if (element.size() < header) return Rewrite::Invalid;
  auto size = media::read_leb128(element.subspan(header));
  if (!size) return Rewrite::Invalid;
  Bytes body = element.subspan(header + size->length);
  // obu_size counts the whole OBU: a fragment of 300 bytes may announce 500, but a complete OBU
  // must match exactly.
  if (continues ? size->value < body.size() : size->value != body.size()) return Rewrite::Invalid;
  out.push_back(element[0] & ~std::uint8_t{0x80 | media::kObuHasSizeField});
  if (header == 2) out.push_back(element[1]);
  out.insert(out.end(), body.begin(), body.end());
  return Rewrite::Stripped;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> av1_obu_elements(std::span<const std::uint8_t> payload) {
  if (payload.size() < 2) return std::nullopt;
  const std::uint8_t aggregation = payload[0];
  // Z: the first element continues an OBU from the previous packet. Y: the last one continues in
  // the next packet.
  const bool z = (aggregation & 0x80) != 0;
  const bool y = (aggregation & 0x40) != 0;
  const unsigned w = (aggregation >> 4) & 0x03;

  auto elements = split_elements(payload, w);
  if (!elements) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(payload.size());
  out.push_back(aggregation);
  std::vector<std::uint8_t> element_bytes;
  bool any_stripped = false;
  for (std::size_t i = 0; i < elements->size(); ++i) {
    const Bytes element = (*elements)[i];
    const bool last = i + 1 == elements->size();
    element_bytes.clear();
    // A continuation starts in the middle of an OBU, so its first byte is data and must not be
    // parsed as a header.
    Rewrite result = (i == 0 && z) ? Rewrite::Unchanged : strip_size_field(element, last && y, element_bytes);
    if (result == Rewrite::Invalid) return std::nullopt;
    if (result == Rewrite::Unchanged) element_bytes.assign(element.begin(), element.end());
    any_stripped = any_stripped || result == Rewrite::Stripped;
    // The prefix is written from the rewritten size, since stripping shortens the element.
    if (w == 0 || !last) media::append_leb128(out, element_bytes.size());
    out.insert(out.end(), element_bytes.begin(), element_bytes.end());
  }
  if (!any_stripped) return std::nullopt;
  return out;
}

}  // namespace tavimo::decode
