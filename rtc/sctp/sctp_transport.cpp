/*
 * Runs data channels over one SCTP association per transport, with usrsctp driven entirely by the
 * caller: packets and time go in through handle_packet and handle_timeout, and packets and events
 * come out through poll_packet and poll_event. usrsctp hands its outgoing packets to conn_output,
 * which queues them on the Impl whose address it was given. Incoming data is drained from the
 * socket, joined into whole messages and split into channel set-up and user data. A channel goes
 * away once its stream is reset in both directions or the association ends. Impl's methods expect
 * the global mutex to be held already.
 */
#include "rtc/sctp/sctp_transport.hpp"

#include <usrsctp.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace tavimo::rtc {

using namespace std::chrono_literals;

namespace {

// usrsctp keeps its timers itself; without its thread they advance when told how much time passed.
constexpr core::Duration kTick = 10ms;
// Stream ids run from 0 to 1023. Automatic ids use only the even or only the odd ones, so each
// side has 512 of those.
constexpr std::uint16_t kStreams = 1024;

int conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t tos, std::uint8_t set_df);

// usrsctp is one instance per process: initialised once, its timers advanced from one time line,
// every call made under one lock. Associations are told apart by the address pointer each transport
// registers.
struct Global {
  std::mutex mutex;
  bool initialized = false;
  // The Impl objects that may still receive packets. conn_output checks an address against this
  // set before using it as a pointer.
  std::set<const void*> live;
  std::optional<core::Instant> last_tick;

  void init() {
    if (initialized) return;
    // Without threads usrsctp does nothing on its own, so retransmissions depend on advance being
    // called. Port 0 leaves UDP encapsulation off.
    usrsctp_init_nothreads(0, &conn_output, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    // These limits are in milliseconds and are defaults of the whole library, so they apply to
    // every association of the process.
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_min_default(400);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    initialized = true;
  }

  // All transports must share one time line; a clock that starts over (tests) restarts it.
  void advance(core::Instant now) {
    if (!last_tick || now < *last_tick) {
      last_tick = now;
      return;
    }
    // Only whole milliseconds are passed on, and last_tick moves by just that amount, so fractions
    // add up and are not lost. From 100.0 to 112.7 ms the timers advance by 12, and the remaining
    // 0.7 ms counts towards the next call.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_tick).count();
    if (ms <= 0) return;
    usrsctp_handle_timers(static_cast<std::uint32_t>(std::min<std::int64_t>(ms, 0xffffffffLL)));
    *last_tick += std::chrono::milliseconds(ms);
  }
};

Global& global() {
  static Global* g = new Global();  // outlives every static destructor that might close a transport
  return *g;
}

// The address usrsctp sees is a plain pointer, here the Impl. The port goes in network byte order.
sockaddr_conn conn_address(void* addr, std::uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = addr;
  return a;
}

}  // namespace

const char* to_string(SendError e) {
  switch (e) {
    case SendError::NotOpen: return "channel not open";
    case SendError::TooLarge: return "message larger than the peer accepts";
    case SendError::WouldBlock: return "send buffer full";
    case SendError::Failed: break;
  }
  return "send failed";
}

struct SctpTransport::Impl {
  // The state of one stream, kept from the local or remote open until both directions are reset.
  // `announced` decides whether the user gets a ChannelClosed, so a channel that never opened
  // vanishes without an event.
  struct Channel {
    DataChannelParams params;
    bool local = false;      // opened by this side
    bool open_sent = false;  // our DATA_CHANNEL_OPEN is on its way
    // Starts as true for channels the peer opened; open_channel sets it to false. While it is
    // false, send() forces ordered delivery.
    bool acked = true;       // false until the peer acks our open
    bool announced = false;  // the open event went out
    bool closing = false;    // our outgoing stream is (to be) reset
    // The channel is erased only when both are set, so its stream id cannot be taken again while
    // one direction is still in use.
    bool out_reset = false, in_reset = false;
  };

