#pragma once
// The data channel establishment protocol (RFC 8832): DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK, and
// the payload protocol identifiers of data channel messages (RFC 8831).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tavimo::rtc {

enum class Reliability : std::uint8_t {
  Reliable,        // retransmitted until delivered
  MaxRetransmits,  // given up after `reliability_parameter` retransmissions
  MaxLifetime,     // given up after `reliability_parameter` milliseconds
};

struct DataChannelParams {
  std::string label{};
  std::string protocol{};
  bool ordered = true;
  Reliability reliability = Reliability::Reliable;
  std::uint32_t reliability_parameter = 0;
  std::uint16_t priority = 256;

  bool operator==(const DataChannelParams&) const = default;
};

struct DcepOpen {
  DataChannelParams params;
};
struct DcepAck {};
using DcepMessage = std::variant<DcepOpen, DcepAck>;

namespace ppid {
inline constexpr std::uint32_t kDcep = 50;
inline constexpr std::uint32_t kString = 51;
inline constexpr std::uint32_t kBinaryPartial = 52;  // deprecated
inline constexpr std::uint32_t kBinary = 53;
inline constexpr std::uint32_t kStringPartial = 54;  // deprecated
inline constexpr std::uint32_t kStringEmpty = 56;
inline constexpr std::uint32_t kBinaryEmpty = 57;
}  // namespace ppid

// Never throws or reads past the input; a message of another type, an unknown channel type or
// lengths that disagree with the size are errors.
std::expected<DcepMessage, std::string> parse_dcep(std::span<const std::uint8_t> message);

std::vector<std::uint8_t> encode_dcep_open(const DataChannelParams& params);
std::vector<std::uint8_t> encode_dcep_ack();

}  // namespace tavimo::rtc
