/*
 * Sans-I/O facade over the ICE, DTLS/SRTP, SCTP and media layers of one peer connection: it opens
 * no socket and starts no timer. The caller passes in datagrams and the time, then calls
 * poll_output, which hands out queued datagrams first, then events, then the next wake-up time.
 * Calls that change a layer end in drain, which moves the results into transmits_ and events_. ICE
 * picks the route, the route starts the secure transport, and that transport carries media and
 * data channels. SdpApi, Channel, StreamTx and StreamRx are thin handles that reach back into the
 * Rtc they came from, and calls without a time argument use now_, the latest instant seen.
 */
#include "rtc/rtc.hpp"

#include <algorithm>

#include "rtc/demux.hpp"
#include "rtc/dtls/secure_transport.hpp"

namespace tavimo::rtc {
namespace {

// Bounds the memory spent on DTLS datagrams held while there is no secure transport yet; those
// beyond the limit are dropped, and DTLS itself resends lost handshake flights.
constexpr std::size_t kMaxEarlyDtls = 16;
constexpr auto kIdleTimeout = std::chrono::seconds(1);

DataChannelParams channel_params(const DataChannelConfig& c) {
  DataChannelParams p;
  p.label = c.label;
  p.protocol = c.protocol;
  p.ordered = c.ordered;
  // The optional is tested for presence, not value, so a limit of 0 still selects MaxRetransmits
  // with parameter 0. Without a limit the default reliability of DataChannelParams stays in place.
  if (c.max_retransmits) {
    p.reliability = Reliability::MaxRetransmits;
    p.reliability_parameter = *c.max_retransmits;
  }
  return p;
}

// Inverse of channel_params, used for channels the peer opened. A reliability other than
// MaxRetransmits leaves max_retransmits empty.
DataChannelConfig channel_config(const DataChannelParams& p) {
  DataChannelConfig c;
  c.label = p.label;
  c.protocol = p.protocol;
  c.ordered = p.ordered;
  if (p.reliability == Reliability::MaxRetransmits) c.max_retransmits = static_cast<std::uint16_t>(p.reliability_parameter);
  return c;
}

// Reduced-size RTCP only when every media line of the remote description allows it.
bool rtcp_rsize(const sdp::SessionDescription& sd) {
  // Stays false when no active audio or video line exists, so a description with data channels
  // alone does not turn reduced-size RTCP on. Audio with the attribute and video without it gives
  // false; if the video line is rejected, the audio line alone decides and the result is true.
  bool any = false;
  for (const auto& m : sd.media) {
    if (m.rejected() || (m.kind != MediaKind::Audio && m.kind != MediaKind::Video)) continue;
    if (!m.rtcp_rsize) return false;
    any = true;
  }
  return any;
}

// An empty optional means no deadline, so it must lose to a real one: empty and 5 s gives 5 s, 3 s
// and 5 s gives 3 s, and two empty ones stay empty.
std::optional<core::Instant> earliest(std::optional<core::Instant> a, std::optional<core::Instant> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

}  // namespace

// ---- SdpApi -------------------------------------------------------------------------------------------

Mid SdpApi::add_media(MediaKind kind, Direction direction, std::optional<SimulcastSend> simulcast) {
  return change_.add_media(kind, direction, std::move(simulcast));
}

ChannelId SdpApi::add_channel(DataChannelConfig config) { return change_.add_channel(std::move(config)); }

// Ends the change and yields the offer to send, if one is needed. The channel sync and the drain
// run even without an offer, because a channel added while the transport is already up can be
// opened at once.
std::optional<std::pair<SdpOffer, SdpPendingOffer>> SdpApi::apply() {
  auto applied = change_.apply();
  if (applied) rtc_->offered();
  rtc_->sync_channels();
  rtc_->drain(rtc_->now_);
  return applied;
}

// ---- Rtc ----------------------------------------------------------------------------------------------

std::expected<Rtc, RtcError> Rtc::create(PeerConfig config, core::Instant now) {
  return create(std::move(config), now, core::system_clock().wall_now());
}

// The wall-clock time is a separate argument, so a caller can supply both clocks itself; the
// shorter overload reads the system clock. Any failure is returned before an Rtc exists.
std::expected<Rtc, RtcError> Rtc::create(PeerConfig config, core::Instant now, core::WallTime wall_now) {
  // One-time library set-up here rather than on the datagram that completes the DTLS handshake.
  if (auto srtp = SrtpSession::init_library(); !srtp) return std::unexpected(RtcError{"srtp: " + srtp.error()});
  SctpTransport::init_library();
  auto certificate = DtlsCertificate::generate();
  if (!certificate) return std::unexpected(RtcError{"certificate: " + certificate.error()});
  return Rtc(std::move(config), std::move(*certificate), ice::Credentials::random(), now, wall_now);
}

// The same credentials go to the negotiation, which advertises them, and to the ICE agent, which
// checks incoming requests against them; if the two differed, every check from the peer would be
// dropped. The fingerprint is read through certificate_, so that member has to be initialised
// before negotiation_. The agent starts as controlled, and offered() changes that.
Rtc::Rtc(PeerConfig config, std::shared_ptr<const DtlsCertificate> certificate, ice::Credentials credentials,
         core::Instant now, core::WallTime wall_now)
    : config_(config),
      certificate_(std::move(certificate)),
      negotiation_(std::move(config),
                   LocalTransport{credentials, sdp::Fingerprint{"sha-256", fingerprint_hex(certificate_->fingerprint().digest)},
                                  {}, false}),
      ice_(ice::IceAgentConfig{.local = credentials, .controlling = false, .tie_breaker = std::nullopt, .timings = {}}, now),
      media_(MediaSessionConfig::from(config_), now, wall_now),
      now_(now) {
  // A zero or negative interval leaves statistics off; otherwise handle_timeout would find the
  // next report due at every call.
  if (config_.stats_interval && config_.stats_interval->count() > 0) next_stats_ = now + *config_.stats_interval;
}

// The special members are defaulted here, where SecureTransport is a complete type, because the
// unique_ptr in secure_ needs that to destroy it.
Rtc::Rtc(Rtc&&) noexcept = default;
Rtc& Rtc::operator=(Rtc&&) noexcept = default;
Rtc::~Rtc() = default;

const ice::Credentials& Rtc::local_credentials() const { return ice_.local_credentials(); }
const Fingerprint& Rtc::local_fingerprint() const { return certificate_->fingerprint(); }

// The ICE agent validates first, so a refused candidate never gets into a description. The agent
// reports success for a duplicate too, hence the search before the candidate is added to the list
// used for later descriptions.
std::expected<void, RtcError> Rtc::add_local_candidate(const ice::Candidate& candidate) {
  if (auto r = ice_.add_local_candidate(candidate); !r) return std::unexpected(RtcError{r.error()});
  auto& locals = negotiation_.local_transport().candidates;
  if (std::find(locals.begin(), locals.end(), candidate) == locals.end()) locals.push_back(candidate);
  drain(now_);
  return {};
}

std::expected<void, RtcError> Rtc::add_remote_candidate(const ice::Candidate& candidate) {
  // Until there is a remote description the candidate is only stored, and remote_described passes
  // it on later. Success on this path therefore says nothing about whether the agent will take it.
  if (!negotiation_.remote()) {
    early_remote_.push_back(candidate);
    return {};
  }
  if (auto r = ice_.add_remote_candidate(candidate, now_); !r) return std::unexpected(RtcError{r.error()});
  drain(now_);
  return {};
}

// Accepts a candidate as it is commonly pasted or signalled: surrounding blanks, a trailing line
// end and a leading "a=" are removed before parsing. For example, " a=candidate:1 1 udp ..."
// followed by CR LF is parsed as "candidate:1 1 udp ...".
std::expected<ice::Candidate, RtcError> Rtc::parse_candidate(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n'))
    line.remove_suffix(1);
  while (line.starts_with("a=")) line.remove_prefix(2);
  auto c = ice::Candidate::parse(line);
  if (!c) return std::unexpected(RtcError{c.error()});
  return *c;
}

SdpApi Rtc::sdp_api() { return SdpApi(*this, negotiation_.change()); }

// Only the first offer decides the role. Once a remote description exists, later offers leave it
// alone, so renegotiation does not turn the roles round on a running connection.
void Rtc::offered() {
  // The offerer controls ICE (a lite remote makes the agent control anyway).
  if (!negotiation_.remote()) ice_.set_controlling(true);
}

std::expected<SdpAnswer, RtcError> Rtc::accept_offer(const SdpOffer& offer) {
  // accept_offer of the negotiation returns just the answer, so the media lines it added are found
  // by comparing the mids from before and after.
  std::vector<Mid> before;
  for (const auto& m : negotiation_.media()) before.push_back(m.mid);
  auto answer = negotiation_.accept_offer(offer);
  if (!answer) return std::unexpected(RtcError{answer.error().message});
  // The answering side is controlled. This has to come before remote_described, which may force
  // the controlling role again for a lite peer, and it is skipped once the secure transport is
  // running.
  if (!secure_) ice_.set_controlling(false);
  std::vector<Mid> added;
  for (const auto& m : negotiation_.media())
    if (std::find(before.begin(), before.end(), m.mid) == before.end()) added.push_back(m.mid);
  remote_described(added, {}, rtcp_rsize(offer.description));
  return std::move(*answer);
}

std::expected<void, RtcError> Rtc::accept_answer(SdpPendingOffer pending, const SdpAnswer& answer) {
  auto changes = negotiation_.accept_answer(std::move(pending), answer);
  if (!changes) return std::unexpected(RtcError{changes.error().message});
  remote_described(changes->media_added, changes->media_changed, rtcp_rsize(answer.description));
  return {};
}

// Common tail of both negotiation directions; the negotiation must already hold a remote
// description, since it is dereferenced unchecked. Credentials are set before candidates are
// added, and media_ learns the new lines before the transport can start delivering packets for
// them.
void Rtc::remote_described(const std::vector<Mid>& added, const std::vector<Mid>& changed, bool rsize) {
  const auto& remote = *negotiation_.remote();
  if (!ice_.remote_credentials()) {
    ice_.set_remote_credentials(remote.credentials);
    if (remote.ice_lite) ice_.set_remote_lite(true);
  }
  // Results are ignored on purpose: one unusable candidate, such as a TCP one, must not fail the
  // whole description. Candidates repeated from an earlier description do no harm, as the agent
  // reports success for a known address.
  for (const auto& c : remote.candidates) (void)ice_.add_remote_candidate(c, now_);
  for (const auto& c : early_remote_) (void)ice_.add_remote_candidate(c, now_);
  early_remote_.clear();
  if (remote.end_of_candidates) ice_.end_of_remote_candidates();

  for (const auto& mid : added) {
    const auto* line = negotiation_.media(mid);
    if (!line) continue;
    events_.push_back(events::MediaAdded{line->mid, line->kind, line->direction, line->send_rids, line->recv_rids});
  }
  for (const auto& mid : changed)
    if (const auto* line = negotiation_.media(mid)) events_.push_back(events::MediaChanged{line->mid, line->direction});
  media_.set_media(negotiation_.media(), rsize);
  // ICE may have chosen a route while something start_secure needs was still lacking; this is the
  // second chance to start once a description supplies it.
  if (route_ && !secure_) start_secure(now_);
  sync_channels();
  drain(now_);
}

// Creates the DTLS transport once a route is selected and the remote description, DTLS role and
// fingerprint are all known. If one is lacking it returns quietly, and a later description or pair
// change tries again. It must not call drain, because drain calls it.
void Rtc::start_secure(core::Instant now) {
  if (secure_ || !alive_) return;
  const auto& remote = negotiation_.remote();
  auto client = negotiation_.dtls_client();
  if (!remote || !client || !remote->fingerprint) return;
  auto fingerprint = parse_fingerprint(remote->fingerprint->hash_function + " " + remote->fingerprint->value);
  if (!fingerprint) {
    die("remote fingerprint: " + fingerprint.error());
    return;
  }
  SecureTransportConfig config;
  config.certificate = certificate_;
  config.role = *client ? DtlsRole::Client : DtlsRole::Server;
  config.remote_fingerprints = {*fingerprint};
  const auto& app = negotiation_.application();
  config.data_channels = app.has_value();
  // The SCTP ports and message size are read from the application section at this moment and go
  // into the transport when it is created. A peer that named no maximum message size gets the
  // default.
  if (app) {
    config.sctp.local_port = app->local_sctp_port;
    config.sctp.remote_port = app->remote_sctp_port;
    config.sctp.remote_max_message_size =
        app->remote_max_message_size ? *app->remote_max_message_size : kDefaultRemoteMaxMessageSize;
  }
  auto secure = SecureTransport::create(std::move(config), now);
  if (!secure) {
    die("dtls: " + secure.error());
    return;
  }
  secure_ = std::make_unique<SecureTransport>(std::move(*secure));
  // Datagrams that came before the transport existed are replayed in arrival order, so the
  // handshake continues without waiting for the peer to resend. The explicit clear is needed
  // because a moved-from vector has no guaranteed content.
  auto early = std::move(early_dtls_);
  early_dtls_.clear();
  for (const auto& d : early) secure_->handle_datagram(d, now);
  sync_channels();
}

// Opens the data channels the changes asked for, once there is an SCTP transport to carry them.
void Rtc::sync_channels() {
  if (!secure_ || !negotiation_.application()) return;
  for (const auto& [id, config] : negotiation_.channels()) {
    // Channels already listed are skipped, which makes it harmless to call this after every
    // change, description and transport start.
    if (channel_entry(id)) continue;
    ChannelEntry entry{id, config, std::nullopt, false};
    if (auto stream = secure_->open_channel(channel_params(config))) entry.stream = *stream;
    channels_.push_back(std::move(entry));
  }
}

// Entries without a stream hold an empty optional, which never equals a number, so they cannot
// match. The pointer is good only until channels_ next grows.
Rtc::ChannelEntry* Rtc::channel_by_stream(std::uint16_t stream) {
  for (auto& c : channels_)
    if (c.stream == stream) return &c;
  return nullptr;
}

Rtc::ChannelEntry* Rtc::channel_entry(ChannelId id) {
  for (auto& c : channels_)
    if (c.id == id) return &c;
  return nullptr;
}

// The first reason wins: later calls do nothing, so the application sees at most one Closed event.
void Rtc::die(std::string reason) {
  if (!alive_) return;
  alive_ = false;
  events_.push_back(events::Closed{std::move(reason)});
}

bool Rtc::is_alive() const { return alive_ && ice_.is_alive(); }

void Rtc::disconnect() {
  if (secure_) {
    // Closing comes before the drain so that whatever the transport sends as its farewell is
    // already in transmits_. poll_output hands out datagrams before events, so the caller can send
    // it before it sees Closed.
    secure_->close();
    drain(now_);
  }
  die("closed locally");
}

// Tells a caller whether a datagram belongs to this peer without changing any state. ICE is asked
// first; DTLS, RTP and RTCP are then matched by destination, against the selected route or else
// any local candidate's sending address.
bool Rtc::accepts(const SocketAddress& source, const SocketAddress& destination,
                  std::span<const std::uint8_t> contents) const {
  if (ice_.accepts(source, destination, contents)) return true;
  auto kind = classify_datagram(contents);
  if (kind != DatagramKind::Dtls && kind != DatagramKind::Rtp && kind != DatagramKind::Rtcp) return false;
  const auto dst = destination.canonical();
  if (route_ && route_->first == dst) return true;
  return std::any_of(ice_.local_candidates().begin(), ice_.local_candidates().end(),
                     [&](const ice::Candidate& c) { return c.send_address().canonical() == dst; });
}

std::expected<void, RtcError> Rtc::handle_receive(core::Instant now, const SocketAddress& source,
                                                  const SocketAddress& destination,
                                                  std::span<const std::uint8_t> contents) {
  // Time never runs backwards here: a call with an older instant is handled at the latest one
  // already seen, so deadlines derived from now_ stay in order.
  now_ = std::max(now_, now);
  bytes_received_ += contents.size();
  if (ice_.accepts(source, destination, contents)) {
    ice_.handle_datagram(now_, source, destination, contents);
  } else if (secure_) {
    secure_->handle_datagram(contents, now_);
  } else if (classify_datagram(contents) == DatagramKind::Dtls && early_dtls_.size() < kMaxEarlyDtls) {
    early_dtls_.emplace_back(contents.begin(), contents.end());
  }
  drain(now_);
  return {};
}

std::expected<void, RtcError> Rtc::handle_timeout(core::Instant now) {
  now_ = std::max(now_, now);
  ice_.handle_timeout(now_);
  if (secure_) {
    // The secure and media layers are called only when their own deadline has passed, whereas the
    // ICE agent above checks its own deadlines and can be called early.
    if (auto t = secure_->next_timeout(); t && *t <= now_) secure_->handle_timeout(now_);
  }
  if (auto t = media_.next_timeout(); t && *t <= now_) media_.handle_timeout(now_);
  if (next_stats_ && *next_stats_ <= now_) {
    events_.push_back(events::PeerStats{now_, bytes_sent_, bytes_received_, media_.rtt()});
    *next_stats_ += *config_.stats_interval;
    // After a long gap missed reports are skipped, not sent in a burst. With a 1 s interval and a
    // report due at 10 s, a call at 10.3 s sets the next to 11 s; a call at 12.5 s finds 11 s
    // already past and sets 13.5 s.
    if (*next_stats_ <= now_) *next_stats_ = now_ + *config_.stats_interval;
  }
  drain(now_);
  return {};
}

// Moves everything the layers have to hand over until none has anything more. Each stage only feeds
// the stages after it (ICE -> secure transport events -> media -> secure datagrams), so one pass takes
// all unless ICE moved: its events can start the secure transport, so ICE is asked again.
void Rtc::drain(core::Instant now) {
  // Any layer may have changed its deadline, so the cached wake-up time is discarded and
  // poll_output works it out anew.
  timeout_.reset();
  for (bool progress = true; progress;) {
    progress = false;
    while (auto t = ice_.poll_transmit()) {
      progress = true;
      transmits_.push_back(Transmit{t->source, t->destination, std::move(t->bytes)});
    }
    while (auto e = ice_.poll_event()) {
      progress = true;
      if (auto* s = std::get_if<ice::IceStateChanged>(&*e)) {
        events_.push_back(events::IceConnectionStateChange{s->state});
        if (s->state == IceState::Failed) die("ice failed");
      } else if (auto* p = std::get_if<ice::SelectedPairChanged>(&*e)) {
        // The route must be stored before the transport starts, because the datagram stage below
        // discards output while route_ is empty.
        route_ = std::make_pair(p->source, p->destination);
        if (!secure_) start_secure(now);
      }
    }
    // Both ICE queues are empty at this point, and the stages below all need the secure transport.
    if (!secure_) break;
    while (auto e = secure_->poll_event()) {
      std::visit(
          [&](auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, TransportConnected>) {
              // Connected is reported once, however often the transport announces it.
              if (!connected_) {
                connected_ = true;
                events_.push_back(events::Connected{});
              }
            } else if constexpr (std::is_same_v<T, TransportFailed>) {
              die("dtls: " + ev.reason);
            } else if constexpr (std::is_same_v<T, TransportClosed>) {
              die("closed by peer");
            } else if constexpr (std::is_same_v<T, RtpReceived>) {
              media_.handle_rtp(ev.packet, now);
              // The packet buffer goes back for reuse only after the media session has finished
              // reading it; the RTCP branch keeps the same order.
              secure_->recycle(std::move(ev.packet));
            } else if constexpr (std::is_same_v<T, RtcpReceived>) {
              media_.handle_rtcp(ev.packet, now);
              secure_->recycle(std::move(ev.packet));
            } else if constexpr (std::is_same_v<T, ChannelOpen>) {
              auto* entry = channel_by_stream(ev.id);
              // An unknown stream means the peer opened the channel, so it gets an entry with an
              // id from the separate remote counter. A channel opened locally already has its
              // entry and is only marked open.
              if (!entry) {
                channels_.push_back(ChannelEntry{next_remote_channel_++, channel_config(ev.params), ev.id, false});
                entry = &channels_.back();
              }
              entry->open = true;
              events_.push_back(events::ChannelOpen{entry->id, entry->config.label});
            } else if constexpr (std::is_same_v<T, ChannelMessage>) {
              if (auto* entry = channel_by_stream(ev.id))
                events_.push_back(events::ChannelData{entry->id, ev.binary, std::move(ev.data)});
            } else if constexpr (std::is_same_v<T, ChannelClosed>) {
              if (auto* entry = channel_by_stream(ev.id)) {
                // The entry stays in channels_ after closing, so existing handles can still read
                // its label, while write returns false because open is no longer set.
                entry->open = false;
                events_.push_back(events::ChannelClose{entry->id});
              }
            }
            // SctpConnected and SctpClosed: the channels report for themselves.
          },
          *e);
    }
    while (auto p = media_.poll_packet(now)) {
      // Packets made before the SRTP keys exist are taken out and dropped, which empties the queue
      // instead of letting stale feedback build up.
      if (!secure_->srtp_ready()) continue;
      (void)(p->rtcp ? secure_->send_rtcp(std::move(p->bytes)) : secure_->send_rtp(std::move(p->bytes)));
    }
    // Polled last, because the channel and media work above may have produced datagrams that
    // should leave in the same pass.
    while (auto d = secure_->poll_datagram()) {
      if (route_) transmits_.push_back(Transmit{route_->first, route_->second, std::move(*d)});
    }
  }
  while (auto e = media_.poll_event()) std::visit([&](auto& m) { events_.push_back(std::move(m)); }, *e);
}

std::optional<core::Instant> Rtc::next_timeout() const {
  auto t = earliest(ice_.poll_timeout(), next_stats_);
  if (secure_) t = earliest(t, secure_->next_timeout());
  return earliest(t, media_.next_timeout());
}

std::expected<Output, RtcError> Rtc::poll_output() {
  if (!transmits_.empty()) {
    auto t = transmits_.take_front();
    // Bytes count as sent when they are handed to the caller, not when they are queued, so the
    // statistics leave out what still waits here.
    bytes_sent_ += t.contents.size();
    return Output{std::move(t)};
  }
  if (!events_.empty()) {
    auto e = events_.take_front();
    return Output{std::move(e)};
  }
  // The wake-up time is cached until the next drain, so repeated polling returns the same instant.
  // An overdue deadline is raised to now_: 4.9 s at time 5 s becomes 5 s. With no deadline at all
  // the caller is asked back after kIdleTimeout.
  if (!timeout_) {
    auto t = next_timeout();
    timeout_ = t ? std::max(*t, now_) : now_ + kIdleTimeout;
  }
  return Output{Timeout{*timeout_}};
}

std::vector<PayloadParams> Rtc::payload_table() const { return negotiation_.payload_table(); }
std::optional<PayloadParams> Rtc::codec_params(std::uint8_t pt) const { return negotiation_.payload(pt); }

// ---- Channels -----------------------------------------------------------------------------------------

std::optional<Channel> Rtc::channel(ChannelId id) {
  if (!channel_entry(id)) return std::nullopt;
  return Channel(*this, id);
}

const std::string& Channel::label() const { return rtc_->channel_entry(id_)->config.label; }

// Returns true when the data was taken, false when the channel is not open or the transport would
// block, so the caller may try again later, and an error for anything else. The drain puts the
// resulting datagrams in line for poll_output.
std::expected<bool, RtcError> Channel::write(bool binary, std::span<const std::uint8_t> data) {
  auto* entry = rtc_->channel_entry(id_);
  if (!entry || !entry->open || !entry->stream || !rtc_->secure_) return false;
  auto r = rtc_->secure_->send_data(*entry->stream, data, binary);
  rtc_->drain(rtc_->now_);
  if (r) return true;
  switch (r.error()) {
    case SendError::NotOpen:
    case SendError::WouldBlock: return false;
    default: return std::unexpected(RtcError{std::string("channel write: ") + to_string(r.error())});
  }
}

void Channel::close() {
  auto* entry = rtc_->channel_entry(id_);
  if (!entry || !entry->stream || !rtc_->secure_) return;
  rtc_->secure_->close_channel(*entry->stream);
  rtc_->drain(rtc_->now_);
}

// ---- Streams ------------------------------------------------------------------------------------------

std::optional<StreamTx> Rtc::stream_tx(std::string_view mid, std::optional<std::string_view> rid) {
  auto* s = media_.send_stream(mid, rid);
  if (!s) return std::nullopt;
  return StreamTx(*this, *s);
}

std::optional<StreamRx> Rtc::stream_rx(std::string_view mid, std::optional<std::string_view> rid) {
  auto* s = media_.receive_stream(mid, rid);
  if (!s) return std::nullopt;
  return StreamRx(*this, *s);
}

// Picks the stream to read when the caller knows only the mid. A stream without a rid is
// preferred; otherwise the simulcast layer with the latest arrival is taken, so layers last heard
// at 5 s and 9 s give the second. Layers that have received nothing are passed over.
std::optional<StreamRx> Rtc::current_stream_rx(std::string_view mid) {
  if (auto plain = stream_rx(mid)) return plain;
  ReceiveStream* latest = nullptr;
  for (ReceiveStream* s : media_.receive_streams()) {
    if (s->mid() != mid || !s->last_arrival()) continue;
    if (!latest || *s->last_arrival() > *latest->last_arrival()) latest = s;
  }
  if (!latest) return std::nullopt;
  return StreamRx(*this, *latest);
}

namespace {
// The view points into the stream's own rid and copies nothing, so it is meant for use within a
// single call.
std::optional<std::string_view> rid_view(const std::optional<Rid>& rid) {
  return rid ? std::optional<std::string_view>(*rid) : std::nullopt;
}
}  // namespace

const Mid& StreamTx::mid() const { return stream_->mid(); }
const std::optional<Rid>& StreamTx::rid() const { return stream_->rid(); }
std::uint32_t StreamTx::ssrc() const { return stream_->ssrc(); }
std::optional<std::uint32_t> StreamTx::rtx_ssrc() const { return stream_->rtx_ssrc(); }

std::expected<void, RtcError> StreamTx::write_rtp(RtpWrite packet) {
  // Media written before the keys exist would only pile up and leave late in one burst.
  if (!rtc_->secure_ || !rtc_->secure_->srtp_ready()) return std::unexpected(RtcError{"media is not connected"});
  // The line is looked up for every packet, so a payload type that a renegotiation removed is
  // refused from then on.
  const auto* line = rtc_->negotiation_.media(stream_->mid());
  if (!line || std::none_of(line->payloads.begin(), line->payloads.end(),
                            [&](const PayloadParams& p) { return p.pt == packet.payload_type; }))
    return std::unexpected(RtcError{"payload type " + std::to_string(packet.payload_type) + " is not negotiated"});
  rtc_->media_.write_rtp(*stream_, std::move(packet), rtc_->now_);
  rtc_->drain(rtc_->now_);
  return {};
}

void StreamTx::set_retransmission(RetransmissionSettings settings) { stream_->set_retransmission(settings); }
RetransmissionSettings StreamTx::retransmission() const { return stream_->retransmission(); }
SendQueueState StreamTx::queue_state() const { return stream_->send_queue_state(); }
const SendCounters& StreamTx::counters() const { return stream_->counters(); }
bool StreamTx::nack_enabled() const { return stream_->nack_enabled(); }

const Mid& StreamRx::mid() const { return stream_->mid(); }
const std::optional<Rid>& StreamRx::rid() const { return stream_->rid(); }
const ReceiveCounters& StreamRx::counters() const { return stream_->counters(); }

void StreamRx::request_keyframe(KeyframeKind kind) {
  rtc_->media_.request_keyframe(stream_->mid(), rid_view(stream_->rid()), kind);
  // Draining at once puts the keyframe request in line for sending instead of leaving it until the
  // next datagram or timeout.
  rtc_->drain(rtc_->now_);
}

void StreamRx::limit_bitrate(double bps) {
  rtc_->media_.limit_bitrate(stream_->mid(), rid_view(stream_->rid()), bps);
  rtc_->drain(rtc_->now_);
}

}  // namespace tavimo::rtc