  SctpConfig config;
  // Null before setup and after closing. The receive loop, sending and flush_resets all test it.
  struct socket* sock = nullptr;
  std::deque<std::vector<std::uint8_t>> outgoing;
  std::deque<SctpEvent> events;
  std::map<std::uint16_t, Channel> channels;
  // The pieces received so far of each stream's current message, joined until one arrives with
  // MSG_EOR.
  std::map<std::uint16_t, std::vector<std::uint8_t>> partial;
  std::set<std::uint16_t> oversized;  // streams whose current message is being dropped
  // Streams whose reset is still to be handed to usrsctp; flush_resets empties it once the request
  // is accepted.
  std::set<std::uint16_t> pending_resets;
  std::vector<std::uint8_t> notification;
  // The size of one read, not a limit on messages: a longer message arrives over several reads.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65536);
  bool is_connected = false, is_closed = false;
  core::Instant tick_at{};

  ~Impl() { destroy(); }

  // Runs with the global lock held. Closing the socket can still emit packets through conn_output,
  // so the address leaves `live` only afterwards, while the members are still intact.
  void destroy() {
    auto& g = global();
    if (sock) {
      usrsctp_close(sock);
      sock = nullptr;
    }
    usrsctp_deregister_address(this);
    g.live.erase(this);
  }

