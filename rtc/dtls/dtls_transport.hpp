#pragma once
// DTLS 1.2 over datagrams handed in and polled out (no sockets): OpenSSL behind memory datagram BIOs,
// retransmission on the caller's clock, the peer's certificate checked against the SDP fingerprints,
// use_srtp and the SRTP keys exported once the handshake is done.
#include "core/clock.hpp"
#include "rtc/dtls/certificate.hpp"
#include "rtc/dtls/setup_role.hpp"
#include "rtc/srtp/srtp_keys.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tavimo::rtc {

struct DtlsConfig {
  std::shared_ptr<const DtlsCertificate> certificate{};
  DtlsRole role = DtlsRole::Client;
  // The a=fingerprint values of the remote description; the peer's certificate must match one of
  // them whose hash is known.
  std::vector<Fingerprint> remote_fingerprints{};
  // Largest datagram the transport writes (DTLS header and all).
  std::size_t mtu = 1200;
  // Retransmission: first wait, doubled after each retransmission up to the cap.
  core::Duration initial_retransmit = std::chrono::seconds{1};
  core::Duration max_retransmit = std::chrono::seconds{60};
};

enum class DtlsState { Handshaking, Connected, Failed, Closed };

struct DtlsConnected {
  std::optional<SrtpKeys> srtp;  // absent when the peer did not agree to use_srtp
};
struct DtlsData {
  std::vector<std::uint8_t> bytes;
};
struct DtlsFailed {
  std::string reason;
};
struct DtlsClosed {};  // the peer sent close_notify

using DtlsEvent = std::variant<DtlsConnected, DtlsData, DtlsFailed, DtlsClosed>;

class DtlsTransport {
public:
  // A client writes its ClientHello at once (poll it); a server waits for one.
  static std::expected<DtlsTransport, std::string> create(DtlsConfig config, core::Instant now);

  DtlsTransport(DtlsTransport&&) noexcept;
  DtlsTransport& operator=(DtlsTransport&&) noexcept;
  ~DtlsTransport();

  // One received DTLS datagram (first byte 20..63).
  void handle_datagram(std::span<const std::uint8_t> datagram, core::Instant now);
  // Call when next_timeout() is reached.
  void handle_timeout(core::Instant now);
  // Application data (one record) once connected.
  std::expected<void, std::string> send(std::span<const std::uint8_t> bytes);
  // Sends close_notify; the transport is closed afterwards.
  void close();

  std::optional<std::vector<std::uint8_t>> poll_datagram();
  std::optional<DtlsEvent> poll_event();
  std::optional<core::Instant> next_timeout() const;

  DtlsState state() const;
  DtlsRole role() const;
  // The negotiated cipher suite, once connected (for diagnostics).
  std::string cipher() const;

  struct Impl;

private:
  explicit DtlsTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavimo::rtc
