/*
 * Runs DTLS, SRTP and SCTP over one datagram flow without doing any I/O. Received datagrams and
 * timeouts drive the layers, then pump moves what they produce into out_ and events_, which the
 * caller drains with the two poll methods. SRTP and SCTP are created when DTLS reports that it is
 * connected; until then media sends fail, while channel opens wait in early_channels_. now_ holds
 * the latest time seen, for calls that are given none. Both queues can still be drained after
 * close.
 */
#include "rtc/dtls/secure_transport.hpp"

#include "rtc/demux.hpp"

namespace tavimo::rtc {

std::expected<SecureTransport, std::string> SecureTransport::create(SecureTransportConfig config, core::Instant now) {
  // SCTP has to agree with DTLS on the role, so whatever the caller put in config.sctp.role is
  // overwritten before the config is stored.
  config.sctp.role = config.role;
  auto dtls = DtlsTransport::create(
      DtlsConfig{
          .certificate = config.certificate,
          .role = config.role,
          .remote_fingerprints = config.remote_fingerprints,
          .mtu = config.mtu,
      },
      now);
  if (!dtls) return std::unexpected(dtls.error());
  SecureTransport t(std::move(config), std::move(*dtls));
  t.now_ = now;
  // The DTLS client takes even stream ids and the server odd ones, so the two sides cannot pick
  // the same id. Three early opens get 0, 2, 4 on a client and 1, 3, 5 on a server.
  t.next_early_id_ = t.config_.role == DtlsRole::Client ? 0 : 1;
  // Moves anything DTLS produced while being created into out_, so the caller can poll it before
  // the first datagram or timeout.
  t.pump(now);
  return t;
}

bool SecureTransport::handle_datagram(std::span<const std::uint8_t> datagram, core::Instant now) {
  const DatagramKind kind = classify_datagram(datagram);
  // now_ never runs backwards, even if a caller passes an older time.
  now_ = std::max(now_, now);
  if (kind != DatagramKind::Dtls && kind != DatagramKind::Rtp && kind != DatagramKind::Rtcp) return false;
  ++stats_.datagrams_in;
  stats_.bytes_in += datagram.size();
  // After close a datagram is still counted and claimed with true, so the caller does not try it
  // elsewhere, but it is dropped.
  if (closed_) return true;
  if (kind == DatagramKind::Dtls) {
    dtls_.handle_datagram(datagram, now);
    pump(now);
    return true;
  }
  if (!srtp_) {
    ++stats_.srtp_rejected;  // media before the keys: nothing can open it
    return true;
  }
  // Unprotecting works in place on an owned buffer, so the recycled one is taken to save an
  // allocation. clear() gives the moved-from vector a known state. On success the buffer leaves
  // with the event; on failure it goes back to spare_.
  std::vector<std::uint8_t> packet = std::move(spare_);
  spare_.clear();
  packet.assign(datagram.begin(), datagram.end());
  if (kind == DatagramKind::Rtp) {
    if (srtp_->unprotect_rtp(packet)) {
      events_.push_back(RtpReceived{std::move(packet)});
      return true;
    }
  } else {
    if (srtp_->unprotect_rtcp(packet)) {
      events_.push_back(RtcpReceived{std::move(packet)});
      return true;
    }
  }
  ++stats_.srtp_rejected;
  spare_ = std::move(packet);
  return true;
}

void SecureTransport::handle_timeout(core::Instant now) {
  if (closed_) return;
  now_ = std::max(now_, now);
  dtls_.handle_timeout(now);
  if (sctp_) sctp_->handle_timeout(now);
  pump(now);
}

// TransportConnected is queued before SCTP starts, so SCTP events come after it. If the SRTP
// session cannot be made, TransportFailed replaces it and SCTP is not started; if SCTP cannot be
// made, SRTP stays usable.
void SecureTransport::on_dtls_connected(const DtlsConnected& c, core::Instant now) {
  TransportConnected ev;
  if (c.srtp) {
    auto session = SrtpSession::create(*c.srtp, config_.srtp);
    if (session) {
      srtp_.emplace(std::move(*session));
      ev.srtp_profile = c.srtp->profile;
    } else {
      events_.push_back(TransportFailed{session.error()});
      return;
    }
  }
  events_.push_back(std::move(ev));
  if (!config_.data_channels) return;
  auto sctp = SctpTransport::create(config_.sctp, now);
  if (!sctp) {
    events_.push_back(SctpClosed{sctp.error()});
    return;
  }
  sctp_.emplace(std::move(*sctp));
  // The callers already hold these ids, so they are passed in explicitly instead of letting SCTP
  // choose.
  for (auto& [id, params] : early_channels_) (void)sctp_->open_channel(std::move(params), id);
  early_channels_.clear();
}

// Moves bytes between the layers until none has anything more to hand over.
void SecureTransport::pump(core::Instant now) {
  // One layer's output is another's input: DTLS data can make SCTP answer, and that answer must
  // become a DTLS datagram. Passes repeat until one finds nothing. sctp_ is tested after the DTLS
  // events because they may just have created it.
  for (bool progress = true; progress;) {
    progress = false;
    while (auto ev = dtls_.poll_event()) {
      progress = true;
      if (auto* c = std::get_if<DtlsConnected>(&*ev)) {
        on_dtls_connected(*c, now);
      } else if (auto* d = std::get_if<DtlsData>(&*ev)) {
        if (sctp_) sctp_->handle_packet(d->bytes, now);
      } else if (auto* f = std::get_if<DtlsFailed>(&*ev)) {
        events_.push_back(TransportFailed{std::move(f->reason)});
      } else if (std::holds_alternative<DtlsClosed>(*ev)) {
        if (sctp_) sctp_->close();
        events_.push_back(TransportClosed{});
      }
    }
    if (sctp_) {
      while (auto p = sctp_->poll_packet()) {
        progress = true;
        // Packets are taken from SCTP even when DTLS cannot carry them; they are then dropped, and
        // the loop still comes to an end.
        if (dtls_.state() == DtlsState::Connected) (void)dtls_.send(*p);
      }
      while (auto ev = sctp_->poll_event()) {
        progress = true;
        // One variant does not convert to another, so the visit unwraps the SCTP event and stores
        // its alternative in SecureEvent.
        std::visit([&](auto&& e) { events_.push_back(std::move(e)); }, std::move(*ev));
      }
    }
    while (auto d = dtls_.poll_datagram()) {
      progress = true;
      ++stats_.datagrams_out;
      stats_.bytes_out += d->size();
      out_.push_back(std::move(*d));
    }
  }
}

std::optional<std::vector<std::uint8_t>> SecureTransport::poll_datagram() {
  if (out_.empty()) return std::nullopt;
  auto d = std::move(out_.front());
  out_.pop_front();
  return d;
}

std::optional<SecureEvent> SecureTransport::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<core::Instant> SecureTransport::next_timeout() const {
  if (closed_) return std::nullopt;
  auto a = dtls_.next_timeout();
  auto b = sctp_ ? sctp_->next_timeout() : std::nullopt;
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

std::expected<void, std::string> SecureTransport::send_rtp(std::vector<std::uint8_t> packet) {
  if (!srtp_ || closed_) return std::unexpected("SRTP not keyed");
  // Protection changes the packet in place, so the size counted below is that of the protected
  // packet.
  if (auto r = srtp_->protect_rtp(packet); !r) return std::unexpected(r.error().message);
  ++stats_.datagrams_out;
  stats_.bytes_out += packet.size();
  out_.push_back(std::move(packet));
  return {};
}

std::expected<void, std::string> SecureTransport::send_rtcp(std::vector<std::uint8_t> packet) {
  if (!srtp_ || closed_) return std::unexpected("SRTP not keyed");
  if (auto r = srtp_->protect_rtcp(packet); !r) return std::unexpected(r.error().message);
  ++stats_.datagrams_out;
  stats_.bytes_out += packet.size();
  out_.push_back(std::move(packet));
  return {};
}

std::expected<std::uint16_t, std::string> SecureTransport::open_channel(DataChannelParams params) {
  if (closed_ || !config_.data_channels) return std::unexpected("no data channels on this connection");
  if (sctp_) {
    auto id = sctp_->open_channel(std::move(params));
    if (id) pump(now_);
    return id;
  }
  const std::uint16_t id = next_early_id_;
  next_early_id_ = static_cast<std::uint16_t>(next_early_id_ + 2);
  early_channels_.emplace_back(id, std::move(params));
  return id;
}

std::expected<void, SendError> SecureTransport::send_data(std::uint16_t id, std::span<const std::uint8_t> data,
                                                          bool binary) {
  if (!sctp_ || closed_) return std::unexpected(SendError::NotOpen);
  auto r = sctp_->send(id, data, binary);
  // No time is passed in, so the last one seen is used. Pumping here puts the encrypted data in
  // out_ before the call returns.
  pump(now_);
  return r;
}

void SecureTransport::close_channel(std::uint16_t id) {
  if (sctp_) {
    sctp_->close_channel(id);
    pump(now_);
    return;
  }
  // Before SCTP exists, closing merely forgets the request: no event is queued, and an unknown id
  // does nothing.
  std::erase_if(early_channels_, [&](const auto& c) { return c.first == id; });
}

bool SecureTransport::channel_open(std::uint16_t id) const { return sctp_ && sctp_->is_open(id); }

void SecureTransport::close() {
  if (closed_) return;
  // The order matters: SCTP's last packets need a DTLS layer that is still connected, so they are
  // pumped through before DTLS closes. closed_ is set last, once everything is queued.
  if (sctp_) sctp_->close();
  pump(now_);  // the ABORT and the channels' close events
  dtls_.close();
  while (auto d = dtls_.poll_datagram()) out_.push_back(std::move(*d));
  closed_ = true;
}

}  // namespace tavimo::rtc