  // Options that shape the association, such as stream counts and stream reset, are set before
  // connecting. On an error the socket stays in `sock`, and the destructor closes it.
  std::expected<void, std::string> setup(core::Instant now) {
    tick_at = now + kTick;
    sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (!sock) return std::unexpected(std::string("usrsctp_socket: ") + std::strerror(errno));
    auto opt = [&](int level, int name, const void* value, socklen_t len, const char* what)
        -> std::expected<void, std::string> {
      if (usrsctp_setsockopt(sock, level, name, value, len) != 0) {
        return std::unexpected(std::string(what) + ": " + std::strerror(errno));
      }
      return {};
    };
    // Needed because the caller's thread does all the work: a blocking connect or read would wait
    // for packets that only this thread can bring.
    if (usrsctp_set_non_blocking(sock, 1) != 0) return std::unexpected("usrsctp non-blocking");
    linger lg{1, 0};  // closing aborts at once
    if (auto r = opt(SOL_SOCKET, SO_LINGER, &lg, sizeof lg, "SO_LINGER"); !r) return r;
    int bufsize = 1 << 20;
    if (auto r = opt(SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize, "SO_RCVBUF"); !r) return r;
    if (auto r = opt(SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize, "SO_SNDBUF"); !r) return r;
    // Closing a channel is done by resetting its stream, which usrsctp refuses unless it has been
    // enabled.
    sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
    if (auto r = opt(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset, "SCTP_ENABLE_STREAM_RESET"); !r) {
      return r;
    }
    int on = 1;
    if (auto r = opt(IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on, "SCTP_NODELAY"); !r) return r;
    // Asks for the stream id and payload identifier with each message. drain() skips data that
    // comes without them.
    if (auto r = opt(IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on, "SCTP_RECVRCVINFO"); !r) return r;
    for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_SHUTDOWN_EVENT, SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT,
                               SCTP_REMOTE_ERROR, SCTP_PARTIAL_DELIVERY_EVENT}) {
      sctp_event ev{};
      // The association does not exist yet, so the subscription is made for the one to come.
      ev.se_assoc_id = SCTP_FUTURE_ASSOC;
      ev.se_type = type;
      ev.se_on = 1;
      if (auto r = opt(IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev, "SCTP_EVENT"); !r) return r;
    }
    sctp_initmsg init{};
    init.sinit_num_ostreams = kStreams;
    init.sinit_max_instreams = kStreams;
    if (auto r = opt(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init, "SCTP_INITMSG"); !r) return r;

    // Both ends use this Impl as their address, since usrsctp needs it only to find the way back
    // here; the ports come from the configuration.
    sockaddr_conn local = conn_address(this, config.local_port);
    if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return std::unexpected(std::string("usrsctp_bind: ") + std::strerror(errno));
    }
    sockaddr_conn remote = conn_address(this, config.remote_port);
    // On a non-blocking socket EINPROGRESS is the normal answer. The outcome arrives later as an
    // SCTP_ASSOC_CHANGE notification.
    if (usrsctp_connect(sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
      return std::unexpected(std::string("usrsctp_connect: ") + std::strerror(errno));
    }
    sctp_paddrparams pp{};
    std::memcpy(&pp.spp_address, &remote, sizeof remote);
    // Path MTU discovery is off, so the packet size stays at the configured value and is not
    // probed for.
    pp.spp_flags = SPP_PMTUD_DISABLE;
    pp.spp_pathmtu = config.max_packet;
    if (auto r = opt(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp, "SCTP_PEER_ADDR_PARAMS"); !r) return r;
    return {};
  }

  // --- sending
  std::expected<void, SendError> send_raw(std::uint16_t sid, std::uint32_t ppid, std::span<const std::uint8_t> data,
                                          bool ordered, Reliability reliability, std::uint32_t parameter) {
    if (!sock) return std::unexpected(SendError::NotOpen);
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = sid;
    // usrsctp carries the identifier as given, so it is put in network order here and turned back
    // in drain().
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    spa.sendv_sndinfo.snd_flags = ordered ? 0 : SCTP_UNORDERED;
    if (reliability != Reliability::Reliable) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      // `parameter` is a number of retransmissions under the first policy and a lifetime in
      // milliseconds under the second.
      spa.sendv_prinfo.pr_policy = reliability == Reliability::MaxRetransmits ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
      spa.sendv_prinfo.pr_value = parameter;
    }
    ssize_t r = usrsctp_sendv(sock, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    // A full send buffer is told apart from real failures so that the caller can try again later.
    if (r < 0) return std::unexpected(errno == EWOULDBLOCK || errno == EAGAIN ? SendError::WouldBlock : SendError::Failed);
    return {};
  }

  // The open itself is always ordered and reliable, whatever the channel's own settings. Only a
  // successful send sets open_sent, and until then send() answers NotOpen.
  void send_open(std::uint16_t sid, Channel& ch) {
    auto msg = encode_dcep_open(ch.params);
    if (send_raw(sid, ppid::kDcep, msg, true, Reliability::Reliable, 0)) ch.open_sent = true;
  }

  void flush_resets() {
    if (pending_resets.empty() || !is_connected || !sock) return;
    const std::size_t n = pending_resets.size();
    const std::size_t len = sizeof(sctp_reset_streams) + n * sizeof(std::uint16_t);
    // The request ends in a list of variable length. Storage in 64-bit words gives the struct its
    // alignment, rounded up: 14 bytes take two words.
    std::vector<std::uint64_t> storage((len + 7) / 8);
    auto* srs = reinterpret_cast<sctp_reset_streams*>(storage.data());
    srs->srs_assoc_id = SCTP_ALL_ASSOC;
    srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    srs->srs_number_streams = static_cast<std::uint16_t>(n);
    std::size_t i = 0;
    for (std::uint16_t sid : pending_resets) srs->srs_stream_list[i++] = sid;
    // Fails while an earlier reset is still under way; tried again on the next event or tick.
    if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, static_cast<socklen_t>(len)) == 0) {
      pending_resets.clear();
    }
  }

  // --- receiving
  void drain() {
    // Reads until usrsctp has nothing more. Each read is a piece of a notification or of a
    // message, and MSG_EOR marks the last piece.
    while (sock) {
      sockaddr_conn from{};
      socklen_t fromlen = sizeof from;
      sctp_rcvinfo info{};
      socklen_t infolen = sizeof info;
      unsigned int infotype = 0;
      int flags = 0;
      ssize_t n = usrsctp_recvv(sock, buffer.data(), buffer.size(), reinterpret_cast<sockaddr*>(&from), &fromlen, &info,
                                &infolen, &infotype, &flags);
      if (n <= 0) break;
      const auto* data = buffer.data();
      if (flags & MSG_NOTIFICATION) {
        // Notifications can also arrive in pieces, and are handled only when complete.
        notification.insert(notification.end(), data, data + n);
        if (flags & MSG_EOR) {
          handle_notification();
          notification.clear();
        }
        continue;
      }
      if (infotype != SCTP_RECVV_RCVINFO) continue;
      const std::uint16_t sid = info.rcv_sid;
      auto& part = partial[sid];
      // Too long a message is dropped from here on, but its pieces are still read up to the end.
      // The mark in `oversized` stops later pieces from being taken for a new message.
      if (part.size() + static_cast<std::size_t>(n) > kLocalMaxMessageSize) {
        oversized.insert(sid);
        part.clear();
      }
      if (!oversized.contains(sid)) part.insert(part.end(), data, data + n);
      if (flags & MSG_EOR) {
        auto message = std::move(part);
        partial.erase(sid);
        // erase returns 0 when the stream was not marked, so this both clears the mark and decides
        // whether the message is delivered.
        if (oversized.erase(sid) == 0) on_message(sid, ntohl(info.rcv_ppid), std::move(message));
      }
    }
  }

  void on_message(std::uint16_t sid, std::uint32_t ppid, std::vector<std::uint8_t> data) {
    switch (ppid) {
      case ppid::kDcep: on_dcep(sid, data); return;
      case ppid::kString:
      case ppid::kBinary:
      case ppid::kStringEmpty:
      case ppid::kBinaryEmpty: {
        auto it = channels.find(sid);
        // User data needs a known channel whose incoming side is still open. A channel being
        // closed from this side still delivers what arrives.
        if (it == channels.end() || it->second.in_reset) return;
        const bool binary = ppid == ppid::kBinary || ppid == ppid::kBinaryEmpty;
        // An empty message travels as a placeholder byte, because SCTP cannot carry a message of
        // no bytes; send() adds it and this removes it.
        if (ppid == ppid::kStringEmpty || ppid == ppid::kBinaryEmpty) data.clear();
        // Data behind an ack that was lost to us still proves the channel.
        announce(sid, it->second);
        events.push_back(ChannelMessage{sid, binary, std::move(data)});
        return;
      }
      default: return;  // deprecated partial messages and unknown identifiers
    }
  }

  // Can be called repeatedly: the ack and each data message come through here, but ChannelOpen is
  // queued only once and before any message of the channel.
  void announce(std::uint16_t sid, Channel& ch) {
    ch.acked = true;
    if (ch.announced) return;
    ch.announced = true;
    events.push_back(ChannelOpen{sid, ch.params});
  }

  void on_dcep(std::uint16_t sid, std::span<const std::uint8_t> data) {
    auto msg = parse_dcep(data);
    // A malformed set-up message is dropped, and the association carries on.
    if (!msg) return;
    if (auto* open = std::get_if<DcepOpen>(&*msg)) {
      if (channels.contains(sid)) return;  // stream in use
      Channel ch;
      ch.params = std::move(open->params);
      ch.local = false;
      // The reference stays valid because std::map does not move its elements when others are
      // added.
      auto& stored = channels[sid] = std::move(ch);
      auto ack = encode_dcep_ack();
      (void)send_raw(sid, ppid::kDcep, ack, true, Reliability::Reliable, 0);
      announce(sid, stored);
      return;
    }
    auto it = channels.find(sid);
    // Only a channel opened here can be acked, and a late ack must not announce one that is
    // already closing.
    if (it != channels.end() && it->second.local && !it->second.closing) announce(sid, it->second);
  }

  void handle_notification() {
    if (notification.size() < sizeof(sctp_notification::sn_header)) return;
    sctp_notification n{};
    // Copied into a zeroed union because the byte vector promises no suitable alignment. A
    // notification shorter than the union leaves the rest zero, and one that is longer is cut;
    // on_stream_reset reads its list from the full bytes.
    std::memcpy(&n, notification.data(), std::min(notification.size(), sizeof n));
    switch (n.sn_header.sn_type) {
      case SCTP_ASSOC_CHANGE:
        switch (n.sn_assoc_change.sac_state) {
          case SCTP_COMM_UP: on_up(); break;
          case SCTP_COMM_LOST: on_down("association lost"); break;
          case SCTP_SHUTDOWN_COMP: on_down("association shut down"); break;
          case SCTP_CANT_STR_ASSOC: on_down("association could not start"); break;
          default: break;
        }
        break;
      case SCTP_SHUTDOWN_EVENT: on_down("peer shut the association down"); break;
      case SCTP_STREAM_RESET_EVENT: on_stream_reset(); break;
      case SCTP_PARTIAL_DELIVERY_EVENT:
        // The rest of a message that was being delivered in pieces will never come.
        if (n.sn_pdapi_event.pdapi_indication == SCTP_PARTIAL_DELIVERY_ABORTED) {
          const auto sid = static_cast<std::uint16_t>(n.sn_pdapi_event.pdapi_stream);
          partial.erase(sid);
          oversized.erase(sid);
        }
        break;
      default: break;
    }
  }

  void on_stream_reset() {
    const std::size_t header = sizeof(sctp_stream_reset_event);
    if (notification.size() < header) return;
    sctp_stream_reset_event e{};
    std::memcpy(&e, notification.data(), header);
    // The stated length is capped at the bytes received. The ids follow the fixed part at two
    // bytes each, so a length 4 beyond the header names two streams.
    const std::size_t length = std::min<std::size_t>(e.strreset_length, notification.size());
    std::vector<std::uint16_t> sids;
    for (std::size_t at = header; at + 2 <= length; at += 2) {
      std::uint16_t sid;
      std::memcpy(&sid, notification.data() + at, 2);
      sids.push_back(sid);
    }
    // An empty list means that the reset concerns all streams. The ids are copied first because
    // the loop below erases channels.
    if (sids.empty()) {
      for (auto& [sid, ch] : channels) sids.push_back(sid);
    }
    const bool failed = e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED);
    for (std::uint16_t sid : sids) {
      auto it = channels.find(sid);
      if (it == channels.end()) continue;
      Channel& ch = it->second;
      // The peer has reset its side. This side answers by resetting its own outgoing stream,
      // unless it is already doing so, and a message left half received is discarded.
      if (e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
        ch.in_reset = true;
        partial.erase(sid);
        if (!ch.closing) {
          ch.closing = true;
          pending_resets.insert(sid);
        }
      }
      if ((e.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) || failed) ch.out_reset = true;
      if (failed) ch.in_reset = true;  // the peer will not take part; give the stream up
      // Whichever direction finishes last ends up here. `ch` refers to the erased element
      // afterwards and must not be used again.
      if (ch.in_reset && ch.out_reset) {
        if (ch.announced) events.push_back(ChannelClosed{sid});
        channels.erase(it);
      }
    }
    // Sends the answers queued above, and also resets that had to wait for an earlier one to
    // finish.
    flush_resets();
  }

  // Channels opened before the association was up have waited in the map; their opens go out now.
  void on_up() {
    if (is_connected || is_closed) return;
    is_connected = true;
    events.push_back(SctpConnected{});
    for (auto& [sid, ch] : channels) {
      if (ch.local && !ch.open_sent && !ch.closing) send_open(sid, ch);
    }
    flush_resets();
  }

  // Several notifications and close() can report the same end, but only the first counts. The
  // ChannelClosed events come before SctpClosed, and later calls add nothing.
  void on_down(std::string reason) {
    if (is_closed) return;
    is_closed = true;
    is_connected = false;
    for (auto& [sid, ch] : channels) {
      if (ch.announced) events.push_back(ChannelClosed{sid});
    }
    channels.clear();
    pending_resets.clear();
    events.push_back(SctpClosed{std::move(reason)});
  }
};

