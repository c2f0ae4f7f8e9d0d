/*
 * Runs one peer connection around the WebRTC stack: SDP and candidates go in, datagrams go in and
 * out, and send failures are counted. Received datagrams pass through the TURN client first when
 * they come from its server, then reach the stack through receive. Going out, poll_output gathers
 * steps from next_drive_step into scratch_->unsent, and send_unsent writes them in batches, with
 * send_datagram as the waiting path for a full buffer. PeerState is shared by both directions and
 * holds the pacer, relay, channels and media ids. An answer can be accepted only after
 * create_offer has left a pending offer.
 */
#include "client/peer/peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "client/peer/address.hpp"
#include "client/peer/texts.hpp"
#include "core/log.hpp"

namespace tavimo::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Video send streams keep this much history for retransmission once the answer is in.
const rtc::RetransmissionSettings kVideoRetransmission{4096, 3s, 0.3};
constexpr Duration kSendErrorLogInterval = 1s;

// A system error is rebuilt under std::system_category, the same category send_unsent gives its
// errno values, so the std::errc checks treat both send paths alike.
std::error_code to_std(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return {ec.value(), std::system_category()};
  return ec;
}

// Returns a view into the same text, so the caller's buffer must outlive it. Text made only of
// blanks gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Whether `socket` is an IPv6 one, read once when a socket is taken (not per datagram).
bool v6_socket(const UdpSocketHandle& socket) {
  // A missing socket, like a failed endpoint query below, counts as not IPv6, and destinations are
  // then left unmapped.
  if (!socket) return false;
  boost::system::error_code ec;
  auto local = socket->local_endpoint(ec);
  return !ec && local.address().is_v6();
}

// The endpoint to send to from a socket: an IPv6 socket reaches IPv4 destinations by their mapped form.
asio::ip::udp::endpoint send_endpoint(bool from_v6, const rtc::SocketAddress& destination) {
  auto endpoint = to_endpoint(destination);
  // An AF_INET6 socket does not take an IPv4 sockaddr, so the address is wrapped in the ::ffff:
  // form and the port is kept. IPv6 destinations and IPv4 sockets use the endpoint unchanged.
  if (from_v6 && endpoint.address().is_v4())
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, endpoint.address().to_v4()), endpoint.port()};
  return endpoint;
}

// The send streams of a media line: one per simulcast rid, or the single one without.
std::vector<rtc::StreamTx> send_streams(rtc::Rtc& stack, const rtc::Mid& mid) {
  std::vector<rtc::StreamTx> out;
  const auto* line = stack.negotiation().media(mid);
  // With rids on the line, those that have no stream yet are skipped, and the stream without a rid
  // is not tried. An unknown line falls through to that lookup.
  if (line && !line->send_rids.empty()) {
    for (const auto& rid : line->send_rids)
      if (auto s = stack.stream_tx(mid, rid)) out.push_back(*s);
  } else if (auto s = stack.stream_tx(mid)) {
    out.push_back(*s);
  }
  return out;
}

}  // namespace

// Errors that cost a datagram but not the connection: send_datagram counts them and reports
// success, while any other error goes back to its caller. Adding a code here therefore turns a
// reported failure into a logged drop.
bool is_transient_send_error(const std::error_code& ec) {
  return is_send_buffer_full(ec) || ec == std::errc::network_unreachable || ec == std::errc::host_unreachable ||
         ec == std::errc::connection_refused || ec == std::errc::permission_denied ||
         ec == std::errc::operation_not_permitted;
}

std::vector<rtc::SocketAddress> relay_candidate_addrs(std::string_view sdp) {
  std::vector<rtc::SocketAddress> out;
  while (!sdp.empty()) {
    auto nl = sdp.find('\n');
    // Without a newline, nl is npos: substr then takes the rest of the text and the next statement
    // empties sdp, so a last line without an ending is still read and the loop ends.
    auto line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view{} : sdp.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.starts_with("a=candidate:")) continue;
    // Dropping two characters removes "a=", so the parser gets text that begins with "candidate:".
    // Lines it cannot parse are passed over and do not fail the whole SDP.
    auto candidate = rtc::ice::Candidate::parse(line.substr(2));
    if (candidate && candidate->kind == rtc::ice::CandidateKind::Relayed) out.push_back(candidate->address.canonical());
  }
  return out;
}

