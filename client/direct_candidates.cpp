/*
 * Runs the STUN exchanges and then the TURN allocation of a direct peer, one after another,
 * through the port. Each step hands an accepted candidate to the port and appends its status text
 * to one shared vector, which the caller gets at the end. A failed step ends only itself, so the
 * next one still runs. The coroutines hold the port and the server list by reference across
 * suspensions, so both must outlive the gathering.
 */
#include "client/direct_candidates.hpp"

// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tavimo::client {
namespace {

namespace asio = boost::asio;

// The index only selects the address family to resolve for; the socket that sends is then picked
// by socket_for from the server's family. When no target resolves, it ends without a line.
asio::awaitable<void> stun_for_socket(DirectCandidatePort& port, std::span<const HostPort> targets,
                                      std::size_t index, std::vector<std::string>& lines) {
  const auto local_addrs = port.local_addrs();
  std::optional<SocketAddress> server;
  for (const auto& target : targets) {
    server = co_await port.resolve(target, local_addrs[index].ip.is_v4());
    // The first target that resolves is the only one tried: if its binding fails, later targets
    // are not asked.
    if (server) break;
  }
  if (!server) co_return;
  auto socket = socket_for(*server, local_addrs);
  if (!socket) {
    lines.push_back(stun_failed_line(*server, not_the_ip_family_text("stun", *server)));
    co_return;
  }
  auto mapped = co_await port.binding(*socket, *server);
  if (!mapped) {
    lines.push_back(stun_failed_line(*server, rtc_error_text(mapped.error().to_string())));
    co_return;
  }
  // There are three outcomes: an error becomes a line, a candidate is added, and an empty optional
  // means there is nothing to add and nothing to report.
  auto candidate = server_reflexive_candidate(*mapped, local_addrs[*socket]);
  if (!candidate) {
    lines.push_back(stun_failed_line(*server, rtc_error_text(candidate.error())));
  } else if (*candidate) {
    if (auto added = port.add_local_candidate(**candidate); !added)
      lines.push_back(stun_failed_line(*server, rtc_error_text(added.error())));
  }
}

asio::awaitable<void> turn_relay(DirectCandidatePort& port, std::span<const protocol::IceServer> ice_servers,
                                 std::vector<std::string>& lines) {
  std::optional<SocketAddress> server;
  std::optional<TurnTarget> chosen;
  for (auto& target : turn_url_targets(ice_servers)) {
    // Relays are only used over IPv4.
    server = co_await port.resolve(target.where, true);
    if (server) {
      // Keeps the credentials that belong to the resolved server, since the address alone does not
      // carry them.
      chosen = std::move(target);
      break;
    }
  }
  if (!server) co_return;
  const auto local_addrs = port.local_addrs();
  auto socket = socket_for(*server, local_addrs);
  if (!socket) {
    lines.push_back(turn_failed_line(*server, not_the_ip_family_text("turn", *server)));
    co_return;
  }
  TurnAllocation allocation(TurnClient(chosen->username, chosen->credential, *server));
  auto relayed = co_await port.allocate(*socket, allocation);
  if (!relayed) {
    lines.push_back(turn_failed_line(*server, relayed.error().peer_error_text()));
    co_return;
  }
  auto candidate = rtc::ice::Candidate::relayed(*relayed, local_addrs[*socket], "udp");
  if (!candidate) {
    lines.push_back(turn_failed_line(*server, rtc_error_text(candidate.error())));
    co_return;
  }
  if (auto added = port.add_local_candidate(*candidate); !added) {
    lines.push_back(turn_failed_line(*server, rtc_error_text(added.error())));
    co_return;
  }
  // The client is handed over only once the stack has accepted the relayed candidate; on the
  // earlier returns the port is never given it.
  port.keep_turn_client(std::move(allocation).take_client());
  lines.push_back(relay_candidate_line(*relayed, *server));
}

}  // namespace

asio::awaitable<std::vector<std::string>> gather_direct_candidates(DirectCandidatePort& port,
                                                                   std::span<const protocol::IceServer> ice_servers,
                                                                   DirectRelayMode mode, bool no_relay_switch) {
  std::vector<std::string> lines;
  if (mode == DirectRelayMode::RelayOnly) {
    if (no_relay_switch) lines.push_back(relay_only_notice_line());
  } else {
    const auto targets = stun_url_targets(ice_servers);
    // The count is taken once while each call fetches the addresses again, so the list must not
    // shrink during the loop.
    const std::size_t sockets = port.local_addrs().size();
    for (std::size_t i = 0; i < sockets; ++i) co_await stun_for_socket(port, targets, i, lines);
    if (mode == DirectRelayMode::NoRelay) {
      lines.push_back(no_relay_line());
      co_return lines;
    }
  }
  co_await turn_relay(port, ice_servers, lines);
  co_return lines;
}

}  // namespace tavimo::client
