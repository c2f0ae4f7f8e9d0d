/*
 * Sans-I/O ICE agent: it pairs local with remote UDP candidates, tests the pairs with STUN binding
 * requests, settles on one and then keeps checking that the peer still consents to receive.
 * Candidates and incoming datagrams change the tables, drive acts on whatever is due, and the
 * results wait in transmits_ and events_ for the poll methods. Pairs refer to candidates by index,
 * and transactions refer to pairs by index, so locals_, remotes_ and pairs_ only grow, and entries
 * are replaced in place. Checks need the remote credentials, and poll_timeout tells the caller
 * when handle_timeout should run next. Failed is final.
 */
#include "rtc/ice/agent.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

namespace tavimo::rtc::ice {
namespace {

// Both limits bound the work a peer can cause. Two local candidates against 50 remote ones of the
// same address family already fill the 100 pairs; further pairs are left out without an error.
constexpr std::size_t kMaxPairs = 100;
constexpr std::size_t kMaxRemoteCandidates = 50;

std::string random_ice_chars(std::size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> raw(n);
  // A failed random source ends the process, since continuing would give predictable credentials.
  if (RAND_bytes(raw.data(), static_cast<int>(n)) != 1) std::abort();
  std::string out;
  // The alphabet has 64 characters, so the low six bits of a byte choose one. As 256 is a multiple
  // of 64, every character is equally likely.
  for (auto b : raw) out += kChars[b & 63];
  return out;
}

// RFC 7675 5.1: consent checks go out at random intervals of 0.8 to 1.2 times the base interval.
Duration consent_jitter(Duration interval) {
  std::uint16_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) std::abort();
  // For an interval of 5 s the span is 2 s and the result runs from 4 s (r = 0) to 6 s (r =
  // 65535). The span is multiplied by r before the division, as r / 65535 in integers would be 0
  // for nearly every r.
  auto span = interval * 2 / 5;
  return interval * 4 / 5 + span * r / 65535;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
  return v;
}

}  // namespace

// At six random bits a character this gives a 48-bit user name fragment and a 144-bit password,
// above the ICE minimums of 24 and 128 bits.
Credentials Credentials::random() { return {random_ice_chars(8), random_ice_chars(24)}; }

std::string_view to_string(IceState state) {
  switch (state) {
    case IceState::New: return "new";
    case IceState::Checking: return "checking";
    case IceState::Connected: return "connected";
    case IceState::Disconnected: return "disconnected";
    case IceState::Failed: return "failed";
  }
  return "failed";
}

// All clocks start at the creation time, so the first check may go out as soon as there is a pair
// and credentials, and the grace period before failure counts from here until a remote candidate
// restarts it. A fixed tie-breaker can be passed in; otherwise it is random.
IceAgent::IceAgent(IceAgentConfig config, Instant now)
    : local_(std::move(config.local)),
      controlling_(config.controlling),
      tie_breaker_(config.tie_breaker ? *config.tie_breaker : random_u64()),
      timings_(config.timings),
      last_remote_added_(now),
      next_check_at_(now),
      last_consent_(now),
      next_consent_at_(now),
      now_(now) {}

void IceAgent::set_controlling(bool controlling) {
  if (controlling_ == controlling) return;
  controlling_ = controlling;
  // Pair priority depends on which side controls, so stored values must follow a role change or
  // the two agents would rank the pairs differently.
  recompute_priorities();
}

void IceAgent::set_remote_credentials(Credentials remote) { remote_ = std::move(remote); }

void IceAgent::set_remote_lite(bool lite) {
  remote_lite_ = lite;
  // A lite peer sends no checks of its own and cannot nominate, so this side has to control.
  // Passing false leaves the role as it is.
  if (lite) set_controlling(true);
}

std::expected<void, std::string> IceAgent::add_local_candidate(const Candidate& candidate) {
  if (candidate.protocol != "udp") return std::unexpected(std::string("only udp candidates are supported"));
  if (candidate.kind == CandidateKind::PeerReflexive)
    return std::unexpected(std::string("peer-reflexive candidates are learnt, not added"));
  // The base is required because pairable dereferences it for server-reflexive candidates.
  if (candidate.kind != CandidateKind::Host && !candidate.related)
    return std::unexpected(std::string("server-reflexive and relayed candidates need a base"));
  // Adding the same candidate again succeeds and changes nothing, so callers may repeat their
  // lists.
  for (const auto& c : locals_)
    if (c.kind == candidate.kind && c.address == candidate.address) return {};
  locals_.push_back(candidate);
  pair_local(locals_.size() - 1);
  return {};
}