// Working memory for send_unsent. The arrays have kSendBatch slots and are indexed by position in
// unsent, so unsent must not grow past that: poll_output flushes on reaching kSendBatch, and a
// failed flush removes at least one entry before more are added.
struct Peer::SendScratch {
  // Outlives a poll: after a failed flush, the datagrams behind the failed one stay here in their
  // order.
  std::vector<SendStep> unsent;
  std::array<asio::ip::udp::endpoint, kSendBatch> endpoints;
  std::array<iovec, kSendBatch> vectors{};
  // These headers hold pointers into endpoints, vectors and controls, so those entries must stay
  // put until sendmmsg returns.
  std::array<mmsghdr, kSendBatch> messages{};
  // A message of several datagrams to one destination goes as one GSO send (UDP_SEGMENT).
  std::array<std::size_t, kSendBatch + 1> message_first{};
  // One control buffer per message, because a single sendmmsg call reads the headers of several
  // messages. CMSG_SPACE counts the header and padding around the 16-bit segment size.
  std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, kSendBatch> controls{};
};

// socket_v6_ is read from the member socket_, since the parameter is already moved from. This
// depends on socket_ being declared before socket_v6_ in the class.
Peer::Peer(rtc::Rtc stack, UdpSocketHandle socket, rtc::SocketAddress local, const core::Clock& clock)
    : stack_(std::move(stack)), clock_(&clock), socket_(std::move(socket)), socket_v6_(v6_socket(socket_)),
      local_addr_(local), scratch_(std::make_unique<SendScratch>()) {}

Peer::Peer(Peer&& other) noexcept
    : stack_(std::move(other.stack_)),
      clock_(other.clock_),
      socket_(std::move(other.socket_)),
      socket_v6_(other.socket_v6_),
      local_addr_(other.local_addr_),
      second_socket_(std::move(other.second_socket_)),
      second_socket_v6_(other.second_socket_v6_),
      gso_(other.gso_),
      second_local_addr_(std::move(other.second_local_addr_)),
      state_(std::move(other.state_)),
      pending_offer_(std::move(other.pending_offer_)),
      remote_relay_addrs_(std::move(other.remote_relay_addrs_)),
      last_remote_(std::move(other.last_remote_)),
      send_errors_(other.send_errors_),
      scratch_(std::move(other.scratch_)) {
  // The relay must have one owner: with no turn left, the moved-from peer's destructor sends no
  // release for an allocation the new peer still uses. That peer has also lost its scratch_ and is
  // fit only for destruction.
  other.state_.turn.reset();
}

Peer::~Peer() { release_relay(); }

std::expected<Peer, PeerError> Peer::create(const asio::any_io_executor& executor, rtc::PeerConfig config,
                                            const rtc::SocketAddress& local, bool host_candidate,
                                            const core::Clock& clock) {
  auto socket = bind_udp_socket(executor, local);
  if (!socket) return std::unexpected(PeerError::from_io(socket.error()));
  boost::system::error_code ec;
  // Read back after binding, because with port 0 the real port is known only now, and the host
  // candidate and local_addr_ must carry it.
  auto endpoint = socket->local_endpoint(ec);
  if (ec) return std::unexpected(PeerError::from_io(to_std(ec)));
  auto bound = to_socket_address(endpoint);

  auto stack = rtc::Rtc::create(std::move(config), clock.now());
  if (!stack) return std::unexpected(PeerError::from_stack(stack.error().message));
  if (host_candidate) {
    auto candidate = rtc::ice::Candidate::host(bound, "udp");
    if (!candidate) return std::unexpected(PeerError::rtc(candidate.error()));
    if (auto added = stack->add_local_candidate(*candidate); !added)
      return std::unexpected(PeerError::rtc(added.error().message));
  }
  return Peer(std::move(*stack), std::make_shared<UdpSocket>(std::move(*socket)), bound, clock);
}

