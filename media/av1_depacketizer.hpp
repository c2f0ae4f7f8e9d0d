#pragma once
// RTP payloads of AV1 (in sequence order) → temporal units in low-overhead form, without any I/O.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "media/av1_obu.hpp"

namespace tavimo::media {

struct Av1RtpPacket {
  std::span<const std::uint8_t> payload;  // aggregation header and elements
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  bool marker = false;
};

// A complete temporal unit: a temporal delimiter, then every OBU with its size field.
struct Av1TemporalUnit {
  std::vector<std::uint8_t> bytes;
  std::uint32_t timestamp = 0;
  bool discont = false;  // units were lost before this one
};

struct Av1Pending {};  // the packet was taken; its unit is not complete yet

enum class Av1DropReason {
  SequenceGap,               // a packet is missing
  ContinuationWithoutStart,  // Z set but no OBU fragment is pending
  MarkerMissing,             // the timestamp moved on before the unit's last packet came
  Malformed,                 // a packet of the unit could not be read
};

// A unit was lost at this packet (the packet itself may still have begun the next unit).
struct Av1Dropped {
  Av1DropReason reason;
};

using Av1DepacketizeOutcome = std::variant<Av1Pending, Av1TemporalUnit, Av1Dropped>;

// Reassembles temporal units. A loss discards the partial OBU and the rest of its unit; the next
// complete unit comes out with `discont` set. After a sequence gap the unit of the packet that follows
// it is lost too, since the gap may have held its start. A malformed packet is an error and also
// loses its unit.
class Av1Depacketizer {
public:
  std::expected<Av1DepacketizeOutcome, Av1Error> push(const Av1RtpPacket& packet);

  // Forgets everything, as after a flush: the next packet starts afresh.
  void reset();

  std::uint64_t dropped_units() const { return dropped_units_; }

private:
  void start_unit(std::uint32_t timestamp);
  // Loses the unit of a packet with `timestamp`; its remaining packets are skipped until its marker.
  void lose_unit(std::uint32_t timestamp, bool marker);
  std::expected<void, Av1Error> finish_obu(std::span<const std::uint8_t> obu);

  std::optional<std::uint16_t> last_sequence_;
  bool in_unit_ = false;
  std::uint32_t unit_timestamp_ = 0;
  std::vector<std::uint8_t> unit_;
  std::size_t unit_obus_ = 0;
  bool fragment_open_ = false;
  std::vector<std::uint8_t> fragment_;
  bool skipping_ = false;
  std::uint32_t skip_timestamp_ = 0;
  Av1DropReason skip_reason_ = Av1DropReason::SequenceGap;
  bool discont_ = false;
  std::uint64_t dropped_units_ = 0;
};

}  // namespace tavimo::media
