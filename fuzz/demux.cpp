// Feeds arbitrary datagrams through the classifier and into a DTLS+SRTP+SCTP transport that has not
// finished its handshake, and into a bare SRTP receiver.
#include "rtc/demux.hpp"
#include "rtc/dtls/secure_transport.hpp"
#include "rtc/srtp/srtp_session.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

using namespace tavimo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  (void)rtc::classify_datagram(bytes);

  static auto cert = *rtc::DtlsCertificate::generate();
  static core::ManualClock clock;
  static rtc::SrtpSession srtp = [] {
    rtc::SrtpKeys keys;
    keys.profile = rtc::SrtpProfile::AeadAes128Gcm;
    keys.local_key = keys.remote_key = std::vector<std::uint8_t>(16, 1);
    keys.local_salt = keys.remote_salt = std::vector<std::uint8_t>(12, 2);
    return std::move(*rtc::SrtpSession::create(keys));
  }();

  // A server transport waiting for a ClientHello: the input may be anything.
  auto t = rtc::SecureTransport::create({.certificate = cert, .role = rtc::DtlsRole::Server}, clock.now());
  if (t) {
    t->handle_datagram(bytes, clock.now());
    clock.advance(std::chrono::seconds(2));
    t->handle_timeout(clock.now());
    while (t->poll_datagram()) {
    }
    while (t->poll_event()) {
    }
  }
  std::vector<std::uint8_t> packet(bytes.begin(), bytes.end());
  if (rtc::classify_datagram(bytes) == rtc::DatagramKind::Rtcp) {
    (void)srtp.unprotect_rtcp(packet);
  } else {
    (void)srtp.unprotect_rtp(packet);
  }
  return 0;
}