std::expected<std::string, PeerError> Peer::create_offer(rtc::Direction direction, bool audio,
                                                         std::span<const std::uint64_t> layers) {
  auto api = stack_.sdp_api();
  std::optional<rtc::SimulcastSend> simulcast;
  if (!layers.empty()) {
    simulcast.emplace();
    // Layer numbers become rids as decimal text in the order given: {720, 360} yields "720" and
    // "360". Without layers, simulcast stays unset and the line has a single stream.
    for (auto layer : layers) simulcast->rids.push_back(std::to_string(layer));
  }
  auto video = api.add_media(rtc::MediaKind::Video, direction, simulcast);
  std::optional<rtc::Mid> audio_mid;
  if (audio) audio_mid = api.add_media(rtc::MediaKind::Audio, direction);
  auto control = api.add_channel({std::string(kControlLabel), true, std::nullopt, "", false});
  auto lossy = api.add_channel({std::string(kControlLossyLabel), false, 0, "", false});
  auto applied = api.apply();
  if (!applied) return std::unexpected(PeerError::rtc(std::string(texts::kNoOffer)));

  // State changes only once the offer was applied, so a failure above leaves the earlier channels,
  // media ids and pending offer as they were. The argument order matches slots 0 and 1.
  state_.channels.assign(control, lossy);
  state_.video_mid = video;
  state_.audio_mid = audio_mid;
  pending_offer_ = std::move(applied->second);
  return applied->first.to_sdp_string();
}

void Peer::collect_relay_addrs(std::string_view sdp) {
  for (const auto& addr : relay_candidate_addrs(sdp)) remote_relay_addrs_.insert(addr);
}

std::expected<std::string, PeerError> Peer::accept_offer(std::string_view text) {
  auto offer = rtc::SdpOffer::from_sdp_string(text);
  if (!offer) return std::unexpected(PeerError::rtc(offer.error()));
  auto answer = stack_.accept_offer(*offer);
  if (!answer) return std::unexpected(PeerError::from_stack(answer.error().message));
  // Relay addresses are gathered only from an offer the stack accepted, so a refused one cannot
  // affect relay_usage.
  collect_relay_addrs(text);
  return answer->to_sdp_string();
}

std::expected<void, PeerError> Peer::accept_answer(std::string_view text) {
  if (!pending_offer_) return std::unexpected(PeerError::unexpected(std::string(texts::kAnswerWithoutOffer)));
  // The pending offer is used up here, before the answer is parsed. After a parse or stack error,
  // another accept_answer therefore reports an answer without an offer until create_offer runs
  // again.
  auto pending = std::move(*pending_offer_);
  pending_offer_.reset();
  auto answer = rtc::SdpAnswer::from_sdp_string(text);
  if (!answer) return std::unexpected(PeerError::rtc(answer.error()));
  if (auto accepted = stack_.accept_answer(std::move(pending), *answer); !accepted)
    return std::unexpected(PeerError::from_stack(accepted.error().message));
  collect_relay_addrs(text);
  if (state_.video_mid)
    for (auto& stream : send_streams(stack_, *state_.video_mid)) stream.set_retransmission(kVideoRetransmission);
  return {};
}

std::expected<void, PeerError> Peer::add_remote_candidate(std::string_view line) {
  line = trim(line);
  while (line.starts_with("a=")) line.remove_prefix(2);
  auto candidate = rtc::Rtc::parse_candidate(line);
  if (!candidate) return std::unexpected(PeerError::rtc(candidate.error().message));
  if (candidate->kind == rtc::ice::CandidateKind::Relayed) remote_relay_addrs_.insert(candidate->address.canonical());
  if (auto added = stack_.add_remote_candidate(*candidate); !added)
    return std::unexpected(PeerError::from_stack(added.error().message));
  return {};
}

std::expected<std::optional<rtc::SocketAddress>, PeerError> Peer::handle_datagram(const rtc::SocketAddress& source,
                                                                                  std::span<const std::uint8_t> bytes) {
  auto from = source.canonical();
  // Sharing the server's address does not make a datagram TURN traffic: NotTurn leaves the switch
  // and takes the direct path below.
  if (state_.turn && from == state_.turn->server().canonical()) {
    auto input = state_.turn->handle_datagram(bytes, clock_->now());
    switch (input.kind) {
      case RelayInput::Kind::Relayed: {
        auto relayed = state_.turn->relayed();
        if (!relayed) return std::nullopt;
        // The stack gets the peer behind the relay as source and our relayed address as
        // destination, which is also how receive recognises our own relay.
        return receive(input.peer, *relayed, input.payload);
      }
      case RelayInput::Kind::Consumed: return std::nullopt;
      case RelayInput::Kind::NotTurn: break;
    }
  }
  // Picks the local address by the rule socket_for uses for sending, so replies to this source
  // leave from the address the stack was told.
  bool second = second_socket_ && second_local_addr_ && second_local_addr_->family() == from.family();
  return receive(from, second ? *second_local_addr_ : local_addr_, bytes);
}

