/*
 * Runs an OpenSSL DTLS session without a socket: received datagrams go into a queue that a custom
 * BIO reads, and what OpenSSL writes lands in a queue that poll_datagram empties. A client starts
 * the handshake in create(), a server with its first datagram. Completion exports the SRTP keys
 * and queues a connected event, after which records become data events. Calls that take a time
 * store it first, because the timer callback runs inside OpenSSL and reads it from there. After
 * each call the caller should drain both queues and ask next_timeout() again.
 */
#include "rtc/dtls/dtls_transport.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>

namespace tavimo::rtc {

namespace {

constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA";
// GCM first: libsrtp2 does it several times faster than counter mode with HMAC.
constexpr const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
// The label is fixed by DTLS-SRTP and feeds the key derivation, so a different text would give
// keys the peer does not have.
constexpr const char* kExporterLabel = "EXTRACTOR-dtls_srtp";

// Empties the error queue into one line. The size comparison spots the first error, which follows
// a colon; later ones follow semicolons.
std::string take_openssl_errors(std::string_view what) {
  std::string out(what);
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += out.size() == what.size() ? ": " : "; ";
    out += buf;
  }
  return out;
}

}  // namespace

// OpenSSL holds raw pointers to this object in the SSL and in the BIO, so its address must not
// change. Moving a DtlsTransport moves just the unique_ptr to it.
struct DtlsTransport::Impl {
  DtlsConfig config;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  DtlsState state = DtlsState::Handshaking;
  core::Instant now{};

  std::deque<std::vector<std::uint8_t>> incoming, outgoing;
  std::deque<DtlsEvent> events;
  std::vector<std::uint8_t> read_buffer;

  // Retransmission on the injected clock. OpenSSL keeps its own timer on the real time with the same
  // durations; when the deadline here passes first (a manual clock), OpenSSL's deadline, which it
  // hands to the BIO, is moved into the past so that DTLSv1_handle_timeout acts.
  std::optional<core::Instant> deadline;
  core::Duration interval{};
  // Points into the SSL object, so it is usable only while that lives. It stays null where OpenSSL
  // passes a copy, and handle_timeout then falls back to waiting another interval.
  timeval* openssl_deadline = nullptr;
  // Set by verify_cb so that drive_handshake can name the mismatch instead of giving OpenSSL's
  // general certificate error.
  bool fingerprint_mismatch = false;