namespace {

int conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  // Called from inside usrsctp calls, which all run under the global lock.
  auto& g = global();
  // An association can still send after its transport is gone. Such packets are dropped, since the
  // address no longer points to an Impl.
  if (!g.live.contains(addr)) return 0;
  auto* self = static_cast<SctpTransport::Impl*>(addr);
  auto* p = static_cast<const std::uint8_t*>(buffer);
  // Copied because the buffer belongs to usrsctp. The packet waits here until poll_packet fetches
  // it.
  self->outgoing.emplace_back(p, p + length);
  return 0;
}

}  // namespace

SctpTransport::SctpTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SctpTransport::SctpTransport(SctpTransport&&) noexcept = default;
SctpTransport& SctpTransport::operator=(SctpTransport&& o) noexcept {
  if (this != &o) {
    // Replacing impl_ destroys the old Impl, whose destructor calls usrsctp, so the lock is
    // needed. The moved-from transport is left without an Impl and can only be destroyed or
    // assigned to.
    std::lock_guard lock(global().mutex);
    impl_ = std::move(o.impl_);
  }
  return *this;
}

SctpTransport::~SctpTransport() {
  if (!impl_) return;
  std::lock_guard lock(global().mutex);
  // Destroyed explicitly here, while the lock is held; left to the member's own destructor, it
  // would go after the lock is released.
  impl_.reset();
}