std::expected<void, std::string> IceAgent::add_remote_candidate(const Candidate& candidate, Instant now) {
  if (candidate.protocol != "udp") return std::unexpected(std::string("only udp candidates are supported"));
  // Only component 1 is used, with RTP and RTCP sharing it. Candidates for a separate RTCP
  // component are skipped as a success, since a peer may well list both.
  if (candidate.component != 1) return {};
  if (auto existing = find_remote(candidate.address)) {
    // A signalled candidate replaces a peer-reflexive one learnt from a check.
    if (remotes_[*existing].kind == CandidateKind::PeerReflexive && candidate.kind != CandidateKind::PeerReflexive) {
      // Replacing in place keeps the index, so existing pairs and their check results survive;
      // only the priority may differ, hence the recomputation.
      remotes_[*existing] = candidate;
      recompute_priorities();
    }
    return {};
  }
  if (remotes_.size() >= kMaxRemoteCandidates) return std::unexpected(std::string("too many remote candidates"));
  remotes_.push_back(candidate);
  // Each new remote candidate restarts the grace period, so the agent does not give up while
  // candidates are still trickling in.
  last_remote_added_ = now;
  pair_remote(remotes_.size() - 1);
  return {};
}

// The answer can change when a host candidate is added later, so it is worked out on every use
// instead of being stored.
bool IceAgent::pairable(std::size_t local) const {
  const auto& c = locals_[local];
  if (c.kind != CandidateKind::ServerReflexive) return true;
  // A server-reflexive candidate sends from its base; the host candidate of that base already covers it.
  for (const auto& other : locals_)
    if (other.kind == CandidateKind::Host && other.address == *c.related) return false;
  return true;
}

void IceAgent::pair_local(std::size_t local) {
  if (!pairable(local)) return;
  for (std::size_t r = 0; r < remotes_.size(); ++r) add_pair(local, r);
}

void IceAgent::pair_remote(std::size_t remote) {
  for (std::size_t l = 0; l < locals_.size(); ++l)
    if (pairable(l)) add_pair(l, remote);
}

void IceAgent::add_pair(std::size_t local, std::size_t remote) {
  // An IPv4 address cannot reach an IPv6 one, so such pairs are never formed. The lookup on the
  // next line keeps a pair from being listed twice.
  if (locals_[local].address.family() != remotes_[remote].address.family()) return;
  if (pairs_.size() >= kMaxPairs || find_pair(local, remote)) return;
  Pair p{local, remote};
  p.priority = pair_priority(p);
  pairs_.push_back(p);
}

// The smaller priority goes into the high 32 bits and the larger one, doubled, below it; the last
// bit tells the two orders apart. With a controlling side of 3 and a controlled side of 5, both
// agents get (3 << 32) + 10, because g is the controlling side's value on either end. The 64-bit
// variables matter, as the shift would overflow 32 bits.
std::uint64_t IceAgent::pair_priority(const Pair& p) const {
  std::uint64_t l = locals_[p.local].priority;
  std::uint64_t r = remotes_[p.remote].priority;
  std::uint64_t g = controlling_ ? l : r;
  std::uint64_t d = controlling_ ? r : l;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

void IceAgent::recompute_priorities() {
  for (auto& p : pairs_) p.priority = pair_priority(p);
}

// Matches the address a candidate sends from, because that is where its datagrams arrive.
// Candidates that may not be paired are skipped, so the result belongs to an entry that can have
// pairs.
std::optional<std::size_t> IceAgent::find_local(const SocketAddress& send_address) const {
  for (std::size_t i = 0; i < locals_.size(); ++i)
    if (locals_[i].send_address() == send_address && pairable(i)) return i;
  return std::nullopt;
}

std::optional<std::size_t> IceAgent::find_remote(const SocketAddress& address) const {
  for (std::size_t i = 0; i < remotes_.size(); ++i)
    if (remotes_[i].address == address) return i;
  return std::nullopt;
}

std::optional<std::size_t> IceAgent::find_pair(std::size_t local, std::size_t remote) const {
  for (std::size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].local == local && pairs_[i].remote == remote) return i;
  return std::nullopt;
}

