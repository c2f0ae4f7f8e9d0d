// Connectivity checks and their answers into a running ICE agent. The input is a sequence of messages;
// the harness frames each one as the agent would accept it -- the transaction id of the agent's newest
// check for answers, USERNAME, MESSAGE-INTEGRITY with the right password and FINGERPRINT -- so that what
// the fuzzer chooses (the class, the attributes, the source address, the timing) reaches the check logic.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "rtc/ice/agent.hpp"
#include "rtc/stun/message.hpp"

namespace {

using namespace tavimo::rtc;
using namespace std::chrono_literals;
namespace stun = tavimo::rtc::stun;

const SocketAddress kLocal = *SocketAddress::parse("10.0.0.1:5000");
const SocketAddress kRemote = *SocketAddress::parse("10.0.0.2:6000");
const SocketAddress kOther = *SocketAddress::parse("198.51.100.9:7000");  // a peer-reflexive source
const ice::Credentials kLocalCredentials{"locl", "localpasswordlocalpasswd"};
const ice::Credentials kRemoteCredentials{"remt", "remotepasswordremotepass"};

struct Reader {
  std::span<const std::uint8_t> in;
  std::uint8_t byte() {
    if (in.empty()) return 0;
    auto b = in[0];
    in = in.subspan(1);
    return b;
  }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, in.size());
    auto out = in.first(n);
    in = in.subspan(n);
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r{{data, size}};
  const std::uint8_t setup = r.byte();
  tavimo::core::Instant now{};
  ice::IceAgent agent({.local = kLocalCredentials, .controlling = (setup & 1) != 0, .tie_breaker = 0x1234567890abcdefull,
                       .timings = {}},
                      now);
  agent.set_remote_credentials(kRemoteCredentials);
  agent.set_remote_lite(setup & 2);
  (void)agent.add_local_candidate(*ice::Candidate::host(kLocal, "udp"));
  (void)agent.add_remote_candidate(*ice::Candidate::host(kRemote, "udp"), now);

  std::optional<stun::TransactionId> last_check;
  auto drain = [&] {
    while (auto t = agent.poll_transmit()) {
      if (auto m = stun::parse(t->bytes); m && m->cls() == stun::Class::Request) last_check = m->transaction_id;
    }
    while (agent.poll_event()) {
    }
  };
  agent.handle_timeout(now);
  drain();

  std::uint8_t counter = 0;
  for (int messages = 0; !r.in.empty() && messages < 64; ++messages) {
    const std::uint8_t kind = r.byte();
    const std::uint8_t flags = r.byte();
    const auto cls = static_cast<stun::Class>(kind & 3);
    const bool answer = cls == stun::Class::Success || cls == stun::Class::Error;
    stun::TransactionId id{};
    if (answer && last_check && !(kind & 4)) {
      id = *last_check;
    } else {
      id.fill(++counter);
    }
    stun::MessageBuilder builder(stun::message_type(stun::method::kBinding, cls), id);
    if (flags & 1) builder.add_text(stun::attr::kUsername, kLocalCredentials.ufrag + ":" + kRemoteCredentials.ufrag);
    if (flags & 2) builder.add_u32(stun::attr::kPriority, 0x6e7f1eff);
    if (flags & 4) builder.add_flag(stun::attr::kUseCandidate);
    if (flags & 8) builder.add_u64((setup & 1) ? stun::attr::kIceControlled : stun::attr::kIceControlling, 42);
    if (flags & 16) builder.add_address(stun::attr::kXorMappedAddress, kLocal);
    if (cls == stun::Class::Error && (flags & 32)) builder.add_error_code(487, "Role Conflict");
    // Then attributes of the fuzzer's own: type (2 bytes), length (1 byte), value.
    for (int n = r.byte() & 7; n > 0 && r.in.size() >= 3; --n) {
      const auto type = static_cast<std::uint16_t>(r.byte() << 8 | r.byte());
      builder.add(type, r.bytes(r.byte()));
    }
    const std::string& password = answer ? kRemoteCredentials.pwd : kLocalCredentials.pwd;
    auto datagram = builder.finish(std::string_view(password), !(flags & 64));
    const SocketAddress& source = (flags & 128) ? kOther : kRemote;
    (void)agent.accepts(source, kLocal, datagram);
    agent.handle_datagram(now, source, kLocal, datagram);
    drain();
    now += std::chrono::milliseconds{(kind >> 3) * 40};
    if (auto t = agent.poll_timeout(); t && *t <= now) agent.handle_timeout(now);
    drain();
  }
  (void)agent.selected_route();
  return 0;
}
