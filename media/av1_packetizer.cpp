#include "media/av1_packetizer.hpp"

namespace tavimo::media {
namespace {

// A packet being filled: pieces of OBUs (size fields stripped) that become its elements.
struct Draft {
  std::vector<std::span<const std::uint8_t>> pieces;
  bool continues_previous = false;
  std::size_t with_lengths = 0;  // bytes of every element with its length field (as if W were 0)
};

// Size of the payload if a piece of `size` bytes were appended as the last element.
std::size_t size_with(const Draft& draft, std::size_t size) {
  const std::size_t count = draft.pieces.size() + 1;
  return 1 + draft.with_lengths + size + (count <= 3 ? 0 : leb128_size(size));
}

// The largest piece of at most `wanted` bytes that still fits as the last element, or 0.
std::size_t room_for(const Draft& draft, std::size_t max_payload, std::size_t wanted) {
  if (size_with(draft, wanted) <= max_payload) return wanted;
  if (1 + draft.with_lengths >= max_payload) return 0;
  const std::size_t room = max_payload - 1 - draft.with_lengths;
  if (draft.pieces.size() + 1 <= 3) return room;
  const std::size_t length_bytes = leb128_size(room);
  return room > length_bytes ? room - length_bytes : 0;
}

Av1Payload finish(const Draft& draft, bool continues_next, bool new_sequence) {
  const std::size_t count = draft.pieces.size();
  const unsigned w = count <= 3 ? static_cast<unsigned>(count) : 0;
  auto header = static_cast<std::uint8_t>(w << 4);
  if (draft.continues_previous) header |= kAggregationZ;
  if (continues_next) header |= kAggregationY;
  if (new_sequence) header |= kAggregationN;

  Av1Payload out;
  out.bytes.reserve(1 + draft.with_lengths);
  out.bytes.push_back(header);
  for (std::size_t i = 0; i < count; ++i) {
    const auto piece = draft.pieces[i];
    if (w == 0 || i + 1 < count) append_leb128(out.bytes, piece.size());
    out.bytes.insert(out.bytes.end(), piece.begin(), piece.end());
  }
  return out;
}

// A coded video sequence starts with a sequence header and a key frame.
bool starts_coded_video_sequence(std::span<const ObuView> obus) {
  if (obus.empty() || obus.front().type() != ObuType::SequenceHeader) return false;
  const bool reduced = reduced_still_picture_header(obus.front());
  for (const auto& obu : obus) {
    if (obu.type() == ObuType::FrameHeader || obu.type() == ObuType::Frame) {
      return starts_key_frame(obu, reduced);
    }
  }
  return false;
}

}  // namespace

std::expected<std::vector<Av1Payload>, Av1Error> packetize_temporal_unit(std::span<const std::uint8_t> unit,
                                                                         std::size_t mtu) {
  if (mtu < kRtpHeaderSize + 2) return std::unexpected(Av1Error::MtuTooSmall);
  const std::size_t max_payload = mtu - kRtpHeaderSize;

  auto split = split_obus(unit);
  if (!split) return std::unexpected(split.error());
  std::vector<ObuView> obus;
  for (const auto& obu : *split) {
    if (!stays_off_wire(obu.type())) obus.push_back(obu);
  }

  // The OBUs as they travel: header without has_size_field, extension unchanged, then the payload.
  std::vector<std::uint8_t> wire;
  std::vector<std::span<const std::uint8_t>> wire_obus;
  wire.reserve(unit.size());
  std::vector<std::size_t> starts;
  for (const auto& obu : obus) {
    starts.push_back(wire.size());
    wire.push_back(static_cast<std::uint8_t>(obu.header[0] & ~kObuHasSizeField));
    wire.insert(wire.end(), obu.header.begin() + 1, obu.header.end());
    wire.insert(wire.end(), obu.payload.begin(), obu.payload.end());
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : wire.size();
    wire_obus.push_back(std::span<const std::uint8_t>(wire).subspan(starts[i], end - starts[i]));
  }

  std::vector<Av1Payload> payloads;
  bool new_sequence = starts_coded_video_sequence(obus);
  Draft draft;
  auto close = [&](bool continues_next) {
    payloads.push_back(finish(draft, continues_next, new_sequence));
    new_sequence = false;
    draft = Draft{};
    draft.continues_previous = continues_next;
  };

  for (auto rest : wire_obus) {
    while (!rest.empty()) {
      const std::size_t take = room_for(draft, max_payload, rest.size());
      if (take == 0) {
        close(false);
        continue;
      }
      draft.pieces.push_back(rest.first(take));
      draft.with_lengths += leb128_size(take) + take;
      rest = rest.subspan(take);
      if (!rest.empty()) close(true);
    }
  }
  if (!draft.pieces.empty()) close(false);
  if (!payloads.empty()) payloads.back().marker = true;
  return payloads;
}

}  // namespace tavimo::media
