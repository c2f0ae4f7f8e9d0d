#pragma once
// SCTP over DTLS (RFC 8261) with data channels (RFC 8831, 8832), through usrsctp's AF_CONN without
// threads: packets handed in and polled out, usrsctp's timers driven from handle_timeout. Every
// transport of the process shares usrsctp's single instance; each has its own association address.
#include "core/clock.hpp"
#include "rtc/dtls/setup_role.hpp"
#include "rtc/sctp/dcep.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tavimo::rtc {

// Largest message this side accepts (its SDP a=max-message-size).
inline constexpr std::size_t kLocalMaxMessageSize = 262144;
// What a peer accepts when its SDP names no a=max-message-size (RFC 8841).
inline constexpr std::size_t kDefaultRemoteMaxMessageSize = 65536;

struct SctpConfig {
  // The DTLS client takes even stream ids, the server odd ones.
  DtlsRole role = DtlsRole::Client;
  std::uint16_t local_port = 5000;
  std::uint16_t remote_port = 5000;
  // From the remote a=max-message-size; 0 means no limit.
  std::size_t remote_max_message_size = kDefaultRemoteMaxMessageSize;
  // Largest SCTP packet handed to DTLS; leaves room for a DTLS record's overhead in a 1200-byte datagram.
  std::uint32_t max_packet = 1120;
};

struct SctpConnected {};
struct SctpClosed {
  std::string reason;
};
struct ChannelOpen {
  std::uint16_t id = 0;
  DataChannelParams params;
};
struct ChannelMessage {
  std::uint16_t id = 0;
  bool binary = true;
  std::vector<std::uint8_t> data;
};
struct ChannelClosed {
  std::uint16_t id = 0;
};

using SctpEvent = std::variant<SctpConnected, SctpClosed, ChannelOpen, ChannelMessage, ChannelClosed>;

enum class SendError {
  NotOpen,      // no such channel, or it is closing
  TooLarge,     // above the peer's max-message-size
  WouldBlock,   // usrsctp's send buffer is full
  Failed,
};
const char* to_string(SendError e);

class SctpTransport {
public:
  // usrsctp's one-time set-up, done by create if not before.
  static void init_library();
  // Starts the association at once (both sides connect; the INITs cross). Create it when DTLS is up.
  static std::expected<SctpTransport, std::string> create(SctpConfig config, core::Instant now);

  SctpTransport(SctpTransport&&) noexcept;
  SctpTransport& operator=(SctpTransport&&) noexcept;
  ~SctpTransport();

  // One SCTP packet: the payload of one DTLS application record.
  void handle_packet(std::span<const std::uint8_t> packet, core::Instant now);
  void handle_timeout(core::Instant now);
  std::optional<core::Instant> next_timeout() const;

  // SCTP packets to send as DTLS application data.
  std::optional<std::vector<std::uint8_t>> poll_packet();
  std::optional<SctpEvent> poll_event();

  // Opens a channel on the given stream, or the lowest free one of this side's parity; the open
  // event follows the peer's ack. May be called before the association is up.
  std::expected<std::uint16_t, std::string> open_channel(DataChannelParams params,
                                                         std::optional<std::uint16_t> id = std::nullopt);
  // One message; empty messages are sent as the empty-message identifiers.
  std::expected<void, SendError> send(std::uint16_t id, std::span<const std::uint8_t> data, bool binary = true);
  // Resets the channel's outgoing stream; the close event comes when both directions are reset.
  void close_channel(std::uint16_t id);
  // Whether messages can be sent on the channel now.
  bool is_open(std::uint16_t id) const;
  // Aborts the association (the ABORT is left to poll); open channels report their close.
  void close();

  bool connected() const;
  bool closed() const;

  struct Impl;

private:
  explicit SctpTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavimo::rtc