// Claims only binding messages for one of our own addresses. The type is read in network byte
// order: bytes 01 01 give 0x0101, a binding success response, which counts just as a request does.
bool IceAgent::accepts(const SocketAddress& source, const SocketAddress& destination,
                       std::span<const std::uint8_t> bytes) const {
  (void)source;
  if (!stun::is_stun(bytes)) return false;
  std::uint16_t type = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
  if (stun::method_of(type) != stun::method::kBinding) return false;
  return find_local(destination.canonical()).has_value();
}

void IceAgent::handle_datagram(Instant now, const SocketAddress& source_in, const SocketAddress& destination_in,
                               std::span<const std::uint8_t> bytes) {
  // Both addresses are made canonical once here, so the code below can compare them directly with
  // those of the candidates.
  auto source = source_in.canonical();
  auto destination = destination_in.canonical();
  auto m = stun::parse(bytes);
  if (!m || m->method() != stun::method::kBinding) return;
  switch (m->cls()) {
    case stun::Class::Request: handle_request(now, source, destination, bytes, *m); break;
    case stun::Class::Success:
    case stun::Class::Error: handle_response(now, source, destination, bytes, *m); break;
    case stun::Class::Indication: break;  // keepalives need no answer
  }
  // Running drive straight away lets a check triggered by this datagram leave now, if pacing
  // allows, instead of at the next timeout.
  drive(now);
}

void IceAgent::respond_error(const SocketAddress& from, const SocketAddress& to, const stun::Message& request,
                             std::uint16_t code, std::string_view reason) {
  // Responses are signed with the local password, the same key the peer used to sign its request.
  auto bytes = stun::MessageBuilder(stun::message_type(stun::method::kBinding, stun::Class::Error), request.transaction_id)
                   .add_error_code(code, reason)
                   .finish(local_.pwd);
  transmits_.push_back(Transmit{from, to, std::move(bytes)});
}

// Answers a check from the peer and, where useful, starts one in the opposite direction. A request
// for an unknown address, with the wrong user name or with a bad integrity value is dropped
// without an answer.
void IceAgent::handle_request(Instant now, const SocketAddress& source, const SocketAddress& destination,
                              std::span<const std::uint8_t> raw, const stun::Message& m) {
  auto local = find_local(destination);
  if (!local) return;
  auto username = m.text(stun::attr::kUsername);
  if (!username) return;
  auto colon = username->find(':');
  // The user name reads "receiver:sender", so the part before the colon must be our own fragment;
  // start_check builds it the other way round for the peer.
  if (colon == std::string_view::npos || username->substr(0, colon) != local_.ufrag) return;
  if (!stun::verify_integrity(raw, m, local_.pwd)) return;
  auto priority = m.u32(stun::attr::kPriority);
  if (!priority) {
    respond_error(destination, source, m, 400, "Bad Request");
    return;
  }

  // Role conflict (RFC 8445 7.3.1.1).
  if (auto theirs = m.u64(stun::attr::kIceControlling); theirs && controlling_) {
    // Both sides claim control and the higher tie-breaker keeps it. With ours 9 and theirs 5 the
    // peer is told to switch; with ours 5 and theirs 9 this side gives way and goes on to answer
    // the request normally.
    if (tie_breaker_ >= *theirs) {
      respond_error(destination, source, m, 487, "Role Conflict");
      return;
    }
    set_controlling(false);
  } else if (auto theirs_c = m.u64(stun::attr::kIceControlled); theirs_c && !controlling_) {
    // Here both sides are controlled, and the higher tie-breaker takes control: with 9 against 5
    // this side switches, otherwise the peer gets the 487 and has to.
    if (tie_breaker_ >= *theirs_c) {
      set_controlling(true);
    } else {
      respond_error(destination, source, m, 487, "Role Conflict");
      return;
    }
  }

  auto ok = stun::MessageBuilder(stun::message_type(stun::method::kBinding, stun::Class::Success), m.transaction_id)
                .add_address(stun::attr::kXorMappedAddress, source)
                .finish(local_.pwd);
  // The answer goes out before the remote candidate is looked up, so the peer's check can succeed
  // even if the tables here are full.
  transmits_.push_back(Transmit{destination, source, std::move(ok)});

  auto remote = find_remote(source);
  if (!remote) {
    if (remotes_.size() >= kMaxRemoteCandidates) return;
    // The check came from an address that was never signalled, so it is learnt as a peer-reflexive
    // candidate with the priority stated in the request. The foundation takes the current list
    // size, which is unique because the list never shrinks.
    Candidate prflx;
    prflx.kind = CandidateKind::PeerReflexive;
    prflx.address = source;
    prflx.priority = *priority;
    prflx.foundation = "prflx" + std::to_string(remotes_.size());
    remotes_.push_back(prflx);
    last_remote_added_ = now;
    pair_remote(remotes_.size() - 1);
    remote = remotes_.size() - 1;
  }
  auto pair = find_pair(*local, *remote);
  if (!pair) return;
  auto& p = pairs_[*pair];
  bool use_candidate = m.find(stun::attr::kUseCandidate) != nullptr;
  // The nomination may arrive before our own check of this pair has succeeded. It is remembered
  // here, and pair_succeeded acts on it later; the branch below covers a pair that has already
  // succeeded.
  if (use_candidate && !controlling_) p.remote_nominated = true;
  if (p.state == PairState::Succeeded) {
    if (p.remote_nominated && !controlling_ && !p.nominated) {
      p.nominated = true;
      update_selected(now);
    }
    return;
  }
  // A check already under way is left to finish. Otherwise the pair goes back to Waiting, even
  // from Failed, since a request that got through shows that the path may work now. The search
  // keeps a pair from being queued twice.
  if (p.state != PairState::InProgress && std::find(triggered_.begin(), triggered_.end(), *pair) == triggered_.end()) {
    p.state = PairState::Waiting;
    triggered_.push_back(*pair);
  }
}

