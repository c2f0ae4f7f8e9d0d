/*
 * Covers the STUN Binding exchange from the bytes up: building the request, reading the mapped
 * address out of an answer, deciding whether that address makes a candidate, and running a whole
 * query in time. BindingQuery does no input or output of its own. The caller polls it for Send,
 * Wait or Done, passes in received datagrams or a socket error, and polls again, with a manual
 * clock deciding when a window ends.
 */
#include "client/stun_binding.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "tests/support/addresses.hpp"

namespace tavimo::client {
namespace {

using namespace std::chrono_literals;
namespace stun = rtc::stun;
using Bytes = std::vector<std::uint8_t>;

using tavimo::test::addr;

const TransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(StunBinding, RequestIsTwentyBytesWithoutAttributes) {
  auto request = binding_request(kId);
  // The fixed part of the header: type 0x0001 for a Binding request, length 0 as no attributes
  // follow, then the STUN magic cookie 21 12 A4 42. The twelve bytes of the transaction id
  // complete the twenty.
  Bytes expected{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  expected.insert(expected.end(), kId.begin(), kId.end());
  EXPECT_EQ(request, expected);
}

TEST(StunBinding, ParseBindingSuccess) {
  const auto mapped = addr("192.0.2.1:32853");
  const auto xored = addr("198.51.100.9:4000");
  const auto v6 = addr("[2001:db8::5]:6000");
  // The port is combined with the upper half of the magic cookie, A147 ^ 2112 = 8055, which is
  // 32853. The address uses the whole cookie, E112A643 ^ 2112A442 = C0000201, which is 192.0.2.1.
  const Bytes rfc_value{0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43};  // 192.0.2.1:32853 exclusive-or encoded
  // Type 0x0101 is a Binding success and 0x0111 a Binding error; `add` puts in the attributes, in
  // the order that the row needs.
  auto answer = [](std::uint16_t type, const TransactionId& id, auto add) {
    stun::MessageBuilder b(type, id);
    add(b);
    return b.finish(std::span<const std::uint8_t>{}, false);
  };
  auto truncated = answer(0x0101, kId, [&](auto& b) { b.add_address(stun::attr::kXorMappedAddress, xored); });
  // With one byte gone, the length in the header claims more than the datagram holds, so the whole
  // answer must be refused, not just its last attribute.
  truncated.pop_back();

  const struct {
    const char* what;
    Bytes datagram;
    std::optional<SocketAddress> expected;
  } cases[] = {
      {"rfc value", answer(0x0101, kId, [&](auto& b) { b.add(stun::attr::kXorMappedAddress, rfc_value); }), mapped},
      {"mapped only",
       answer(0x0101, kId, [&](auto& b) { b.add_address(stun::attr::kMappedAddress, mapped); }), mapped},
      {"mapped first, xor wins",
       answer(0x0101, kId,
              [&](auto& b) {
                b.add_address(stun::attr::kMappedAddress, mapped).add_address(stun::attr::kXorMappedAddress, xored);
              }),
       xored},
      {"xor first wins",
       answer(0x0101, kId,
              [&](auto& b) {
                b.add_address(stun::attr::kXorMappedAddress, xored).add_address(stun::attr::kMappedAddress, mapped);
              }),
       xored},
      {"ipv6 xor", answer(0x0101, kId, [&](auto& b) { b.add_address(stun::attr::kXorMappedAddress, v6); }), v6},
      {"undecodable xor, mapped kept",
       answer(0x0101, kId,
              [&](auto& b) {
                // The second byte is the address family, where 1 is IPv4 and 2 is IPv6. Family 3
                // cannot be decoded, so the plain mapped address has to serve.
                b.add(stun::attr::kXorMappedAddress, Bytes{0, 3, 0, 0, 1, 2, 3, 4})
                    .add_address(stun::attr::kMappedAddress, mapped);
              }),
       mapped},
      {"other transaction",
       answer(0x0101, TransactionId{9}, [&](auto& b) { b.add_address(stun::attr::kXorMappedAddress, xored); }),
       std::nullopt},
      {"binding error answer",
       answer(0x0111, kId, [&](auto& b) { b.add_address(stun::attr::kXorMappedAddress, xored); }), std::nullopt},
      {"no address", answer(0x0101, kId, [](auto&) {}), std::nullopt},
      {"truncated", truncated, std::nullopt},
      {"too short", Bytes{0x01, 0x01, 0x00}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_binding_success(c.datagram, kId), c.expected) << c.what;
}

TEST(StunBinding, ServerReflexiveCandidateOnlyForAnotherIp) {
  const auto local = addr("10.0.0.5:5000");
  // Two layers: the outer one tells whether the call failed, the inner one whether there is a
  // candidate. An empty inner value is a normal result.
  auto same_ip = server_reflexive_candidate(addr("10.0.0.5:6000"), local);
  ASSERT_TRUE(same_ip);
  EXPECT_FALSE(*same_ip) << "a changed port alone announces nothing";

  auto other = server_reflexive_candidate(addr("203.0.113.5:6000"), local);
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->kind, rtc::ice::CandidateKind::ServerReflexive);
  EXPECT_EQ((*other)->address, addr("203.0.113.5:6000"));
  EXPECT_EQ((*other)->related, local);

  EXPECT_TRUE(mapped_is_own_address(addr("[::ffff:10.0.0.5]:1"), local)) << "compared in canonical form";
  EXPECT_FALSE(mapped_is_own_address(addr("[::a00:5]:5000"), local));
}

class BindingQueryTest : public ::testing::Test {
protected:
  core::ManualClock clock;
  const SocketAddress server = addr("192.0.2.20:3478");
  BindingQuery query{server};

  // Expects that the query wants to send at this moment. Polling for a Send also starts its
  // window, so a second poll at the same time gives a Wait.
  Bytes send_now() {
    auto out = query.poll(clock.now());
    auto* send = std::get_if<BindingQuery::Send>(&out);
    EXPECT_TRUE(send);
    if (!send) return {};
    EXPECT_EQ(send->to, server);
    return send->bytes;
  }
  // Empty when the query wants to send or is done, so a comparison with a time also proves that it
  // is waiting.
  std::optional<core::Instant> waiting_until() {
    auto out = query.poll(clock.now());
    if (auto* wait = std::get_if<BindingQuery::Wait>(&out)) return wait->until;
    return std::nullopt;
  }
  Bytes answer(const Bytes& request, const SocketAddress& mapped, std::uint16_t type = 0x0101) {
    auto m = stun::parse(request);
    // Copies the transaction id of the request, without which the query would not take this as its
    // answer. `request` must be a well-formed STUN message, as the parse result is used unchecked.
    return stun::MessageBuilder(type, m->transaction_id)
        .add_address(stun::attr::kXorMappedAddress, mapped)
        .finish(std::span<const std::uint8_t>{}, false);
  }
};

TEST_F(BindingQueryTest, ThreeSendsOfTheSameRequestIn700MsWindowsThenNoResponse) {
  const auto start = clock.now();
  auto first = send_now();
  EXPECT_EQ(first.size(), 20u);
  // The windows end at 700 and 1400 ms. One millisecond before each end the query still waits, and
  // at the end it sends again; the third window then runs to 2100 ms.
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(waiting_until(), start + i * 700ms);
    clock.advance(699ms);
    EXPECT_EQ(waiting_until(), start + i * 700ms);
    clock.advance(1ms);
    EXPECT_EQ(send_now(), first) << "one transaction id for every send";
  }
  EXPECT_EQ(waiting_until(), start + 2100ms);
  clock.advance_to(start + 2100ms);
  auto out = query.poll(clock.now());
  auto* done = std::get_if<BindingQuery::Done>(&out);
  ASSERT_TRUE(done);
  ASSERT_FALSE(done->result);
  EXPECT_EQ(done->result.error().to_string(), "stun: no response from 192.0.2.20:3478");
}

TEST_F(BindingQueryTest, OnlyTheAnswerFromExactlyTheServerEndsTheWait) {
  auto request = send_now();
  const auto mapped = addr("203.0.113.9:61000");
  clock.advance(100ms);
  EXPECT_FALSE(query.handle_datagram(addr("192.0.2.20:3479"), answer(request, mapped))) << "other port";
  EXPECT_FALSE(query.handle_datagram(addr("192.0.2.21:3478"), answer(request, mapped))) << "other host";
  EXPECT_FALSE(query.handle_datagram(server, answer(request, mapped, 0x0111))) << "binding error";
  EXPECT_FALSE(query.handle_datagram(server, answer(binding_request(kId), mapped))) << "other transaction";
  // Being still in a Wait shows that the four refused datagrams neither ended the query nor caused
  // an early resend.
  EXPECT_TRUE(waiting_until()) << "the same window goes on";
  EXPECT_TRUE(query.handle_datagram(server, answer(request, mapped)));
  auto out = query.poll(clock.now());
  ASSERT_TRUE(std::holds_alternative<BindingQuery::Done>(out));
  EXPECT_EQ(std::get<BindingQuery::Done>(out).result, mapped);
}

TEST_F(BindingQueryTest, SocketErrorEndsAtOnce) {
  // The error arrives inside the first window, so Done at the unchanged time proves that neither
  // the wait nor the remaining sends are used up first.
  send_now();
  query.fail(std::make_error_code(std::errc::network_unreachable));
  auto out = query.poll(clock.now());
  ASSERT_TRUE(std::holds_alternative<BindingQuery::Done>(out));
  const auto& result = std::get<BindingQuery::Done>(out).result;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, StunError::Kind::Io);
  EXPECT_EQ(result.error().to_string(), "io: " + std::make_error_code(std::errc::network_unreachable).message());
}

}  // namespace
}  // namespace tavimo::client