void SctpTransport::init_library() {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  g.init();
}

std::expected<SctpTransport, std::string> SctpTransport::create(SctpConfig config, core::Instant now) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  g.init();
  g.advance(now);
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  usrsctp_register_address(impl.get());
  // Must come before setup: connecting already emits the first packet, and conn_output would drop
  // it for an unknown address.
  g.live.insert(impl.get());
  // On failure `impl` is destroyed before the lock is released, as it was declared later, so its
  // clean-up still runs under the lock.
  if (auto r = impl->setup(now); !r) return std::unexpected(r.error());
  return SctpTransport(std::move(impl));
}

void SctpTransport::handle_packet(std::span<const std::uint8_t> packet, core::Instant now) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  // Timers move up to `now` before the packet goes in, so that usrsctp handles it at the right
  // time.
  g.advance(now);
  if (!impl_->sock || impl_->is_closed || packet.empty()) return;
  usrsctp_conninput(impl_.get(), packet.data(), packet.size(), 0);
  impl_->drain();
}

void SctpTransport::handle_timeout(core::Instant now) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  g.advance(now);
  // The next tick counts from `now`, not from the missed one, so a late call does not bring a
  // burst of ticks. The timers still get the full elapsed time from advance.
  if (now >= impl_->tick_at) impl_->tick_at = now + kTick;
  impl_->drain();
  // Tries again those resets that usrsctp refused while another was under way.
  impl_->flush_resets();
}