void IceAgent::handle_response(Instant now, const SocketAddress& source, const SocketAddress& destination,
                               std::span<const std::uint8_t> raw, const stun::Message& m) {
  auto it = std::find_if(transactions_.begin(), transactions_.end(),
                         [&](const Transaction& t) { return t.id == m.transaction_id; });
  // Only answers to a request still outstanding count, so a repeated or late response finds no
  // transaction and is ignored.
  if (it == transactions_.end() || !remote_) return;
  if (!stun::verify_integrity(raw, m, remote_->pwd)) return;
  // The transaction is moved out before it is erased, because its pair index and flags are still
  // needed below.
  Transaction t = std::move(*it);
  transactions_.erase(it);
  auto& p = pairs_[t.pair];
  const auto& local = locals_[p.local];
  const auto& remote = remotes_[p.remote];

  if (m.cls() == stun::Class::Error) {
    if (m.error_code() == 487 && !t.consent) {
      // The other side holds the same role: take the other one and check again.
      set_controlling(!controlling_);
      p.state = PairState::Waiting;
      // A pair marked as nominating counts as a nomination under way in drive; left set, it would
      // block any new one after the role change.
      p.nominating = false;
      triggered_.push_back(t.pair);
      return;
    }
    if (!t.consent) p.state = PairState::Failed;
    return;
  }
  // Answers must come back on the reverse of the path of the request.
  if (source != remote.address || destination != local.send_address()) {
    if (!t.consent) p.state = PairState::Failed;
    return;
  }
  if (t.consent) {
    // Consent answers refresh the clock without touching the pair's state. A consent check that
    // fails or times out changes nothing by itself; only the age of last_consent_ decides.
    last_consent_ = now;
    if (state_ == IceState::Disconnected) set_state(IceState::Connected);
    return;
  }
  // A mapped address other than the local candidate's is a peer-reflexive local candidate; it shares the
  // base, so the pair keeps sending from the same place and needs no separate entry.
  pair_succeeded(now, t.pair, t.nominating);
}

void IceAgent::pair_succeeded(Instant now, std::size_t index, bool nominating) {
  auto& p = pairs_[index];
  p.state = PairState::Succeeded;
  // Set by the first success alone, as the nomination delay is measured from it.
  if (!first_success_) first_success_ = now;
  // A pair is nominated when our own check carried the nomination, or when the controlling peer
  // had already asked for it.
  if (nominating || (!controlling_ && p.remote_nominated)) p.nominated = true;
  p.nominating = false;
  update_selected(now);
}

// Selects the nominated, succeeded pair with the highest priority. If pairs of priority 10 and
// then 20 are nominated, the selection moves to the second; a later one of priority 5 changes
// nothing and raises no event.
void IceAgent::update_selected(Instant now) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i].nominated && pairs_[i].state == PairState::Succeeded &&
        (!best || pairs_[i].priority > pairs_[*best].priority))
      best = i;
  if (!best || best == selected_) return;
  selected_ = best;
  // A completed check counts as fresh consent, so both consent clocks restart for the new pair.
  last_consent_ = now;
  next_consent_at_ = now + timings_.consent_interval;
  const auto& p = pairs_[*best];
  // The pair event is queued ahead of the state change, so the receiver already knows the route
  // when it learns of the connection.
  events_.push_back(SelectedPairChanged{locals_[p.local].send_address(), remotes_[p.remote].address});
  if (state_ != IceState::Failed) set_state(IceState::Connected);
}

