// The allocation rounds against a server whose answers are the input: datagrams of a 2-byte length each,
// every one sent back with the transaction id of the request it answers (so it reaches the answer
// paths) 10 ms after that request. The rounds always end, within their bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "client/turn_allocation.hpp"
#include "core/clock.hpp"

namespace {

using namespace tavimo;
using namespace std::chrono_literals;

const rtc::SocketAddress kServer = *rtc::SocketAddress::parse("192.0.2.10:3478");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  std::vector<std::vector<std::uint8_t>> answers;
  while (input.size() >= 2) {
    const std::size_t n = std::min<std::size_t>(input.size() - 2, std::size_t(input[0]) << 8 | input[1]);
    answers.emplace_back(input.begin() + 2, input.begin() + 2 + static_cast<std::ptrdiff_t>(n));
    input = input.subspan(2 + n);
  }

  client::TurnAllocation allocation(client::TurnClient("u", "p", kServer));
  core::Instant now{};
  std::size_t next = 0;
  std::vector<std::vector<std::uint8_t>> in_flight;
  for (int steps = 0;; ++steps) {
    if (steps > 200) std::abort();  // the rounds are bounded: this many steps means they are not
    auto out = allocation.poll(now);
    if (std::holds_alternative<client::TurnAllocation::Done>(out)) break;
    if (auto* send = std::get_if<client::TurnAllocation::Send>(&out)) {
      if (next < answers.size()) {
        auto answer = answers[next++];
        if (answer.size() >= 20 && send->bytes.size() >= 20)
          std::copy(send->bytes.begin() + 8, send->bytes.begin() + 20, answer.begin() + 8);
        in_flight.push_back(std::move(answer));
      }
      continue;
    }
    const auto until = std::get<client::TurnAllocation::Wait>(out).until;
    if (!in_flight.empty() && now + 10ms < until) {
      now += 10ms;
      for (const auto& d : std::exchange(in_flight, {})) allocation.handle_datagram(kServer, d, now);
    } else {
      now = std::max(now, until);
    }
  }
  if (allocation.rounds_used() > client::TurnAllocation::kRounds) std::abort();
  auto turn = std::move(allocation).take_client();
  (void)turn.release_request();
  return 0;
}
