// Datagrams from the network into the TURN client: as the answer to its Allocate, and as anything the
// server may send once allocated (answers, Data indications, ChannelData), followed by its timers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "client/turn_client.hpp"
#include "rtc/stun/message.hpp"

namespace {

using namespace tavimo;
using namespace std::chrono_literals;

const rtc::SocketAddress kServer = *rtc::SocketAddress::parse("192.0.2.10:3478");
const rtc::SocketAddress kPeer = *rtc::SocketAddress::parse("203.0.113.7:40000");

// The input with the transaction id of `request`, so that it reaches the answer paths.
std::vector<std::uint8_t> as_answer_to(std::span<const std::uint8_t> input, const std::vector<std::uint8_t>& request) {
  std::vector<std::uint8_t> out(input.begin(), input.end());
  if (out.size() >= 20 && request.size() >= 20) std::copy(request.begin() + 8, request.begin() + 20, out.begin() + 8);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  const core::Instant t0{};

  client::TurnClient fresh("u", "p", kServer);
  auto allocate = fresh.allocate_request();
  (void)fresh.handle_allocate_answer(input, t0);
  (void)fresh.handle_allocate_answer(as_answer_to(input, allocate), t0);
  if (fresh.relayed()) (void)fresh.wrap(kPeer, input, t0);

  // Allocated without credentials, so no integrity check stands between the input and the state machine.
  client::TurnClient open("u", "p", kServer);
  auto request = open.allocate_request();
  auto id = rtc::stun::parse(request)->transaction_id;
  auto success = rtc::stun::MessageBuilder(0x0103, id)
                     .add_address(rtc::stun::attr::kXorRelayedAddress, *rtc::SocketAddress::parse("198.51.100.1:5000"))
                     .add_u32(rtc::stun::attr::kLifetime, 600)
                     .finish(std::span<const std::uint8_t>{}, true);
  if (open.handle_allocate_answer(success, t0).kind != client::AllocateAnswer::Kind::Allocated) __builtin_trap();
  auto bind = open.wrap(kPeer, input, t0);
  (void)open.handle_datagram(input, t0);
  (void)open.handle_datagram(as_answer_to(input, bind), t0 + 10ms);
  (void)open.wrap(kPeer, input, t0 + 20ms);
  for (core::Duration at : {core::Duration{500ms}, core::Duration{1500ms}, core::Duration{30s}, core::Duration{300s}, core::Duration{600s}}) {
    for (const auto& out : open.tick(t0 + at)) (void)open.handle_datagram(as_answer_to(input, out), t0 + at);
    (void)open.next_deadline();
  }
  (void)open.handle_datagram(input.subspan(size / 2), t0 + 601s);
  (void)open.release_request();
  return 0;
}
