#pragma once
// A sans-I/O ICE agent (RFC 8445, full implementation, controlling or controlled) with consent freshness
// (RFC 7675). Local candidates are given to it; it never gathers. Datagrams come in as (source,
// destination, bytes) with the instant; datagrams to send, events and the next timeout are polled.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/net/address.hpp"
#include "rtc/stun/message.hpp"

namespace tavimo::rtc::ice {

using core::Duration;
using core::Instant;

struct Credentials {
  std::string ufrag;
  std::string pwd;
  // 8 and 24 characters of the ice-char set from OpenSSL's random source.
  static Credentials random();
  bool operator==(const Credentials&) const = default;
};

enum class IceState : std::uint8_t {
  New,           // no check yet
  Checking,      // checks running, nothing selected
  Connected,     // a nominated pair carries the traffic
  Disconnected,  // consent checks on the selected pair go unanswered; may recover
  Failed,        // every pair failed, or consent expired: no longer alive
};
std::string_view to_string(IceState state);

struct Transmit {
  SocketAddress source;
  SocketAddress destination;
  std::vector<std::uint8_t> bytes;
};

struct IceStateChanged {
  IceState state;
};
struct SelectedPairChanged {
  SocketAddress source;       // local send address (the base, or the relayed address)
  SocketAddress destination;  // the remote candidate
};
using IceEvent = std::variant<IceStateChanged, SelectedPairChanged>;

struct IceTimings {
  Duration pacing = std::chrono::milliseconds(50);           // Ta between new checks
  Duration initial_rto = std::chrono::milliseconds(250);
  Duration max_rto = std::chrono::milliseconds(1600);
  int max_transmits = 7;
  Duration nomination_delay = std::chrono::milliseconds(300);  // wait for better pairs after the first success
  Duration consent_interval = std::chrono::seconds(5);  // each interval drawn from 0.8 to 1.2 times this
  Duration disconnected_after = std::chrono::seconds(10);  // without a consent answer
  Duration consent_timeout = std::chrono::seconds(30);     // RFC 7675: consent expires
  Duration failed_grace = std::chrono::seconds(10);        // all pairs failed and no new candidate since
};

struct IceAgentConfig {
  Credentials local = Credentials::random();
  bool controlling = false;
  std::optional<std::uint64_t> tie_breaker;  // random when not given
  IceTimings timings;
};

class IceAgent {
public:
  IceAgent(IceAgentConfig config, Instant now);

  const Credentials& local_credentials() const { return local_; }
  bool controlling() const { return controlling_; }
  void set_controlling(bool controlling);
  std::uint64_t tie_breaker() const { return tie_breaker_; }

  void set_remote_credentials(Credentials remote);
  const std::optional<Credentials>& remote_credentials() const { return remote_; }
  // A lite remote never checks; the full agent (this one) must then control and nominate.
  void set_remote_lite(bool lite);

  // Host, server-reflexive and relayed candidates of protocol udp; duplicates are ignored.
  std::expected<void, std::string> add_local_candidate(const Candidate& candidate);
  const std::vector<Candidate>& local_candidates() const { return locals_; }
  // Remote candidates of component 1 (rtcp-mux); others, duplicates and TCP are ignored or refused.
  std::expected<void, std::string> add_remote_candidate(const Candidate& candidate, Instant now);
  void end_of_remote_candidates() { remote_complete_ = true; }
  const std::vector<Candidate>& remote_candidates() const { return remotes_; }

  // Whether the datagram is an ICE STUN message for one of the local candidates.
  bool accepts(const SocketAddress& source, const SocketAddress& destination,
               std::span<const std::uint8_t> bytes) const;
  void handle_datagram(Instant now, const SocketAddress& source, const SocketAddress& destination,
                       std::span<const std::uint8_t> bytes);
  void handle_timeout(Instant now);

  std::optional<Transmit> poll_transmit();
  std::optional<IceEvent> poll_event();
  std::optional<Instant> poll_timeout() const;

  IceState state() const { return state_; }
  bool is_alive() const { return state_ != IceState::Failed; }
  // (source, destination) of every outgoing non-ICE datagram, once a pair is selected.
  std::optional<std::pair<SocketAddress, SocketAddress>> selected_route() const;

private:
  enum class PairState : std::uint8_t { Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    std::size_t local;
    std::size_t remote;
    std::uint64_t priority = 0;
    PairState state = PairState::Waiting;
    bool nominated = false;         // both sides agree on it
    bool remote_nominated = false;  // controlled: the remote sent USE-CANDIDATE
    bool nominating = false;        // controlling: a USE-CANDIDATE check is in flight
  };
  struct Transaction {
    stun::TransactionId id;
    std::size_t pair;
    std::vector<std::uint8_t> bytes;
    Instant next_send;
    Duration rto;
    int sends = 0;
    bool nominating = false;
    bool consent = false;
  };

  void pair_local(std::size_t local);
  void pair_remote(std::size_t remote);
  void add_pair(std::size_t local, std::size_t remote);
  std::uint64_t pair_priority(const Pair& p) const;
  void recompute_priorities();
  bool pairable(std::size_t local) const;

  void start_check(Instant now, std::size_t pair, bool nominating, bool consent);
  void send_transaction(Instant now, Transaction& t);
  void handle_request(Instant now, const SocketAddress& source, const SocketAddress& destination,
                      std::span<const std::uint8_t> raw, const stun::Message& m);
  void handle_response(Instant now, const SocketAddress& source, const SocketAddress& destination,
                       std::span<const std::uint8_t> raw, const stun::Message& m);
  void respond_error(const SocketAddress& from, const SocketAddress& to, const stun::Message& request,
                     std::uint16_t code, std::string_view reason);
  void pair_succeeded(Instant now, std::size_t pair, bool nominating);
  void update_selected(Instant now);
  void set_state(IceState state);
  void drive(Instant now);
  std::optional<std::size_t> find_local(const SocketAddress& send_address) const;
  std::optional<std::size_t> find_remote(const SocketAddress& address) const;
  std::optional<std::size_t> find_pair(std::size_t local, std::size_t remote) const;

  Credentials local_;
  std::optional<Credentials> remote_;
  bool controlling_;
  bool remote_lite_ = false;
  std::uint64_t tie_breaker_;
  IceTimings timings_;

  std::vector<Candidate> locals_;
  std::vector<Candidate> remotes_;
  std::vector<Pair> pairs_;
  std::deque<std::size_t> triggered_;
  std::vector<Transaction> transactions_;
  bool remote_complete_ = false;
  Instant last_remote_added_;

  Instant next_check_at_;
  std::optional<Instant> first_success_;
  std::optional<std::size_t> selected_;
  Instant last_consent_;
  Instant next_consent_at_;
  Instant now_;  // the latest instant given
  IceState state_ = IceState::New;

  std::deque<Transmit> transmits_;
  std::deque<IceEvent> events_;
};

}  // namespace tavimo::rtc::ice