void IceAgent::set_state(IceState state) {
  // Failed cannot be left again, and setting the same state twice raises no second event.
  if (state_ == state || state_ == IceState::Failed) return;
  state_ = state;
  events_.push_back(IceStateChanged{state});
}

// Sends one binding request on a pair and records its transaction. Callers must make sure the
// remote credentials are set, since they are dereferenced here.
void IceAgent::start_check(Instant now, std::size_t index, bool nominating, bool consent) {
  auto& p = pairs_[index];
  const auto& local = locals_[p.local];
  Transaction t;
  t.id = stun::new_transaction_id();
  t.pair = index;
  t.nominating = nominating;
  t.consent = consent;
  t.rto = timings_.initial_rto;
  stun::MessageBuilder b(stun::message_type(stun::method::kBinding, stun::Class::Request), t.id);
  b.add_text(stun::attr::kUsername, remote_->ufrag + ":" + local_.ufrag);
  // States the priority this address would have if the peer learnt it from the check. The local
  // preference is taken from bits 8 to 23 of the candidate's priority: 0x7EFFFFFF shifted right by
  // 8 is 0x7EFFFF, and the cast keeps 0xFFFF.
  b.add_u32(stun::attr::kPriority, candidate_priority(CandidateKind::PeerReflexive,
                                                      static_cast<std::uint16_t>(local.priority >> 8), 1));
  b.add_u64(controlling_ ? stun::attr::kIceControlling : stun::attr::kIceControlled, tie_breaker_);
  if (nominating) b.add_flag(stun::attr::kUseCandidate);
  t.bytes = b.finish(remote_->pwd);
  // A consent check leaves the pair as Succeeded; marking it InProgress would take the working
  // pair out of update_selected.
  if (!consent) {
    p.state = PairState::InProgress;
    p.nominating = nominating;
  }
  send_transaction(now, t);
  transactions_.push_back(std::move(t));
  if (state_ == IceState::New) set_state(IceState::Checking);
}

void IceAgent::send_transaction(Instant now, Transaction& t) {
  const auto& p = pairs_[t.pair];
  transmits_.push_back(Transmit{locals_[p.local].send_address(), remotes_[p.remote].address, t.bytes});
  ++t.sends;
  // The wait doubles with every send up to max_rto. With an initial 500 ms and a limit of 2 s the
  // waits are 500 ms, 1 s, 2 s and 2 s. The stored bytes are sent again unchanged, so an answer to
  // any of the copies matches.
  t.next_send = now + t.rto;
  t.rto = std::min(t.rto * 2, timings_.max_rto);
}

void IceAgent::handle_timeout(Instant now) { drive(now); }

