/*
 * Rebuilds AV1 temporal units from RTP payloads fed to push() one at a time. push() first settles
 * what the sequence number and timestamp say about losses, then cuts the payload into elements,
 * joins fragments in fragment_ across packets, and hands each whole OBU to finish_obu(), which
 * appends it to unit_ with a size field. A marker packet closes the unit and moves its bytes to
 * the caller. Gaps and unreadable packets go through lose_unit(), which drops the partial unit and
 * arranges for its remaining packets to be skipped.
 */
#include "media/av1_depacketizer.hpp"

#include "media/av1_packetizer.hpp"

namespace tavimo::media {
namespace {

// 0x12 is type 2 with the has_size_field bit set; 0x00 is its size.
constexpr std::uint8_t kTemporalDelimiter[] = {0x12, 0x00};

// Splits a payload into its elements; nothing is taken from a packet that does not read whole.
std::expected<std::vector<std::span<const std::uint8_t>>, Av1Error> read_elements(
    std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::unexpected(Av1Error::EmptyPayload);
  const unsigned w = aggregation_w(payload[0]);
  auto rest = payload.subspan(1);
  std::vector<std::span<const std::uint8_t>> elements;

  auto take_with_length = [&]() -> std::expected<void, Av1Error> {
    auto length = read_leb128(rest);
    if (!length) return std::unexpected(length.error());
    rest = rest.subspan(length->length);
    if (length->value == 0) return std::unexpected(Av1Error::EmptyElement);
    // Compared while still 64 bits wide, so the narrowing below cannot cut off a large length.
    if (length->value > rest.size()) return std::unexpected(Av1Error::ElementPastEnd);
    const auto size = static_cast<std::size_t>(length->value);
    elements.push_back(rest.first(size));
    rest = rest.subspan(size);
    return {};
  };

  // With W = 0 the element count is unknown, so each element carries a length and the payload's
  // end stops the loop.
  if (w == 0) {
    while (!rest.empty()) {
      if (auto taken = take_with_length(); !taken) return std::unexpected(taken.error());
    }
  } else {
    // With W from 1 to 3 the last element has no length and takes what is left: in 20 02 AA BB CC,
    // W is 2, the first element is AA BB and the last is CC.
    for (unsigned i = 0; i + 1 < w; ++i) {
      if (rest.empty()) return std::unexpected(Av1Error::ElementCountTooLarge);
      if (auto taken = take_with_length(); !taken) return std::unexpected(taken.error());
    }
    if (rest.empty()) return std::unexpected(Av1Error::ElementCountTooLarge);
    elements.push_back(rest);
  }
  if (elements.empty()) return std::unexpected(Av1Error::EmptyPayload);
  return elements;
}

}  // namespace

// Only the loss count survives. With last_sequence_ empty the next packet cannot count as a gap,
// and discont_ is cleared as well.
void Av1Depacketizer::reset() {
  const auto dropped = dropped_units_;
  *this = Av1Depacketizer{};
  dropped_units_ = dropped;
}

void Av1Depacketizer::start_unit(std::uint32_t timestamp) {
  in_unit_ = true;
  unit_timestamp_ = timestamp;
  unit_.assign(std::begin(kTemporalDelimiter), std::end(kTemporalDelimiter));
  // Counts OBUs added after the delimiter, so a unit holding nothing else can be told apart at the
  // marker.
  unit_obus_ = 0;
  fragment_open_ = false;
  fragment_.clear();
}

void Av1Depacketizer::lose_unit(std::uint32_t timestamp, bool marker) {
  // An open unit with another timestamp is lost along with the packet's own: a gap between open
  // unit 1000 and a packet of 2000 adds 2. A unit already being skipped was counted when it was
  // lost, so it adds nothing here.
  if (in_unit_ && unit_timestamp_ != timestamp) ++dropped_units_;
  if (!(skipping_ && skip_timestamp_ == timestamp)) ++dropped_units_;
  in_unit_ = false;
  unit_.clear();
  unit_obus_ = 0;
  fragment_open_ = false;
  fragment_.clear();
  // A packet with the marker is the unit's last, which leaves nothing to skip.
  skipping_ = !marker;
  skip_timestamp_ = timestamp;
  discont_ = true;
}

std::expected<Av1DepacketizeOutcome, Av1Error> Av1Depacketizer::push(const Av1RtpPacket& packet) {
  // The cast makes 65535 be followed by 0. Any number but the successor counts as a gap, a
  // repeated one included; the first packet has no predecessor and passes.
  const bool gap = last_sequence_ && packet.sequence != static_cast<std::uint16_t>(*last_sequence_ + 1);
  last_sequence_ = packet.sequence;
  if (gap) {
    // The missing packets may hold the start of this packet's unit too.
    skip_reason_ = Av1DropReason::SequenceGap;
    lose_unit(packet.timestamp, packet.marker);
    return Av1Dropped{Av1DropReason::SequenceGap};
  }
  if (skipping_) {
    // Remaining packets of a lost unit repeat the reason of the original loss and are not counted
    // again.
    if (packet.timestamp == skip_timestamp_) {
      skipping_ = !packet.marker;
      return Av1Dropped{skip_reason_};
    }
    skipping_ = false;
  }

  bool marker_missing = false;
  // The old unit never got its marker and is dropped, but this packet is still read as part of the
  // next one. Clearing in_unit_ here keeps lose_unit() from counting the old unit twice if this
  // packet fails too.
  if (in_unit_ && packet.timestamp != unit_timestamp_) {
    ++dropped_units_;
    discont_ = true;
    in_unit_ = false;
    marker_missing = true;
  }
  if (!in_unit_) start_unit(packet.timestamp);

  auto fail = [&](Av1Error error) -> std::expected<Av1DepacketizeOutcome, Av1Error> {
    skip_reason_ = Av1DropReason::Malformed;
    lose_unit(packet.timestamp, packet.marker);
    return std::unexpected(error);
  };

  auto elements = read_elements(packet.payload);
  if (!elements) return fail(elements.error());
  const std::uint8_t header = packet.payload[0];
  const bool continued = (header & kAggregationZ) != 0;
  const bool continues = (header & kAggregationY) != 0;
  // start_unit() closes any fragment, so a continuation in the first packet of a unit ends up
  // here.
  if (continued && !fragment_open_) {
    skip_reason_ = Av1DropReason::ContinuationWithoutStart;
    lose_unit(packet.timestamp, packet.marker);
    return Av1Dropped{Av1DropReason::ContinuationWithoutStart};
  }
  if (!continued && fragment_open_) return fail(Av1Error::FragmentNotContinued);
  if (continues && packet.marker) return fail(Av1Error::FragmentOpenAtMarker);

  for (std::size_t i = 0; i < elements->size(); ++i) {
    const auto element = (*elements)[i];
    const bool first_continued = i == 0 && continued;
    const bool last_continues = i + 1 == elements->size() && continues;
    // A lone element with both Z and Y set is the middle of an OBU: it is appended and the
    // fragment stays open.
    if (first_continued || last_continues) {
      if (!first_continued) fragment_.clear();
      // fragment_ never exceeds kMaxObuSize, so the subtraction cannot wrap.
      if (element.size() > kMaxObuSize - fragment_.size()) return fail(Av1Error::ObuTooLarge);
      fragment_.insert(fragment_.end(), element.begin(), element.end());
    }
    if (last_continues) {
      fragment_open_ = true;
      break;
    }
    auto finished = finish_obu(first_continued ? std::span<const std::uint8_t>(fragment_) : element);
    if (!finished) return fail(finished.error());
    if (first_continued) {
      fragment_.clear();
      fragment_open_ = false;
    }
  }

  if (packet.marker) {
    in_unit_ = false;
    // A unit whose OBUs were all left out yields no output, and discont_ stays set for the next
    // unit that does.
    if (unit_obus_ > 0) {
      Av1TemporalUnit unit{std::move(unit_), packet.timestamp, discont_};
      discont_ = false;
      unit_.clear();
      unit_obus_ = 0;
      return unit;
    }
  }
  // Reported only when this packet did not complete a unit itself; otherwise the returned unit's
  // discont flag carries the loss.
  if (marker_missing) return Av1Dropped{Av1DropReason::MarkerMissing};
  return Av1Pending{};
}

// Needs at least one byte, which holds because read_elements() rejects empty elements.
std::expected<void, Av1Error> Av1Depacketizer::finish_obu(std::span<const std::uint8_t> obu) {
  const std::uint8_t header = obu[0];
  const std::size_t header_size = obu_header_size(header);
  if (obu.size() < header_size) return std::unexpected(Av1Error::TruncatedObu);
  auto payload = obu.subspan(header_size);
  if ((header & kObuHasSizeField) != 0) {
    // Senders should strip size fields but may keep them; then the size must match the element.
    auto size = read_leb128(payload);
    if (!size) return std::unexpected(Av1Error::TruncatedObu);
    if (size->value != payload.size() - size->length) return std::unexpected(Av1Error::ObuSizeMismatch);
    payload = payload.subspan(size->length);
  }
  if (stays_off_wire(obu_type(header))) return {};
  // Reserves the longest possible size field instead of the exact one, so the limit may trigger a
  // few bytes early.
  if (header_size + kMaxLeb128Bytes + payload.size() > kMaxUnitSize - unit_.size())
    return std::unexpected(Av1Error::UnitTooLarge);
  // The OBU 30 AA BB becomes 32 02 AA BB: size bit set, then the extension byte if there is one,
  // the size and the payload.
  unit_.push_back(header | kObuHasSizeField);
  unit_.insert(unit_.end(), obu.begin() + 1, obu.begin() + static_cast<std::ptrdiff_t>(header_size));
  append_leb128(unit_, payload.size());
  unit_.insert(unit_.end(), payload.begin(), payload.end());
  ++unit_obus_;
  return {};
}

}  // namespace tavimo::media