std::optional<core::Instant> SctpTransport::next_timeout() const {
  // No further wake-up is asked for once the association has ended.
  if (!impl_->sock || impl_->is_closed) return std::nullopt;
  return impl_->tick_at;
}

std::optional<std::vector<std::uint8_t>> SctpTransport::poll_packet() {
  std::lock_guard lock(global().mutex);
  if (impl_->outgoing.empty()) return std::nullopt;
  auto p = std::move(impl_->outgoing.front());
  impl_->outgoing.pop_front();
  return p;
}

std::optional<SctpEvent> SctpTransport::poll_event() {
  std::lock_guard lock(global().mutex);
  if (impl_->events.empty()) return std::nullopt;
  auto e = std::move(impl_->events.front());
  impl_->events.pop_front();
  return e;
}

std::expected<std::uint16_t, std::string> SctpTransport::open_channel(DataChannelParams params,
                                                                     std::optional<std::uint16_t> wanted) {
  std::lock_guard lock(global().mutex);
  Impl& s = *impl_;
  if (s.is_closed) return std::unexpected("association closed");
  // The client takes even ids and the other side odd ones, so both can open channels at once
  // without a clash. With 0 and 2 in use, a client gets 4. A wanted id is not held to this, only
  // to the range and to being free.
  std::uint16_t id = s.config.role == DtlsRole::Client ? 0 : 1;
  if (wanted) {
    if (*wanted >= kStreams || s.channels.contains(*wanted)) return std::unexpected("stream id not available");
    id = *wanted;
  } else {
    while (id < kStreams && s.channels.contains(id)) id += 2;
    if (id >= kStreams) return std::unexpected("no free stream id");
  }
  Impl::Channel ch;
  ch.params = std::move(params);
  ch.local = true;
  ch.acked = false;
  auto& stored = s.channels[id] = std::move(ch);
  // Before the association is up the channel only waits in the map, and on_up sends its open. The
  // id is returned in both cases, while ChannelOpen follows when the peer answers.
  if (s.is_connected) s.send_open(id, stored);
  return id;
}