// Does whatever is due at this instant: resends, at most one paced new check, nomination, consent
// and finally the failure test. Calling it early or repeatedly is harmless, because each step
// tests its own deadline or state.
void IceAgent::drive(Instant now) {
  if (now > now_) now_ = now;
  if (state_ == IceState::Failed) {
    transactions_.clear();
    return;
  }
  // Retransmissions and transaction timeouts.
  for (std::size_t i = 0; i < transactions_.size();) {
    auto& t = transactions_[i];
    if (t.next_send > now) {
      ++i;
      continue;
    }
    // The limit is tested only when the next send falls due, so the last request still gets its
    // full wait before the pair fails. Erasing shifts the rest down, which is why the index stays
    // put in that case.
    if (t.sends >= timings_.max_transmits) {
      if (!t.consent) {
        pairs_[t.pair].state = PairState::Failed;
        pairs_[t.pair].nominating = false;
      }
      transactions_.erase(transactions_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    send_transaction(now, t);
    ++i;
  }

  if (remote_ && now >= next_check_at_) {
    std::optional<std::size_t> next;
    // Triggered checks go ahead of ordinary ones, since the peer has just shown interest in those
    // pairs. Queue entries whose pair is no longer Waiting are stale and dropped.
    while (!triggered_.empty() && !next) {
      auto i = triggered_.front();
      triggered_.pop_front();
      if (pairs_[i].state == PairState::Waiting) next = i;
    }
    if (!next) {
      for (std::size_t i = 0; i < pairs_.size(); ++i)
        if (pairs_[i].state == PairState::Waiting && (!next || pairs_[i].priority > pairs_[*next].priority)) next = i;
    }
    if (next) {
      start_check(now, *next, false, false);
      // The pacing clock moves only when a check was sent, so after a quiet spell the next waiting
      // pair is checked without delay.
      next_check_at_ = now + timings_.pacing;
    }
  }

  // Regular nomination: the controlling side picks the best valid pair once the better ones are done or
  // the nomination delay has passed.
  if (controlling_ && remote_ && first_success_) {
    // Pairs still being nominated count too, so a second nomination does not start while one is
    // awaiting its answer.
    bool any_nominated = std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.nominated || p.nominating; });
    if (!any_nominated) {
      std::optional<std::size_t> best;
      for (std::size_t i = 0; i < pairs_.size(); ++i)
        if (pairs_[i].state == PairState::Succeeded && (!best || pairs_[i].priority > pairs_[*best].priority)) best = i;
      // If the best success has priority 10 while a pair of 20 is still in progress, nomination
      // waits for that pair or for the delay to end. An unfinished pair of priority 5 holds
      // nothing up.
      bool better_pending = false;
      if (best)
        for (const auto& p : pairs_)
          if ((p.state == PairState::Waiting || p.state == PairState::InProgress) && p.priority > pairs_[*best].priority)
            better_pending = true;
      if (best && (!better_pending || now >= *first_success_ + timings_.nomination_delay))
        start_check(now, *best, true, false);
    }
  }

  // Consent freshness on the selected pair.
  if (selected_) {
    // The longest limit is tested first: without consent for that long, sending must stop, so the
    // selection is dropped and the agent fails for good. The shorter limit below only reports
    // Disconnected, which a later consent answer undoes.
    if (now - last_consent_ >= timings_.consent_timeout) {
      selected_.reset();
      set_state(IceState::Failed);
      transactions_.clear();
      return;
    }
    if (now - last_consent_ >= timings_.disconnected_after) set_state(IceState::Disconnected);
    if (now >= next_consent_at_) {
      start_check(now, *selected_, false, true);
      next_consent_at_ = now + consent_jitter(timings_.consent_interval);
    }
    return;
  }

  // Failure before anything was selected: every pair failed and no candidate came for a while.
  if (!pairs_.empty() && transactions_.empty() &&
      std::all_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.state == PairState::Failed; }) &&
      (remote_complete_ || now - last_remote_added_ >= timings_.failed_grace)) {
    set_state(IceState::Failed);
  }
}

std::optional<Transmit> IceAgent::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  auto t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<IceEvent> IceAgent::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// Gives the next instant at which drive has something to do, or nothing once the agent has failed.
// Every deadline that drive tests needs its counterpart here, or the caller would sleep through
// it.
std::optional<Instant> IceAgent::poll_timeout() const {
  if (state_ == IceState::Failed) return std::nullopt;
  std::optional<Instant> at;
  // Deadlines at or before the last instant seen have been acted on; offering them again would spin.
  auto consider = [&at, this](Instant t) {
    if (t <= now_) return;
    if (!at || t < *at) at = t;
  };
  for (const auto& t : transactions_) consider(t.next_send);
  bool waiting = !triggered_.empty() ||
                 std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.state == PairState::Waiting; });
  if (remote_ && waiting) {
    // Due now at the latest: drive starts a check whenever one is waiting.
    Instant t = std::max(next_check_at_, now_);
    if (!at || t < *at) at = t;
  }
  if (controlling_ && first_success_ && !selected_ &&
      std::none_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.nominated || p.nominating; }))
    consider(*first_success_ + timings_.nomination_delay);
  if (selected_) {
    consider(next_consent_at_);
    if (state_ != IceState::Disconnected) consider(last_consent_ + timings_.disconnected_after);
    consider(last_consent_ + timings_.consent_timeout);
  } else if (!pairs_.empty() && !remote_complete_) {
    // Wakes drive for the failure test. Once the remote side has said it has no more candidates,
    // that test no longer depends on the grace period.
    consider(last_remote_added_ + timings_.failed_grace);
  }
  return at;
}

std::optional<std::pair<SocketAddress, SocketAddress>> IceAgent::selected_route() const {
  // Without a selection there is no route, which is also the case after consent has run out.
  if (!selected_) return std::nullopt;
  const auto& p = pairs_[*selected_];
  return std::make_pair(locals_[p.local].send_address(), remotes_[p.remote].address);
}

}  // namespace tavimo::rtc::ice