  // SSL_free also releases the BIO attached to it. Both calls accept null, so a half-finished
  // create() can be undone here.
  ~Impl() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  // --- the datagram BIO: each write is one datagram, each read takes one.
  static BIO_METHOD* bio_method() {
    // Built on first use and shared by all transports; the static initialiser runs once even when
    // several threads arrive together.
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavimo datagram");
      BIO_meth_set_write(m, &Impl::bio_write);
      BIO_meth_set_read(m, &Impl::bio_read);
      BIO_meth_set_ctrl(m, &Impl::bio_ctrl);
      BIO_meth_set_create(m, [](BIO* b) {
        // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
        BIO_set_init(b, 1);
        return 1;
      });
      BIO_meth_set_destroy(m, [](BIO*) { return 1; });
      return m;
    }();
    return method;
  }

  // Accepts every datagram whole and never asks for a retry, so the outgoing queue grows until the
  // caller polls it.
  static int bio_write(BIO* b, const char* data, int len) {
    auto* self = static_cast<Impl*>(BIO_get_data(b));
    if (self == nullptr || len < 0) return -1;
    if (len > 0) {
      auto* p = reinterpret_cast<const std::uint8_t*>(data);
      self->outgoing.emplace_back(p, p + len);
    }
    return len;
  }

  static int bio_read(BIO* b, char* out, int len) {
    auto* self = static_cast<Impl*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    // The retry flag makes SSL_get_error report a wait for input; without it an empty queue would
    // look like a broken transport and fail the session.
    if (self == nullptr || self->incoming.empty()) {
      BIO_set_retry_read(b);
      return -1;
    }
    auto datagram = std::move(self->incoming.front());
    self->incoming.pop_front();
    // A datagram larger than the buffer loses its tail, as on a socket.
    int n = std::min<int>(len, static_cast<int>(datagram.size()));
    std::memcpy(out, datagram.data(), static_cast<std::size_t>(n));
    return n;
  }

  static long bio_ctrl(BIO* b, int cmd, long, void* ptr) {
    auto* self = static_cast<Impl*>(BIO_get_data(b));
    switch (cmd) {
      case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
#if OPENSSL_VERSION_NUMBER < 0x30200000L
        // Before 3.2 this points at the timer inside the SSL object (later versions pass a copy).
        if (self) self->openssl_deadline = static_cast<timeval*>(ptr);
#else
        (void)ptr;
#endif
        return 1;
      // OpenSSL flushes after writing a flight and takes a result of zero as failure, so this
      // can't fall through to the default.
      case BIO_CTRL_FLUSH: return 1;
      case BIO_CTRL_PENDING: return self && !self->incoming.empty() ? static_cast<long>(self->incoming.front().size()) : 0;
      case BIO_CTRL_WPENDING: return 0;
      case BIO_CTRL_DGRAM_QUERY_MTU:
      case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return self ? static_cast<long>(self->config.mtu) : 1200;
      // No overhead is reported, so the configured MTU counts DTLS bytes only; room for IP and UDP
      // headers must already be left out of it.
      case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD: return 0;
      default: return 0;
    }
  }

  // --- timer
  static unsigned int timer_cb(SSL* ssl, unsigned int previous_us) {
    auto* self = static_cast<Impl*>(SSL_get_app_data(ssl));
    if (self == nullptr) return previous_us == 0 ? 1'000'000 : previous_us * 2;
    if (previous_us == 0) {
      self->interval = self->config.initial_retransmit;
    } else {
      self->interval = std::min(self->interval * 2, self->config.max_retransmit);
    }
    self->deadline = self->now + self->interval;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(self->interval).count();
    // The upper bound is one hour in microseconds, which still fits the 32-bit result.
    return static_cast<unsigned int>(std::clamp<std::int64_t>(us, 1, 3'600'000'000LL));
  }

  // --- certificate check: only the SDP fingerprint vouches for the peer.
  static int verify_cb(X509_STORE_CTX* store, void*) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<Impl*>(SSL_get_app_data(ssl)) : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (self == nullptr || leaf == nullptr) return 0;
    for (const Fingerprint& want : self->config.remote_fingerprints) {
      auto got = fingerprint_of(leaf, want.algorithm);
      if (got && got->digest == want.digest) return 1;
    }
    ERR_clear_error();
    self->fingerprint_mismatch = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }

  // The first failure stands: once failed or closed, further calls change nothing and queue no
  // second event.
  void fail(std::string reason) {
    if (state == DtlsState::Failed || state == DtlsState::Closed) return;
    state = DtlsState::Failed;
    deadline.reset();
    events.push_back(DtlsFailed{std::move(reason)});
  }

  // OpenSSL stops its timer without a callback when the peer answers a flight. A zero from
  // DTLSv1_get_timeout reveals that, and the deadline here must go too or next_timeout() would
  // keep waking the caller.
  void after_call() {
    if (state != DtlsState::Handshaking) {
      deadline.reset();
      return;
    }
    timeval tv{};
    if (DTLSv1_get_timeout(ssl, &tv) == 0) deadline.reset();
  }

  void drive_handshake() {
    // SSL_get_error also looks at the thread's error queue, so an old entry could turn an ordinary
    // wait for input into a failure.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      on_connected();
      return;
    }
    int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      return;
    }
    if (fingerprint_mismatch) {
      ERR_clear_error();
      fail("DTLS fingerprint mismatch");
    } else {
      fail(take_openssl_errors("DTLS handshake failed"));
    }
  }

  // Without an agreed SRTP profile, or with one this stack does not know, the event goes out with
  // no keys and the connection still counts. A failed export, by contrast, ends in Failed and no
  // connected event is queued.
  void on_connected() {
    state = DtlsState::Connected;
    deadline.reset();
    DtlsConnected ev;
    if (const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl)) {
      if (auto profile = srtp_profile_from_id(static_cast<std::uint16_t>(p->id))) {
        // Each direction needs its own key and salt: a 16-byte key with a 14-byte salt makes 2 *
        // (16 + 14) = 60 bytes.
        const std::size_t len = 2 * (srtp_key_length(*profile) + srtp_salt_length(*profile));
        std::vector<std::uint8_t> material(len);
        if (SSL_export_keying_material(ssl, material.data(), len, kExporterLabel, std::strlen(kExporterLabel),
                                       nullptr, 0, 0) != 1) {
          fail(take_openssl_errors("DTLS keying material export failed"));
          return;
        }
        // Both ends export identical bytes, so the role has to decide which part protects outgoing
        // packets and which incoming ones.
        ev.srtp = split_srtp_keying_material(*profile, material, config.role == DtlsRole::Client);
      }
    }
    events.push_back(std::move(ev));
  }

  void drain_reads() {
    // Allocated on the first read, so a transport that never connects does not carry it. 65536
    // bytes exceed the 16384 of plaintext a DTLS record can hold, so one read takes a whole
    // record.
    if (read_buffer.empty()) read_buffer.resize(1 << 16);
    auto& buf = read_buffer;
    while (state == DtlsState::Connected) {
      ERR_clear_error();
      int r = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (r > 0) {
        // One datagram can hold several records, so reading goes on until OpenSSL asks for more
        // input.
        events.push_back(DtlsData{std::vector<std::uint8_t>(buf.begin(), buf.begin() + r)});
        continue;
      }
      int err = SSL_get_error(ssl, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        // A record that failed to decrypt is dropped by OpenSSL; keep going while input remains.
        if (incoming.empty()) break;
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) {
        state = DtlsState::Closed;
        events.push_back(DtlsClosed{});
        break;
      }
      fail(take_openssl_errors("DTLS read failed"));
      break;
    }
    incoming.clear();
  }
};