std::expected<void, SendError> SctpTransport::send(std::uint16_t id, std::span<const std::uint8_t> data, bool binary) {
  std::lock_guard lock(global().mutex);
  Impl& s = *impl_;
  auto it = s.channels.find(id);
  if (!s.is_connected || it == s.channels.end()) return std::unexpected(SendError::NotOpen);
  Impl::Channel& ch = it->second;
  // A channel the peer opened can be used at once; a local one only after its open has been handed
  // to usrsctp, though not necessarily acked.
  if (ch.closing || (ch.local && !ch.open_sent)) return std::unexpected(SendError::NotOpen);
  // A configured maximum of 0 means no limit.
  if (s.config.remote_max_message_size != 0 && data.size() > s.config.remote_max_message_size) {
    return std::unexpected(SendError::TooLarge);
  }
  // Until the ack, messages stay ordered so that none overtakes the open.
  const bool ordered = ch.params.ordered || !ch.acked;
  if (data.empty()) {
    // Stands in for the empty message; the payload identifier tells the receiver to discard it.
    const std::uint8_t zero = 0;
    return s.send_raw(id, binary ? ppid::kBinaryEmpty : ppid::kStringEmpty, std::span(&zero, 1), ordered,
                      ch.params.reliability, ch.params.reliability_parameter);
  }
  return s.send_raw(id, binary ? ppid::kBinary : ppid::kString, data, ordered, ch.params.reliability,
                    ch.params.reliability_parameter);
}

void SctpTransport::close_channel(std::uint16_t id) {
  std::lock_guard lock(global().mutex);
  Impl& s = *impl_;
  auto it = s.channels.find(id);
  if (it == s.channels.end() || it->second.closing) return;
  it->second.closing = true;
  if (!s.is_connected) {
    // Nothing went out yet; there is nothing to reset.
    if (it->second.announced) s.events.push_back(ChannelClosed{id});
    s.channels.erase(it);
    return;
  }
  // The channel stays in the map until the peer has reset its side too, and ChannelClosed is
  // queued only then.
  s.pending_resets.insert(id);
  s.flush_resets();
}

bool SctpTransport::is_open(std::uint16_t id) const {
  std::lock_guard lock(global().mutex);
  auto it = impl_->channels.find(id);
  // A local channel counts as open once the peer has answered, which is later than the point where
  // send() starts to accept data.
  return impl_->is_connected && it != impl_->channels.end() && it->second.announced && !it->second.closing;
}

void SctpTransport::close() {
  std::lock_guard lock(global().mutex);
  Impl& s = *impl_;
  // Closing aborts the association, and packets this emits are still queued for poll_packet. With
  // the socket gone no notification can be read any more, so on_down is called directly.
  if (s.sock) {
    usrsctp_close(s.sock);
    s.sock = nullptr;
  }
  s.on_down("closed");
}

bool SctpTransport::connected() const {
  std::lock_guard lock(global().mutex);
  return impl_->is_connected;
}

bool SctpTransport::closed() const {
  std::lock_guard lock(global().mutex);
  return impl_->is_closed;
}

}  // namespace tavimo::rtc