std::expected<std::optional<rtc::SocketAddress>, PeerError> Peer::receive(const rtc::SocketAddress& source,
                                                                          const rtc::SocketAddress& destination,
                                                                          std::span<const std::uint8_t> bytes) {
  auto now = clock_->now();
  auto from = source.canonical();
  if (!stack_.accepts(from, destination, bytes)) return std::nullopt;
  if (auto fed = stack_.handle_receive(now, from, destination, bytes); !fed)
    return std::unexpected(PeerError::from_stack(fed.error().message));
  // STUN packets do not move the route: connectivity checks may arrive on several paths, and only
  // other traffic shows which one is in use.
  if (!is_stun_datagram(bytes)) {
    std::optional<rtc::SocketAddress> relayed;
    if (state_.turn) relayed = state_.turn->relayed();
    state_.via_own_relay = relayed && *relayed == destination;
    last_remote_ = from;
  }
  return from;
}

std::expected<void, PeerError> Peer::handle_timeout(Instant now) {
  if (state_.turn)
    for (auto& request : state_.turn->tick(now)) state_.turn_requests.push_back(std::move(request));
  if (auto done = stack_.handle_timeout(now); !done) return std::unexpected(PeerError::from_stack(done.error().message));
  return {};
}

void Peer::set_pacing(const std::optional<PacingConfig>& config) {
  // Without a pacer, send_queue_snapshot reports an empty backlog. Setting a config, even the same
  // one, starts again with a full bucket and no memory of a wait.
  if (!config) state_.pacer.reset();
  else state_.pacer = Pacer::from_config(*config, clock_->now());
}

asio::awaitable<std::expected<PeerOutput, PeerError>> Peer::poll_output(Duration send_limit) {
  // Taken once and used for the whole poll, so the pacer's backlog figures do not change while
  // datagrams are gathered.
  auto backlog = send_queue_snapshot();
  if (backlog.oldest)
    state_.longest_send_wait = std::max(state_.longest_send_wait, clock_->now() - *backlog.oldest);
  // What a failed send left from the last poll goes first.
  auto& unsent = scratch_->unsent;
  // Sends what the poll has gathered; only a full send buffer makes it wait, one datagram at a time. On a
  // lasting error the datagram that met it is lost and the rest wait for the next poll.
  auto flush = [this, &unsent, send_limit]() -> asio::awaitable<std::expected<void, PeerError>> {
    for (std::size_t from = 0;;) {
      auto stop = send_unsent(from);
      if (!stop.error) break;
      std::expected<void, PeerError> failed = std::unexpected(PeerError::from_io(stop.error));
      if (is_send_buffer_full(stop.error)) {
        // This reference into unsent is held across the co_await, so nothing may add to or erase
        // from unsent meanwhile; two polls of one peer must not overlap.
        auto& waiting = unsent[stop.next];
        failed = co_await send_datagram(waiting.destination, waiting.bytes, send_limit);
      }
      if (!failed) {
        // Removes the entries already handled plus the one that failed. With 10 gathered and a
        // failure at index 3, four go and six remain.
        unsent.erase(unsent.begin(), unsent.begin() + static_cast<std::ptrdiff_t>(stop.next + 1));
        co_return failed;
      }
      from = stop.next + 1;
    }
    unsent.clear();
    co_return std::expected<void, PeerError>{};
  };
  for (;;) {
    auto step = next_drive_step(state_, stack_, clock_->now(), backlog);
    if (auto* send = std::get_if<SendStep>(&step)) {
      unsent.push_back(std::move(*send));
      if (unsent.size() < kSendBatch) continue;
    }
    if (!unsent.empty())
      if (auto flushed = co_await flush(); !flushed) co_return std::unexpected(std::move(flushed.error()));
    // The step was a datagram that filled the batch and has now been flushed, so gathering goes
    // on. The variant still says SendStep after its content was moved out.
    if (std::holds_alternative<SendStep>(step)) continue;
    if (auto* output = std::get_if<PeerOutput>(&step)) co_return std::move(*output);
    co_return std::unexpected(std::move(std::get<PeerError>(step)));
  }
}

