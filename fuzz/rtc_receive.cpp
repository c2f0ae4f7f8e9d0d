// The receive path of an established connection: a connection (Rtc, the answerer) is brought up against
// a remote side made of the stack's own parts (ICE agent, DTLS with SRTP), and then every packet of the
// input is protected with the remote side's SRTP keys and handed to Rtc::handle_receive, so that fuzzed
// RTP and RTCP (reports, NACK, PLI/FIR, transport feedback, REMB) reach the media session and the
// estimator behind a genuine SRTP layer.
//
// Input: packets of [kind][length: 2 bytes][bytes]. kind bit 0: RTCP (else RTP); bit 1: the harness
// writes the SSRC the receiver knows (RTP: the remote's video SSRC; RTCP: the media source field gets the
// connection's own video SSRC); bits 2-7: milliseconds/4 to let pass afterwards.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "rtc/dtls/certificate.hpp"
#include "rtc/dtls/secure_transport.hpp"
#include "rtc/ice/agent.hpp"
#include "rtc/rtc.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::rtc;
using namespace std::chrono_literals;

const SocketAddress kLocal = *SocketAddress::parse("10.0.0.1:5000");
const SocketAddress kRemote = *SocketAddress::parse("10.0.0.2:6000");
const ice::Credentials kRemoteCredentials{"remt", "remotepasswordremotepass"};

bool is_stun(std::span<const std::uint8_t> b) { return !b.empty() && b[0] < 4; }

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) return;
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The connection under test and the remote side that talks to it.
struct Harness {
  core::Instant now{};
  std::optional<Rtc> rtc;
  std::optional<ice::IceAgent> ice;
  std::optional<SecureTransport> secure;
  std::optional<core::Instant> rtc_timeout;
  std::uint32_t remote_video_ssrc = 0, local_video_ssrc = 0;

  bool set_up() {
    PeerConfig config;
    auto created = Rtc::create(config, now, core::WallTime{std::chrono::seconds{1'700'000'000}});
    if (!created) return false;
    rtc.emplace(std::move(*created));
    if (!rtc->add_local_candidate(*ice::Candidate::host(kLocal, "udp"))) return false;

    auto certificate = DtlsCertificate::generate();
    if (!certificate) return false;
    LocalTransport transport{kRemoteCredentials,
                             sdp::Fingerprint{"sha-256", fingerprint_hex((*certificate)->fingerprint().digest)},
                             {*ice::Candidate::host(kRemote, "udp")},
                             false};
    Negotiation remote(config, transport);
    auto change = remote.change();
    change.add_media(MediaKind::Video, Direction::SendRecv);
    change.add_media(MediaKind::Audio, Direction::SendRecv);
    auto applied = change.apply();
    if (!applied) return false;
    auto answer = rtc->accept_offer(applied->first);
    if (!answer) return false;
    if (!remote.accept_answer(std::move(applied->second), *answer)) return false;
    if (remote.media().empty() || rtc->negotiation().media().empty()) return false;
    remote_video_ssrc = remote.media()[0].ssrc;
    local_video_ssrc = rtc->negotiation().media()[0].ssrc;

    ice.emplace(ice::IceAgentConfig{.local = kRemoteCredentials, .controlling = true, .tie_breaker = 7, .timings = {}}, now);
    ice->set_remote_credentials(remote.remote()->credentials);
    (void)ice->add_local_candidate(*ice::Candidate::host(kRemote, "udp"));
    for (const auto& c : remote.remote()->candidates) (void)ice->add_remote_candidate(c, now);
    auto st = SecureTransport::create({.certificate = *certificate,
                                       .role = DtlsRole::Server,
                                       .remote_fingerprints = {rtc->local_fingerprint()},
                                       .data_channels = false},
                                      now);
    if (!st) return false;
    secure.emplace(std::move(*st));
    for (int i = 0; i < 2000 && !secure->srtp_ready(); ++i) {
      exchange();
      advance();
    }
    return secure->srtp_ready() && rtc->is_alive();
  }

  // Moves datagrams both ways until neither side has more.
  void exchange() {
    for (bool again = true; again;) {
      again = false;
      while (rtc->is_alive()) {
        auto out = rtc->poll_output();
        if (!out) break;
        if (auto* t = std::get_if<Transmit>(&*out)) {
          again = true;
          if (is_stun(t->contents))
            ice->handle_datagram(now, t->source, t->destination, t->contents);
          else
            (void)secure->handle_datagram(t->contents, now);
        } else if (auto* w = std::get_if<Timeout>(&*out)) {
          rtc_timeout = w->at;
          break;
        }
      }
      while (auto t = ice->poll_transmit()) {
        again = true;
        (void)rtc->handle_receive(now, t->source, t->destination, t->bytes);
      }
      while (ice->poll_event()) {
      }
      while (auto d = secure->poll_datagram()) {
        again = true;
        (void)rtc->handle_receive(now, kRemote, kLocal, *d);
      }
      while (secure->poll_event()) {
      }
    }
  }

  // To the earliest deadline of either side (at most 50 ms on).
  void advance(core::Duration most = 50ms) {
    core::Instant next = now + most;
    if (rtc_timeout) next = std::min(next, *rtc_timeout);
    if (auto t = ice->poll_timeout()) next = std::min(next, *t);
    if (auto t = secure->next_timeout()) next = std::min(next, *t);
    now = std::max(now, next);
    rtc_timeout.reset();
    if (rtc->is_alive()) (void)rtc->handle_timeout(now);
    ice->handle_timeout(now);
    secure->handle_timeout(now);
    exchange();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness h;
  if (!h.set_up()) __builtin_trap();  // the connection must come up: the harness is broken otherwise

  std::span<const std::uint8_t> input(data, size);
  while (input.size() >= 3 && h.rtc->is_alive()) {
    const std::uint8_t kind = input[0];
    const std::size_t n = std::min<std::size_t>(input.size() - 3, std::size_t(input[1]) << 8 | input[2]);
    std::vector<std::uint8_t> packet(input.begin() + 3, input.begin() + 3 + static_cast<std::ptrdiff_t>(n));
    input = input.subspan(3 + n);
    const bool rtcp = kind & 1;
    if (!packet.empty()) packet[0] = static_cast<std::uint8_t>((packet[0] & 0x3f) | 0x80);  // version 2
    if (kind & 2) put32(packet, 8, rtcp ? h.local_video_ssrc : h.remote_video_ssrc);
    if (rtcp && packet.size() >= 2) packet[1] = static_cast<std::uint8_t>(192 + packet[1] % 32);  // an RTCP type
    (void)(rtcp ? h.secure->send_rtcp(std::move(packet)) : h.secure->send_rtp(std::move(packet)));
    h.exchange();
    h.advance(std::chrono::milliseconds{(kind >> 2) * 4});
  }
  h.advance(1s);
  return 0;
}
