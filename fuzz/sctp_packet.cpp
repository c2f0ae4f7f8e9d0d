// SCTP packets into an established association through usrsctp's AF_CONN input. Two transports are
// connected in memory with a data channel open; each packet of the input (2-byte length each) then gets
// the ports and verification tag of a genuine packet and a correct CRC32c, so that its chunks reach the
// association, and whatever the association answers goes to its peer.
#include <usrsctp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "rtc/sctp/sctp_transport.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::rtc;
using namespace std::chrono_literals;

struct Pair {
  std::optional<SctpTransport> client, server;
  std::vector<std::uint8_t> header;  // ports and verification tag of the client's packets to the server
  core::Instant now{};

  void shuttle() {
    for (bool again = true; again;) {
      again = false;
      while (auto p = client->poll_packet()) {
        again = true;
        if (p->size() >= 12) header.assign(p->begin(), p->begin() + 8);
        server->handle_packet(*p, now);
      }
      while (auto p = server->poll_packet()) {
        again = true;
        client->handle_packet(*p, now);
      }
      while (client->poll_event()) {
      }
      while (server->poll_event()) {
      }
    }
  }
  void advance(core::Duration d) {
    now += d;
    client->handle_timeout(now);
    server->handle_timeout(now);
    shuttle();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Pair pair;
  auto client = SctpTransport::create(SctpConfig{.role = DtlsRole::Client}, pair.now);
  auto server = SctpTransport::create(SctpConfig{.role = DtlsRole::Server}, pair.now);
  if (!client || !server) __builtin_trap();
  pair.client.emplace(std::move(*client));
  pair.server.emplace(std::move(*server));
  (void)pair.client->open_channel({.label = "control", .ordered = true, .reliability = Reliability::Reliable});
  for (int i = 0; i < 50 && !(pair.client->connected() && pair.server->connected()); ++i) pair.advance(10ms);
  if (pair.header.size() != 8) return 0;

  std::span<const std::uint8_t> input(data, size);
  while (input.size() >= 2) {
    const std::size_t n = std::min<std::size_t>(input.size() - 2, std::size_t(input[0]) << 8 | input[1]);
    std::vector<std::uint8_t> packet(12);
    packet.insert(packet.end(), input.begin() + 2, input.begin() + 2 + static_cast<std::ptrdiff_t>(n));
    input = input.subspan(2 + n);
    std::copy(pair.header.begin(), pair.header.end(), packet.begin());
    const std::uint32_t crc = usrsctp_crc32c(packet.data(), packet.size());
    std::memcpy(packet.data() + 8, &crc, sizeof crc);
    pair.server->handle_packet(packet, pair.now);
    pair.advance(10ms);
  }
  (void)pair.server->send(0, std::vector<std::uint8_t>(100, 1));
  pair.advance(1s);
  return 0;
}
