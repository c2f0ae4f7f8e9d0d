/*
 * Checks the decisions taken before a direct connection starts: the relay mode, the STUN and TURN
 * servers to ask, the local addresses to bind and the socket that reaches each server. Most tests
 * walk a table of literal inputs and expected results, then add a few single checks for special
 * forms. Addresses and URLs are passed in as plain values, so the only state shared between cases
 * is a pair of environment variables, which the first test resets. The last test pins the exact
 * status text built from those results.
 */
#include "client/direct_preparation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "client/host_port.hpp"
#include "core/env.hpp"
#include "tests/support/addresses.hpp"

namespace tavimo::client {
namespace {

using tavimo::test::addr;
using tavimo::test::ip;

// A switch counts as on when its value is exactly "1": "true" and " 1" leave it off. With both on,
// the relay switch wins, so "1" and "1" give RelayOnly rather than NoRelay.
TEST(ClientDirectPreparation, RelayModeFromTheSwitches) {
  const struct {
    const char* relay;
    const char* no_relay;
    DirectRelayMode mode;
  } cases[] = {
      {nullptr, nullptr, DirectRelayMode::Any},   {"1", nullptr, DirectRelayMode::RelayOnly},
      {nullptr, "1", DirectRelayMode::NoRelay},   {"1", "1", DirectRelayMode::RelayOnly},
      {"true", "0", DirectRelayMode::Any},        {" 1", "1 ", DirectRelayMode::Any},
  };
  // Each row sets or unsets both variables, so a null entry really means unset and nothing carries
  // over from the row before.
  for (const auto& c : cases) {
    c.relay ? setenv("TAVIMO_TEST_P2P_RELAY", c.relay, 1) : unsetenv("TAVIMO_TEST_P2P_RELAY");
    c.no_relay ? setenv("TAVIMO_TEST_P2P_NO_RELAY", c.no_relay, 1) : unsetenv("TAVIMO_TEST_P2P_NO_RELAY");
    // Has to sit between changing the variables and reading the mode, so that the row is judged on
    // its own values.
    core::env_forget_for_tests();
    EXPECT_EQ(direct_relay_mode_from_switches(), c.mode)
        << (c.relay ? c.relay : "unset") << " / " << (c.no_relay ? c.no_relay : "unset");
  }
  // Leaves the process environment without the switches, since tests that run later in the same
  // process would otherwise inherit the last row.
  unsetenv("TAVIMO_TEST_P2P_RELAY");
  unsetenv("TAVIMO_TEST_P2P_NO_RELAY");
  core::env_forget_for_tests();
}

// A missing port takes the default, but a colon with nothing after it is refused. 65536 fails
// because it is one past the largest 16-bit port. A leading plus is accepted and a minus is not.
// Brackets around an IPv6 host are removed, and an unclosed bracket or stray text after it rejects
// the whole string.
TEST(ClientDirectPreparation, ParseHostPort) {
  const struct {
    std::string_view text;
    std::optional<HostPort> expected;
  } cases[] = {
      {"stun.example.org", HostPort{"stun.example.org", 3478}},
      {"stun.example.org:19302", HostPort{"stun.example.org", 19302}},
      {"1.2.3.4:+80", HostPort{"1.2.3.4", 80}},
      {"[2001:db8::1]", HostPort{"2001:db8::1", 3478}},
      {"[2001:db8::1]:5349", HostPort{"2001:db8::1", 5349}},
      {"host:65536", std::nullopt},
      {"host:", std::nullopt},
      {"host:12a", std::nullopt},
      {"host:-1", std::nullopt},
      {":3478", std::nullopt},
      {"[2001:db8::1]x", std::nullopt},
      {"[2001:db8::1", std::nullopt},
      {"", std::nullopt},
  };
  // The 3478 passed here is what the rows without a port expect to get back.
  for (const auto& c : cases) EXPECT_EQ(parse_host_port(c.text, 3478), c.expected) << c.text;
}

// STUN entries are kept for the lower-case "stun:" scheme alone, with or without credentials. A
// TURN entry needs a username, a credential and a query parameter that is exactly transport=udp,
// so "udpx" and a URL with no query are left out, while one listing both tcp and udp stays.
TEST(ClientDirectPreparation, WhichUrlsAreUsedForStunAndTurn) {
  const std::vector<protocol::IceServer> servers = {
      {{"stun:a.example:1000?transport=udp", "stuns:b.example", "STUN:c.example", "stun:d.example",
        "turn:no-credentials.example?transport=udp"},
       std::nullopt,
       std::nullopt},
      {{"turn:no-query.example:3478", "turn:tcp-only.example?transport=tcp",
        "turn:both.example:3479?transport=tcp&transport=udp", "turns:tls.example?transport=udp",
        "turn:prefix.example?transport=udpx", "turn:[2001:db8::9]?transport=udp", "stun:e.example",
        "turn:bad-port.example:99999?transport=udp"},
       "user",
       "secret"},
      {{"turn:username-only.example?transport=udp"}, "user", std::nullopt},
  };
  // The query is cut before the port is read, so "a.example:1000?transport=udp" yields port 1000.
  // Results keep the order of the list across servers.
  EXPECT_EQ(stun_url_targets(servers), (std::vector<HostPort>{{"a.example", 1000}, {"d.example", 3478}, {"e.example", 3478}}));

  auto turn = turn_url_targets(servers);
  // Stops the test on a wrong size, because the checks below index both elements.
  ASSERT_EQ(turn.size(), 2u);
  EXPECT_EQ(turn[0].where, (HostPort{"both.example", 3479}));
  EXPECT_EQ(turn[0].username, "user");
  EXPECT_EQ(turn[0].credential, "secret");
  EXPECT_EQ(turn[1].where, (HostPort{"2001:db8::9", 3478})) << "listed; only its IPv4 resolution is ever used";
}

// The first socket prefers IPv4 and falls back to IPv6. A second one exists only when both
// families were found and the mode is not RelayOnly, and it then takes the IPv6 address.
TEST(ClientDirectPreparation, SocketLayout) {
  const struct {
    const char* what;
    DirectLocalAddresses found;
    DirectRelayMode mode;
    std::optional<IpAddress> first;
    std::optional<IpAddress> second;
  } cases[] = {
      {"both families", {ip("192.0.2.4"), ip("2001:db8::4")}, DirectRelayMode::Any, ip("192.0.2.4"), ip("2001:db8::4")},
      {"both, no relay", {ip("192.0.2.4"), ip("2001:db8::4")}, DirectRelayMode::NoRelay, ip("192.0.2.4"),
       ip("2001:db8::4")},
      {"both, relay only", {ip("192.0.2.4"), ip("2001:db8::4")}, DirectRelayMode::RelayOnly, ip("192.0.2.4"),
       std::nullopt},
      {"ipv6 only", {std::nullopt, ip("2001:db8::4")}, DirectRelayMode::Any, ip("2001:db8::4"), std::nullopt},
      {"ipv4 only", {ip("192.0.2.4"), std::nullopt}, DirectRelayMode::Any, ip("192.0.2.4"), std::nullopt},
      {"nothing", {}, DirectRelayMode::Any, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_local_ip(c.found), c.first) << c.what;
    EXPECT_EQ(second_socket_ip(c.found, c.mode), c.second) << c.what;
  }
  EXPECT_EQ(local_addresses_from(ip("::ffff:192.0.2.4")), (DirectLocalAddresses{ip("192.0.2.4"), std::nullopt}));
  EXPECT_EQ(local_addresses_from(ip("fe80::1")), (DirectLocalAddresses{std::nullopt, ip("fe80::1")}));
}

// The result is a position in the given socket list, not a family number: the same IPv6 server
// gives 1 when an IPv4 socket comes first and 0 when the IPv6 socket stands alone. With no socket
// of its family there is no result.
TEST(ClientDirectPreparation, ServerIsReachedFromTheSocketOfItsFamily) {
  const std::vector<SocketAddress> both = {addr("192.0.2.4:5000"), addr("[2001:db8::4]:5001")};
  const std::vector<SocketAddress> v6_only = {addr("[2001:db8::4]:5001")};
  EXPECT_EQ(socket_for(addr("203.0.113.1:3478"), both), 0u);
  EXPECT_EQ(socket_for(addr("[2001:db8::1]:3478"), both), 1u);
  EXPECT_EQ(socket_for(addr("[2001:db8::1]:3478"), v6_only), 0u);
  EXPECT_EQ(socket_for(addr("203.0.113.5:3478"), v6_only), std::nullopt);
  EXPECT_EQ(not_the_ip_family_text("stun", addr("203.0.113.5:3478")),
            "stun 203.0.113.5:3478 is not the ip family of any socket");
}

// The lines of each mode, as a preparation appends them.
TEST(ClientDirectPreparation, StatusLines) {
  const auto stun = addr("203.0.113.5:3478");
  const auto turn = addr("203.0.113.6:3478");
  const auto relayed = addr("203.0.113.6:49152");
  EXPECT_EQ(relay_only_notice_line(), "TAVIMO_TEST_P2P_NO_RELAY ignorado: esta conexão direta usa só o relay");
  EXPECT_EQ(no_relay_line(), "sem relay (TAVIMO_TEST_P2P_NO_RELAY): só candidatos diretos, meus e do outro lado");
  // The "rtc: " in the expected text comes from rtc_error_text, and the failure line puts the
  // server address in front.
  EXPECT_EQ(stun_failed_line(stun, rtc_error_text("stun: no response from 203.0.113.5:3478")),
            "stun 203.0.113.5:3478 falhou: rtc: stun: no response from 203.0.113.5:3478");
  // The address appears twice because both the failure line and the reason inside it name the
  // server.
  EXPECT_EQ(stun_failed_line(stun, not_the_ip_family_text("stun", stun)),
            "stun 203.0.113.5:3478 falhou: stun 203.0.113.5:3478 is not the ip family of any socket");
  // The relayed address comes first in the call and in the text, the TURN server second.
  EXPECT_EQ(relay_candidate_line(relayed, turn), "candidato de relay 203.0.113.6:49152 (turn 203.0.113.6:3478)");
  EXPECT_EQ(turn_failed_line(turn, not_the_ip_family_text("turn", turn)),
            "turn 203.0.113.6:3478 falhou: turn 203.0.113.6:3478 is not the ip family of any socket");
}

}  // namespace
}  // namespace tavimo::client
