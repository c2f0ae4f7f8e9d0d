// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/session/local_address.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <string>
#include <vector>

#include "tests/support/addresses.hpp"

namespace tavimo::session {
namespace {

namespace asio = boost::asio;

using tavimo::test::addr;
using tavimo::test::ip;

// Drives one coroutine to its end on a private io_context. io.run() blocks until no work is left,
// so the task must finish by itself; an exception in it is rethrown in the completion handler and
// leaves through io.run() into the test.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.run();
  // By now the handler has run and filled `out`, as a failed task would have left by exception
  // above.
  return std::move(*out);
}

// Probes that answer from the table and note which of them ran.
struct ScriptedProbes {
  std::optional<IpAddress> v4;
  std::optional<IpAddress> v6;
  std::expected<IpAddress, std::error_code> toward;
  // One letter per call, in call order: "6s" means the IPv6 probe ran first, then the lookup
  // toward the server, and the IPv4 probe not at all.
  std::string ran;

  // The lambdas hold `this`, so this object must stay in place for as long as the returned probes
  // are used.
  AddressProbes probes() {
    return {[this] { ran += "4"; return v4; },
            [this] { ran += "6"; return v6; },
            [this](const SocketAddress&) { ran += "s"; return toward; }};
  }
};

std::vector<protocol::IceServer> stun_servers(std::vector<std::string> urls) { return {{std::move(urls), {}, {}}}; }

// Without ipv4_only, an IPv6 STUN URL makes the IPv6 probe run first, and its address wins if it
// is global. With ipv4_only the IPv4 probe runs first, but just for an IPv6 server. In the other
// rows, and when the probe gives nothing usable, the address toward the server is taken.
TEST(LocalAddress, ChooseLocalAddress) {
  const auto v4_server = addr("192.0.2.80:443");
  const auto v6_server = addr("[2001:db8::80]:443");
  const auto v6_stun = stun_servers({"stun:[::1]:3478"});
  const auto v4_stun = stun_servers({"stun:127.0.0.1:3478"});
  // Serves as both the scripted answer and the expected result, so the error code has to come
  // through unchanged.
  const auto refused = std::unexpected(std::make_error_code(std::errc::network_unreachable));
  const struct {
    const char* what;
    SocketAddress server;
    std::vector<protocol::IceServer> ice;
    bool ipv4_only;
    std::optional<IpAddress> probe4, probe6;
    std::expected<IpAddress, std::error_code> toward;
    std::expected<IpAddress, std::error_code> expected;
    std::string ran;
  } cases[] = {
      {"no STUN URL, IPv4 server", v4_server, {}, false, ip("192.0.2.7"), ip("2001:db8::7"), ip("10.0.0.2"),
       ip("10.0.0.2"), "s"},
      {"no STUN URL, IPv6 server", v6_server, {}, false, ip("192.0.2.7"), ip("2001:db8::7"), ip("2001:db8::2"),
       ip("2001:db8::2"), "s"},
      {"IPv6 STUN server and a global IPv6 address", v4_server, v6_stun, false, ip("192.0.2.7"), ip("2001:db8::7"),
       ip("10.0.0.2"), ip("2001:db8::7"), "6"},
      {"IPv6 STUN server, only link-local IPv6", v4_server, v6_stun, false, std::nullopt, ip("fe80::7"),
       ip("10.0.0.2"), ip("10.0.0.2"), "6s"},
      {"IPv6 STUN server, only unique-local IPv6", v4_server, v6_stun, false, std::nullopt, ip("fd00::7"),
       ip("10.0.0.2"), ip("10.0.0.2"), "6s"},
      {"IPv6 STUN server, no IPv6 address", v4_server, v6_stun, false, std::nullopt, std::nullopt, ip("10.0.0.2"),
       ip("10.0.0.2"), "6s"},
      {"STUN URL with a query", v4_server, stun_servers({"stun:[::1]:3478?transport=udp"}), false, std::nullopt,
       ip("2001:db8::7"), ip("10.0.0.2"), ip("2001:db8::7"), "6"},
      {"only an IPv4 STUN server", v4_server, v4_stun, false, ip("192.0.2.7"), ip("2001:db8::7"), ip("10.0.0.2"),
       ip("10.0.0.2"), "s"},
      {"IPv4 only, IPv4 server: no probe", v4_server, v6_stun, true, ip("192.0.2.7"), ip("2001:db8::7"),
       ip("10.0.0.2"), ip("10.0.0.2"), "s"},
      {"IPv4 only, IPv6 server, public IPv4", v6_server, v6_stun, true, ip("192.0.2.7"), ip("2001:db8::7"),
       ip("2001:db8::2"), ip("192.0.2.7"), "4"},
      {"IPv4 only, IPv6 server, no IPv4", v6_server, v6_stun, true, std::nullopt, ip("2001:db8::7"),
       ip("2001:db8::2"), ip("2001:db8::2"), "4s"},
      {"IPv4 only, IPv6 server, loopback IPv4", v6_server, {}, true, ip("127.0.0.1"), std::nullopt, ip("2001:db8::2"),
       ip("2001:db8::2"), "4s"},
      {"no route to the server", v4_server, {}, false, std::nullopt, std::nullopt, refused, refused, "s"},
  };
  for (const auto& c : cases) {
    ScriptedProbes scripted{c.probe4, c.probe6, c.toward, {}};
    auto probes = scripted.probes();
    EXPECT_EQ(run(choose_local_address(c.server, c.ice, c.ipv4_only, probes)), c.expected) << c.what;
    // Catches a probe that runs needlessly even when the address is right: "46s" instead of "4s"
    // would fail here.
    EXPECT_EQ(scripted.ran, c.ran) << c.what;
  }
}

// Every address goes through both filters, so one of the wrong family must be refused too. The
// last rows mark the edge of link-local fe80::/10: febf::1 is still inside and refused, fec0::1 is
// just past it and accepted.
TEST(LocalAddress, ProbeFilters) {
  const struct {
    const char* text;
    bool v4;
    bool v6;
  } cases[] = {
      {"192.0.2.1", true, false},  {"10.1.2.3", true, false},     {"0.0.0.0", false, false},
      {"127.0.0.1", false, false}, {"127.8.0.1", false, false},   {"2001:db8::1", false, true},
      {"::", false, false},        {"::1", false, false},         {"fc00::1", false, false},
      {"fd12::1", false, false},   {"fe80::1", false, false},     {"febf::1", false, false},
      {"fec0::1", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usable_probe_ipv4(ip(c.text)), c.v4) << c.text;
    EXPECT_EQ(usable_probe_ipv6(ip(c.text)), c.v6) << c.text;
  }
}

// Unlike choose_local_address, both probes run whenever a server address is known, whatever the
// other one finds. The lookup toward the server follows only if neither result is usable, and its
// address goes into the second field unfiltered.
TEST(LocalAddress, DirectLocalAddresses) {
  const auto server = addr("192.0.2.80:443");
  const auto refused = std::unexpected(std::make_error_code(std::errc::network_unreachable));
  const struct {
    const char* what;
    std::optional<SocketAddress> server;
    std::optional<IpAddress> probe4, probe6;
    std::expected<IpAddress, std::error_code> toward;
    std::expected<client::DirectLocalAddresses, std::error_code> expected;
    std::string ran;
  } cases[] = {
      {"no server address: the fallback alone", std::nullopt, ip("192.0.2.7"), ip("2001:db8::7"), ip("10.0.0.2"),
       client::DirectLocalAddresses{std::nullopt, ip("2001:db8::99")}, ""},
      {"both probes", server, ip("192.0.2.7"), ip("2001:db8::7"), ip("10.0.0.2"),
       client::DirectLocalAddresses{ip("192.0.2.7"), ip("2001:db8::7")}, "46"},
      {"IPv6 probe only", server, std::nullopt, ip("2001:db8::7"), ip("10.0.0.2"),
       client::DirectLocalAddresses{std::nullopt, ip("2001:db8::7")}, "46"},
      {"neither: toward the server, even link-local", addr("[fe80::80]:443"), ip("127.0.0.1"), ip("fd00::1"),
       ip("fe80::2"), client::DirectLocalAddresses{std::nullopt, ip("fe80::2")}, "46s"},
      {"neither and no route", server, std::nullopt, std::nullopt, refused, refused, "46s"},
  };
  for (const auto& c : cases) {
    ScriptedProbes scripted{c.probe4, c.probe6, c.toward, {}};
    // The fallback 2001:db8::99 matches no probe's answer, so it shows up only where it was really
    // taken, in the row without a server address.
    EXPECT_EQ(direct_local_addresses(c.server, ip("2001:db8::99"), scripted.probes()), c.expected) << c.what;
    EXPECT_EQ(scripted.ran, c.ran) << c.what;
  }
}

// The real probes, aimed at this machine only.
TEST(LocalAddress, ProbesOnLoopback) {
  const ProbeTargets loopback{addr("127.0.0.1:53"), addr("[::1]:53")};
  EXPECT_EQ(probe_local_ipv4(loopback), std::nullopt) << "127/8 never counts";
  EXPECT_EQ(probe_local_ipv6(loopback), std::nullopt) << "::1 never counts";
  // The address that the IPv4 probe refused is returned here, so a server on this same machine
  // still gets a local address.
  EXPECT_EQ(discover_local_address(addr("127.0.0.1:9")), ip("127.0.0.1")) << "unfiltered";

  // The last argument picks the family, true for IPv4. An IPv4 literal asked for as IPv6 gives
  // nothing, not a mapped address.
  EXPECT_EQ(run(resolve_server("127.0.0.1", 3478, true)), addr("127.0.0.1:3478"));
  EXPECT_EQ(run(resolve_server("127.0.0.1", 3478, false)), std::nullopt) << "no address of that family";
  EXPECT_EQ(run(resolve_server("::1", 3478, false)), addr("[::1]:3478"));

  const std::vector<protocol::IceServer> servers = {
      {{"stun:[::1]:1", "turn:127.0.0.2?transport=udp", "stun:127.0.0.3:7", "stun:127.0.0.4"}, "u", "p"}};
  EXPECT_EQ(run(first_stun_server(servers, rtc::AddressFamily::V4)), addr("127.0.0.3:7"));
  EXPECT_EQ(run(first_stun_server(servers, rtc::AddressFamily::V6)), addr("[::1]:1"));
}

}  // namespace
}  // namespace tavimo::session