DtlsTransport::DtlsTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DtlsTransport::DtlsTransport(DtlsTransport&&) noexcept = default;
DtlsTransport& DtlsTransport::operator=(DtlsTransport&&) noexcept = default;
DtlsTransport::~DtlsTransport() = default;

// A failed setup step returns an error and lets impl free what was created. A client whose first
// handshake step fails is different: create() still succeeds, and the failure shows in state() and
// as a queued event.
std::expected<DtlsTransport, std::string> DtlsTransport::create(DtlsConfig config, core::Instant now) {
  if (!config.certificate) return std::unexpected("DTLS needs a certificate");
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->now = now;
  Impl& s = *impl;

  ERR_clear_error();
  s.ctx = SSL_CTX_new(DTLS_method());
  if (s.ctx == nullptr) return std::unexpected(take_openssl_errors("SSL_CTX_new"));
  SSL_CTX_set_min_proto_version(s.ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(s.ctx, DTLS1_2_VERSION);
  // The MTU comes from SSL_set_mtu instead of a query to the BIO, no session tickets are issued,
  // and renegotiation is refused, so the exported SRTP keys stay those of the one handshake.
  SSL_CTX_set_options(s.ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate(s.ctx, s.config.certificate->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(s.ctx, s.config.certificate->key()) != 1 || SSL_CTX_check_private_key(s.ctx) != 1) {
    return std::unexpected(take_openssl_errors("DTLS certificate"));
  }
  if (SSL_CTX_set_cipher_list(s.ctx, kCiphers) != 1) return std::unexpected(take_openssl_errors("DTLS ciphers"));
  if (SSL_CTX_set1_groups_list(s.ctx, "X25519:P-256:P-384") != 1) {
    return std::unexpected(take_openssl_errors("DTLS groups"));
  }
  // Returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(s.ctx, kSrtpProfiles) != 0) {
    return std::unexpected(take_openssl_errors("DTLS use_srtp"));
  }
  // A server requests a client certificate only because of these flags. Without them a peer could
  // connect without presenting one, and verify_cb would have nothing to compare.
  SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(s.ctx, &Impl::verify_cb, nullptr);

  s.ssl = SSL_new(s.ctx);
  if (s.ssl == nullptr) return std::unexpected(take_openssl_errors("SSL_new"));
  // Has to precede the handshake, since timer_cb and verify_cb find their Impl through this
  // pointer.
  SSL_set_app_data(s.ssl, &s);
  BIO* bio = BIO_new(Impl::bio_method());
  if (bio == nullptr) return std::unexpected(take_openssl_errors("BIO_new"));
  BIO_set_data(bio, &s);
  // One BIO serves both directions, and the SSL owns it from here on.
  SSL_set_bio(s.ssl, bio, bio);
  SSL_set_read_ahead(s.ssl, 1);
  if (SSL_set_mtu(s.ssl, static_cast<long>(s.config.mtu)) <= 0) return std::unexpected("DTLS MTU too small");
  // Installed before the client's first flight; otherwise OpenSSL would time that flight by its
  // own default and no deadline would be set here.
  DTLS_set_timer_cb(s.ssl, &Impl::timer_cb);
  if (s.config.role == DtlsRole::Client) {
    SSL_set_connect_state(s.ssl);
    s.drive_handshake();
    s.after_call();
  } else {
    SSL_set_accept_state(s.ssl);
  }
  return DtlsTransport(std::move(impl));
}

void DtlsTransport::handle_datagram(std::span<const std::uint8_t> datagram, core::Instant now) {
  Impl& s = *impl_;
  s.now = now;
  if (s.state == DtlsState::Failed || s.state == DtlsState::Closed || datagram.empty()) return;
  s.incoming.emplace_back(datagram.begin(), datagram.end());
  if (s.state == DtlsState::Handshaking) s.drive_handshake();
  // The datagram that finishes the handshake may carry application data behind it; after the
  // handshake every read also lets OpenSSL answer a peer's retransmitted final flight.
  if (s.state == DtlsState::Connected) s.drain_reads();
  // Input left behind by a failed or finished step must not be read as part of a later call.
  s.incoming.clear();
  s.after_call();
}

// Calling early, after the handshake or with no deadline set does nothing beyond storing the time.
void DtlsTransport::handle_timeout(core::Instant now) {
  Impl& s = *impl_;
  s.now = now;
  if (s.state != DtlsState::Handshaking || !s.deadline || now < *s.deadline) return;
  timeval left{};
  // The value written is one second after the epoch, which is long past on the real clock. Zero
  // would not do, since OpenSSL reads a zero deadline as no timer at all.
  if (DTLSv1_get_timeout(s.ssl, &left) == 1 && (left.tv_sec > 0 || left.tv_usec > 0) && s.openssl_deadline) {
    *s.openssl_deadline = timeval{1, 0};
  }
  ERR_clear_error();
  // A positive result means the flight was sent again, and timer_cb has by then set the next
  // deadline from the stored time. Zero means OpenSSL saw nothing expire.
  int r = DTLSv1_handle_timeout(s.ssl);
  if (r < 0) {
    s.fail(take_openssl_errors("DTLS handshake timed out"));
  } else if (r == 0 && s.deadline && now >= *s.deadline) {
    // OpenSSL's real-time timer is still running; try again after another interval.
    s.interval = std::min(s.interval * 2, s.config.max_retransmit);
    // With a 1 second interval expiring at 1 s, the next attempt falls at 1 + 2 = 3 s. Leaving the
    // old deadline would make the caller's timer fire again at once.
    s.deadline = now + s.interval;
  }
  ERR_clear_error();
  s.after_call();
}

std::expected<void, std::string> DtlsTransport::send(std::span<const std::uint8_t> bytes) {
  Impl& s = *impl_;
  if (s.state != DtlsState::Connected) return std::unexpected("DTLS not connected");
  if (bytes.empty()) return {};
  ERR_clear_error();
  // DTLS does not split application data over several records, so a message too large for one is
  // an error. A failed write leaves the session connected and queues no event.
  int r = SSL_write(s.ssl, bytes.data(), static_cast<int>(bytes.size()));
  if (r <= 0) return std::unexpected(take_openssl_errors("DTLS write failed"));
  return {};
}

// The close_notify only enters the outgoing queue, so the caller must still poll it out. During
// the handshake none is sent. A local close queues no DtlsClosed event, and a failed transport
// stays Failed.
void DtlsTransport::close() {
  Impl& s = *impl_;
  if (s.state == DtlsState::Connected) {
    ERR_clear_error();
    SSL_shutdown(s.ssl);
    ERR_clear_error();
  }
  if (s.state != DtlsState::Failed) s.state = DtlsState::Closed;
  s.deadline.reset();
}

std::optional<std::vector<std::uint8_t>> DtlsTransport::poll_datagram() {
  if (impl_->outgoing.empty()) return std::nullopt;
  auto d = std::move(impl_->outgoing.front());
  impl_->outgoing.pop_front();
  return d;
}

std::optional<DtlsEvent> DtlsTransport::poll_event() {
  if (impl_->events.empty()) return std::nullopt;
  auto e = std::move(impl_->events.front());
  impl_->events.pop_front();
  return e;
}

std::optional<core::Instant> DtlsTransport::next_timeout() const { return impl_->deadline; }
DtlsState DtlsTransport::state() const { return impl_->state; }
DtlsRole DtlsTransport::role() const { return impl_->config.role; }

std::string DtlsTransport::cipher() const {
  const char* name = SSL_get_cipher_name(impl_->ssl);
  return name ? name : "";
}

}  // namespace tavimo::rtc