// Works in runs per socket, then in messages per run. An empty error in the result means the end
// of the batch was reached; otherwise next is the index of the datagram where sending stopped.
RunStop Peer::send_unsent(std::size_t from) {
  auto& s = *scratch_;
  while (from < s.unsent.size()) {
    // A run of datagrams that leave from the same socket: one sendmmsg (or more after a partial send).
    const UdpSocketHandle& socket = socket_for(s.unsent[from].destination);
    std::size_t end = from + 1;
    while (end < s.unsent.size() && &socket_for(s.unsent[end].destination) == &socket) ++end;
    // Comparing addresses works because socket_for returns a reference to one of the two members.
    const bool v6 = &socket == &second_socket_ ? second_socket_v6_ : socket_v6_;
    for (std::size_t i = from; i < end; ++i) {
      s.endpoints[i] = send_endpoint(v6, s.unsent[i].destination);
      s.vectors[i] = {s.unsent[i].bytes.data(), s.unsent[i].bytes.size()};
    }
    // Messages: datagrams of one size to one destination (the last may be shorter) share one.
    std::size_t m = 0;
    // Sizes 1200, 1200, 700, 700 to one destination make two messages: the first takes 1200, 1200,
    // 700, as a shorter datagram may only come last, and the second takes the other 700.
    // message_first becomes 0, 3, 4.
    for (std::size_t i = from; i < end; ++m) {
      const std::size_t size = s.unsent[i].bytes.size();
      std::size_t j = i + 1;
      while (gso_ && j < end && s.unsent[j].destination == s.unsent[i].destination &&
             s.unsent[j - 1].bytes.size() == size && s.unsent[j].bytes.size() <= size)
        ++j;
      s.message_first[m] = i;
      auto& message = s.messages[m];
      // Clearing matters because the slot is reused: control data from an earlier segmented send
      // would otherwise stay attached to a single datagram.
      message = {};
      message.msg_hdr.msg_name = s.endpoints[i].data();
      message.msg_hdr.msg_namelen = static_cast<socklen_t>(s.endpoints[i].size());
      message.msg_hdr.msg_iov = &s.vectors[i];
      message.msg_hdr.msg_iovlen = j - i;
      if (j - i > 1) {
        message.msg_hdr.msg_control = s.controls[m].data();
        message.msg_hdr.msg_controllen = s.controls[m].size();
        cmsghdr* c = CMSG_FIRSTHDR(&message.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      i = j;
    }
    // The closing entry gives the last message an end and lets stop.next == m translate to the end
    // of the run.
    s.message_first[m] = end;
    const int fd = socket->native_handle();
    auto stop = send_run(
        0, m,
        [&](std::size_t first, std::size_t n) -> std::expected<std::size_t, std::error_code> {
          // MSG_DONTWAIT applies to this call alone, so a full buffer returns an error here
          // whatever mode the socket is in.
          const int sent = ::sendmmsg(fd, &s.messages[first], static_cast<unsigned>(n), MSG_DONTWAIT);
          if (sent < 0) return std::unexpected(std::error_code(errno, std::system_category()));
          return static_cast<std::size_t>(sent);
        },
        [&](std::size_t k, const std::error_code& ec) {
          // Drops are counted per datagram: a failed message of three segments adds three.
          for (std::size_t i = s.message_first[k]; i < s.message_first[k + 1]; ++i)
            note_send_error(ec, s.unsent[i].destination);
        });
    // Must come before the next statement, which turns stop.next from a message index into a
    // datagram index.
    const bool segmented = stop.next < m && s.message_first[stop.next + 1] - s.message_first[stop.next] > 1;
    stop.next = s.message_first[stop.next];
    if (segmented && (stop.error == std::errc::io_error || stop.error == std::errc::invalid_argument)) {
      // The route cannot segment (no checksum offload, a socket without UDP checksums, an older kernel):
      // this peer sends one datagram per message from now on.
      gso_ = false;
      // Retries the same datagrams, so none is lost to the switch. With gso_ off each message
      // holds one datagram, so this branch cannot be taken again.
      from = stop.next;
      continue;
    }
    if (stop.error) return stop;
    from = end;
  }
  return {from, {}};
}

const UdpSocketHandle& Peer::socket_for(const rtc::SocketAddress& destination) const {
  if (second_socket_ && second_local_addr_ && second_local_addr_->family() == destination.family())
    return second_socket_;
  return socket_;
}

asio::awaitable<std::expected<void, PeerError>> Peer::send_datagram(const rtc::SocketAddress& destination,
                                                                    std::span<const std::uint8_t> bytes,
                                                                    Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto socket = socket_for(destination);  // a copy: the socket outlives the wait
  // Compares the handles, not their addresses as send_unsent does, because socket is a local copy.
  auto endpoint = send_endpoint(socket == second_socket_ ? second_socket_v6_ : socket_v6_, destination);
  auto settle = [&](std::error_code ec) -> std::expected<void, PeerError> {
    if (!ec) return {};
    if (!is_transient_send_error(ec)) return std::unexpected(PeerError::from_io(ec));
    note_send_error(ec, destination);
    return {};
  };
  // A datagram leaves at once unless the send buffer is full; only then is there a wait, of at most `limit`.
  boost::system::error_code now;
  // Without non-blocking mode, send_to could block the thread on a full buffer. If the switch
  // fails, the direct try is skipped and the timed send below is used.
  if (!socket->non_blocking()) socket->non_blocking(true, now);
  if (!now) {
    socket->send_to(asio::buffer(bytes.data(), bytes.size()), endpoint, 0, now);
    if (!is_send_buffer_full(to_std(now))) co_return settle(to_std(now));
  }
  asio::steady_timer timer(socket->get_executor());
  timer.expires_after(limit);
  // Whichever finishes first cancels the other. as_tuple returns errors as values, so a failed
  // send also ends the race and reaches settle, and does not throw.
  auto result = co_await (socket->async_send_to(asio::buffer(bytes.data(), bytes.size()), endpoint,
                                                asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() == 1) co_return std::unexpected(PeerError::unexpected(std::string(texts::kSendTimeout)));
  co_return settle(to_std(std::get<0>(std::get<0>(result))));
}

void Peer::note_send_error(const std::error_code& ec, const rtc::SocketAddress& destination) {
  // Counted before the log limit, so the total includes silent drops. Errors at 0, 0.4 and 1.1 s
  // log twice, with totals 1 and 3; the interval runs from the last logged error, not the last
  // error.
  ++send_errors_.dropped;
  auto now = clock_->now();
  if (send_errors_.last_logged && now - *send_errors_.last_logged < kSendErrorLogInterval) return;
  send_errors_.last_logged = now;
  core::log::warn(texts::kSendDropped,
                  {{"err", ec.message()}, {"destination", destination.to_string()}, {"dropped", send_errors_.dropped}});
}

std::expected<bool, PeerError> Peer::send_data(std::size_t channel, std::span<const std::uint8_t> bytes) {
  auto id = state_.channels.open_id(channel);
  // A channel that is not open gives false, not an error, so callers can tell "not now" from a
  // stack failure.
  if (!id) return false;
  auto handle = stack_.channel(*id);
  if (!handle) return false;
  auto written = handle->write(true, bytes);
  if (!written) return std::unexpected(PeerError::from_stack(written.error().message));
  return *written;
}

bool Peer::write_media(bool video, const MediaPacket& packet, std::optional<std::uint64_t> abs_capture_time) {
  const auto& mid = video ? state_.video_mid : state_.audio_mid;
  if (!mid) return false;
  // Only a view of packet.rid, which stays valid because the packet outlives this call.
  std::optional<std::string_view> rid;
  if (packet.rid) rid = *packet.rid;
  auto stream = stack_.stream_tx(*mid, rid);
  if (!stream) return false;
  rtc::RtpWrite write;
  write.payload_type = packet.payload_type;
  write.seq = packet.seq_no;
  write.rtp_time = packet.time;
  write.marker = packet.marker;
  write.wallclock = clock_->now();
  write.abs_capture_time = abs_capture_time;
  // Audio is retransmitted only where its stream keeps a history.
  write.retransmittable = video || stream->retransmission().max_packets > 0;
  if (packet.payload) write.payload = *packet.payload;
  return stream->write_rtp(std::move(write)).has_value();
}

bool Peer::request_keyframe(std::optional<std::string_view> rid) {
  if (!state_.video_mid) return false;
  auto stream = rid ? stack_.stream_rx(*state_.video_mid, rid) : stack_.current_stream_rx(*state_.video_mid);
  if (!stream) return false;
  stream->request_keyframe(rtc::KeyframeKind::Pli);
  return true;
}

std::optional<rtc::PayloadParams> Peer::codec_params(std::uint8_t pt) const { return stack_.codec_params(pt); }

std::optional<rtc::Codec> Peer::codec_of_payload(std::uint8_t pt) const {
  if (auto p = codec_params(pt)) return p->codec;
  return std::nullopt;
}

std::uint8_t Peer::relay_usage() const {
  std::uint8_t usage = state_.via_own_relay ? 1 : 0;
  // Both bits can be set: 3 means our relay and the other side's. The lookup needs canonical
  // addresses on both sides, which is why they are stored that way.
  if (last_remote_ && remote_relay_addrs_.contains(*last_remote_)) usage |= 2;
  return usage;
}

SendBacklog Peer::send_queue_snapshot() {
  SendBacklog backlog;
  if (!state_.pacer || !state_.video_mid) return backlog;
  for (const auto& stream : send_streams(stack_, *state_.video_mid)) {
    auto queue = stream.queue_state();
    // A stream without an oldest packet adds nothing. Two streams with 3000 bytes queued 20 ms ago
    // and 1000 queued 40 ms ago give 4000 bytes aged 40 ms; a pacer with backlog_floor then has 10
    // ms left and needs at least 400,000 bytes per second.
    if (!queue.oldest) continue;
    backlog.bytes += queue.queued_bytes;
    if (!backlog.oldest || *queue.oldest < *backlog.oldest) backlog.oldest = queue.oldest;
  }
  return backlog;
}

Duration Peer::take_longest_send_wait(Instant now) {
  auto backlog = send_queue_snapshot();
  Duration current = backlog.oldest ? std::max(now - *backlog.oldest, Duration::zero()) : Duration::zero();
  // Reading resets the peak, but what is still queued counts through current: a recorded 30 ms
  // with a packet now waiting 45 ms returns 45 ms, and that packet counts again in the next call.
  auto longest = std::exchange(state_.longest_send_wait, Duration::zero());
  return std::max(longest, current);
}

std::vector<UdpSocketHandle> Peer::sockets() const {
  std::vector<UdpSocketHandle> out{socket_};
  if (second_socket_) out.push_back(second_socket_);
  return out;
}

std::vector<rtc::SocketAddress> Peer::local_addrs() const {
  std::vector<rtc::SocketAddress> out{local_addr_};
  if (second_socket_ && second_local_addr_) out.push_back(*second_local_addr_);
  return out;
}

void Peer::set_second_socket(UdpSocketHandle socket, const rtc::SocketAddress& local) {
  second_socket_ = std::move(socket);
  // Read from the member, as the parameter has been moved from. The flag must change together with
  // the socket, or IPv4 destinations would get the wrong address form.
  second_socket_v6_ = v6_socket(second_socket_);
  second_local_addr_ = local.canonical();
}

void Peer::release_relay() {
  // Covers a moved-from peer, which has neither relay nor socket.
  if (!state_.turn || !socket_) return;
  auto request = state_.turn->release_request();
  if (!request) return;
  auto server = state_.turn->server();
  const auto& socket = socket_for(server);
  boost::system::error_code ignored;
  // The result is dropped because this runs from the destructor, where there is no caller to
  // report to.
  socket->send_to(asio::buffer(*request), send_endpoint(socket == second_socket_ ? second_socket_v6_ : socket_v6_, server),
                  0, ignored);
}

}  // namespace tavimo::client
