/*
 * Runs one peer connection on an executor with two coroutines. `read` waits for the socket, hands
 * datagrams to the peer and wakes `drive`; `drive` polls the peer for output until it reports a
 * timeout, then sleeps until that deadline or the next wake. Methods that give the peer new work
 * therefore end with wake(). Each coroutine holds a shared pointer to the leg, so a started leg
 * lives until both have ended, which stop() brings about. Nothing here locks, so calls must not
 * run at the same time as the coroutines.
 */
#include "testing/room_server/media_leg.hpp"

// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/peer/address.hpp"
#include "client/peer/peer.hpp"
#include "client/peer/peer_config.hpp"
#include "client/peer/udp_batch.hpp"
#include "core/log.hpp"
#include "rtc/demux.hpp"

namespace tavimo::room_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr core::Duration kSendLimit = 1s;
// What waits on the socket when it becomes readable is read with one recvmmsg of up to this many datagrams;
// one longer than a slot is cut, so dropped.
constexpr std::size_t kReadBatch = 32;
constexpr std::size_t kReadSlotBytes = 2048;

}  // namespace

struct MediaLeg::Loop {
  explicit Loop(const asio::any_io_executor& executor) : deadline(executor), wake(executor) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  // The stack's deadline stays armed across waits; a wait is on `wake`, which never expires and ends when
  // the deadline fires or a wake-up cancels it.
  asio::steady_timer deadline;
  std::optional<Instant> armed;
  asio::steady_timer wake;
  // The Closed event brings the reason; it is kept here for the Closed output that ends the leg.
  std::string close_reason;

  void arm(const std::shared_ptr<MediaLeg>& leg, Instant at);

  static asio::awaitable<void> read(std::shared_ptr<MediaLeg> leg);
  static asio::awaitable<void> drive(std::shared_ptr<MediaLeg> leg);
};

rtc::PeerConfig media_leg_config() {
  auto config = client::peer_config(true);
  // No audio history to resend from: NACK and RTX for audio are not negotiated, so a viewer never asks.
  for (auto& p : config.codecs)
    if (p.codec == rtc::Codec::Opus) {
      p.fb_nack = false;
      p.resend.reset();
    }
  return config;
}

MediaLeg::MediaLeg(LegId id, const core::Clock& clock, std::unique_ptr<client::Peer> peer,
                   const asio::any_io_executor& executor)
    : id_(id), clock_(&clock), peer_(std::move(peer)), loop_(std::make_unique<Loop>(executor)) {}

MediaLeg::~MediaLeg() = default;

// Builds the leg only; neither coroutine runs before start().
std::expected<std::shared_ptr<MediaLeg>, std::string> MediaLeg::create(const asio::any_io_executor& executor,
                                                                     const core::Clock& clock, LegId id,
                                                                     const rtc::SocketAddress& local) {
  auto peer = client::Peer::create(executor, media_leg_config(), local, true, clock);
  if (!peer) return std::unexpected(peer.error().to_string());
  return std::shared_ptr<MediaLeg>(
      new MediaLeg(id, clock, std::make_unique<client::Peer>(std::move(*peer)), executor));
}

std::expected<std::string, std::string> MediaLeg::accept_offer(std::string_view offer) {
  auto answer = peer_->accept_offer(offer);
  if (!answer) return std::unexpected(answer.error().to_string());
  // Video send streams keep a history for the viewer's NACKs, as the client's own do.
  if (auto mid = video_mid()) {
    // The history is set only for a line without send rids, and only when the stack has a send
    // stream for it.
    const auto* line = peer_->stack().negotiation().media(*mid);
    if (line && line->send_rids.empty())
      if (auto tx = peer_->stack().stream_tx(*mid)) tx->set_retransmission({4096, 3s, 0.3});
  }
  return std::move(*answer);
}

std::expected<void, std::string> MediaLeg::add_remote_candidate(std::string_view line) {
  auto added = peer_->add_remote_candidate(line);
  if (!added) return std::unexpected(added.error().to_string());
  wake();
  return {};
}

// The leg must already be owned by a shared pointer, as both coroutines take a share in it. A call
// while it is running is ignored, along with its handlers.
void MediaLeg::start(EventHandler on_event, ClosedHandler on_closed) {
  if (running_) return;
  on_event_ = std::move(on_event);
  on_closed_ = std::move(on_closed);
  running_ = true;
  auto executor = loop_->wake.get_executor();
  asio::co_spawn(executor, Loop::read(shared_from_this()), asio::detached);
  asio::co_spawn(executor, Loop::drive(shared_from_this()), asio::detached);
}

// The flag is cleared before the cancels because the coroutines test it when they resume.
// Cancelling the sockets releases `read` and cancelling `wake` releases `drive`; without either
// one, that coroutine could wait on and keep the leg alive.
void MediaLeg::stop() {
  if (!running_) return;
  running_ = false;  // the handlers stay: one may be running now; none is called again
  for (const auto& socket : peer_->sockets()) socket->cancel();
  loop_->deadline.cancel();
  loop_->armed.reset();
  loop_->wake.cancel();
}

// Ends the wait in `drive`, which then polls the peer again. Several calls before it resumes cost
// a single pass.
void MediaLeg::wake() { loop_->wake.cancel(); }

// Routes the deadline through `wake`, so `drive` has one place to wait for both time and new work.
// The weak pointer keeps an armed timer from prolonging the life of the leg.
void MediaLeg::Loop::arm(const std::shared_ptr<MediaLeg>& leg, Instant at) {
  armed = at;
  deadline.expires_at(at);  // ends the wait armed before, as aborted
  deadline.async_wait([weak = std::weak_ptr<MediaLeg>(leg)](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto held = weak.lock()) held->loop_->wake.cancel();
  });
}

asio::awaitable<void> MediaLeg::Loop::read(std::shared_ptr<MediaLeg> leg) {
  auto socket = leg->peer_->sockets()[0];
  client::UdpBatch batch(kReadBatch, kReadSlotBytes);
  auto take = [&leg](const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> datagram) {
    // The drop test comes first, so to the stack a dropped datagram looks like one lost on the
    // network.
    if (leg->drop(datagram)) return;
    auto taken = leg->peer_->handle_datagram(client::to_socket_address(from), datagram);
    if (!taken) core::log::debug("media leg datagram refused", {{"leg", leg->id_}, {"err", taken.error().to_string()}});
    else if (*taken && rtc::classify_datagram(datagram) == rtc::DatagramKind::Rtp) ++leg->counters_.packets_in;
  };
  for (;;) {
    auto [ec] = co_await socket->async_wait(asio::ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (!leg->running_) co_return;
    // An aborted wait or a closed socket ends the coroutine; after any other error it simply waits
    // again.
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    // All that waits goes to the stack before the drive polls it once; a read that finds only an ICMP error
    // of an earlier send finds nothing.
    const std::size_t got = batch.read(socket->native_handle());
    for (std::size_t i = 0; i < got; ++i)
      if (!batch.truncated(i)) take(batch.sender(i), batch.bytes(i));
    if (got > 0) leg->wake();
  }
}

asio::awaitable<void> MediaLeg::Loop::drive(std::shared_ptr<MediaLeg> leg) {
  auto& loop = *leg->loop_;
  // The handler is moved out before the call, so it can't run twice, and stop() comes first, so it
  // is told of a leg that is no longer running.
  auto end = [&](std::string reason) {
    auto handler = std::move(leg->on_closed_);
    leg->stop();
    if (handler) handler(*leg, reason);
  };
  while (leg->running_) {
    auto out = co_await leg->peer_->poll_output(kSendLimit);
    // stop() may have run while this coroutine was suspended, so the flag is tested again after
    // each await.
    if (!leg->running_) co_return;
    if (!out) {
      end(out.error().to_string());
      co_return;
    }
    switch (out->kind) {
      case client::PeerOutput::Kind::Closed: end(loop.close_reason); co_return;
      case client::PeerOutput::Kind::Event:
        if (auto* closed = std::get_if<rtc::events::Closed>(out->event.get())) loop.close_reason = closed->reason;
        if (std::holds_alternative<rtc::events::ChannelData>(*out->event)) ++leg->counters_.control_in;
        // The handler may call stop(); `continue` then leads to the loop condition, which ends the
        // coroutine.
        if (leg->on_event_) leg->on_event_(*leg, *out->event);
        continue;
      case client::PeerOutput::Kind::Timeout: break;
    }
    // A timeout comes only once everything due is sent.
    if (leg->delays_ && !leg->unsent_.empty()) {
      // All packets written since the last timeout share this one instant as their send time; each
      // delay runs from the arrival of the publisher's packet.
      auto sent = leg->clock_->now();
      for (auto arrival : leg->unsent_) leg->delays_->push_back(sent - arrival);
      leg->unsent_.clear();
    }
    if (client::rearm_needed(loop.armed, out->at, std::chrono::steady_clock::now())) loop.arm(leg, out->at);
    co_await loop.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!leg->running_) co_return;
    auto now = leg->clock_->now();
    // An early wake means there may be new output to poll, but the deadline has not been reached,
    // so no timeout is handled.
    if (now < out->at) continue;
    if (auto done = leg->peer_->handle_timeout(now); !done) {
      end(done.error().to_string());
      co_return;
    }
  }
}

// Returns true when the datagram is to be discarded. A cut leg discards everything; otherwise each
// matching RTP packet uses up one from the video or audio count set by drop_inbound.
bool MediaLeg::drop(std::span<const std::uint8_t> datagram) {
  if (cut_) {
    ++counters_.dropped;
    return true;
  }
  if ((drop_video_ == 0 && drop_audio_ == 0) || rtc::classify_datagram(datagram) != rtc::DatagramKind::Rtp) return false;
  // The top bit of the second RTP byte is the marker, and the mask leaves the payload type: 0xE0
  // gives 96.
  const std::uint8_t pt = datagram[1] & 0x7f;
  auto table = payloads();
  auto entry = std::find_if(table.begin(), table.end(), [&](const rtc::PayloadParams& p) { return p.pt == pt; });
  if (entry == table.end()) return false;  // a retransmission or something unknown
  auto& left = rtc::is_video(entry->codec) ? drop_video_ : drop_audio_;
  if (left == 0) return false;
  --left;
  ++counters_.dropped;
  return true;
}

// Adds to what is still to be dropped, so calls with 3 and then 2 drop five packets.
void MediaLeg::drop_inbound(bool video, std::uint64_t count) { (video ? drop_video_ : drop_audio_) += count; }

// False means the packet was not taken. It is counted as dropped on a cut leg and as refused when
// the peer declines it, but not counted when the leg is merely not running.
bool MediaLeg::write(const ForwardedPacket& packet) {
  if (!running_ || cut_) {
    if (cut_) ++counters_.dropped;
    return false;
  }
  client::MediaPacket m;
  m.payload = packet.payload;
  m.seq_no = packet.sequence;
  m.time = packet.timestamp;
  m.payload_type = packet.payload_type;
  m.marker = packet.marker;
  const bool written = peer_->write_media(packet.video, m, packet.abs_capture_time);
  ++(written ? counters_.packets_out : counters_.writes_refused);
  if (!written) return false;
  // Kept until `drive` next reaches a timeout, where the delay is measured.
  if (delays_) unsent_.push_back(packet.arrival);
  wake();
  return true;
}

// Returns false, and counts nothing, when there is no video line, the leg is cut or the stack has
// no receive stream for that rid.
bool MediaLeg::request_keyframe(const std::optional<std::string>& rid) {
  auto mid = video_mid();
  if (!mid || cut_) return false;
  std::optional<std::string_view> r;
  if (rid) r = *rid;
  auto rx = peer_->stack().stream_rx(*mid, r);
  if (!rx) return false;
  rx->request_keyframe(rtc::KeyframeKind::Pli);
  ++counters_.keyframe_requests;
  wake();
  return true;
}

// Takes no rid: the limit is set on the receive stream that the stack reports as current for the
// video line.
bool MediaLeg::limit_bitrate(double bps) {
  auto mid = video_mid();
  if (!mid || cut_) return false;
  auto rx = peer_->stack().current_stream_rx(*mid);
  if (!rx) return false;
  rx->limit_bitrate(bps);
  wake();
  return true;
}

bool MediaLeg::send_control(std::size_t channel, std::span<const std::uint8_t> bytes) {
  if (cut_) return false;
  auto sent = peer_->send_data(channel, bytes);
  // Both an error and a plain false from the peer mean the bytes were not taken; neither is
  // counted or wakes `drive`.
  if (!sent || !*sent) return false;
  ++counters_.control_out;
  wake();
  return true;
}

std::optional<std::size_t> MediaLeg::control_slot(rtc::ChannelId id) const {
  switch (peer_->state().channels.kind(id)) {
    case client::ChannelKind::Control: return client::kControlChannel;
    case client::ChannelKind::ControlLossy: return client::kControlLossyChannel;
    case client::ChannelKind::Other: return std::nullopt;
  }
  return std::nullopt;
}

namespace {
// Rejected lines are skipped, so the callers report a refused line as absent. The pointer leads
// into the stack's own list, so they copy what they need at once.
const rtc::MediaLine* first_line(client::Peer& peer, rtc::MediaKind kind) {
  for (const auto& line : peer.stack().negotiation().media())
    if (line.kind == kind && !line.rejected) return &line;
  return nullptr;
}
}  // namespace

std::optional<rtc::Mid> MediaLeg::video_mid() const {
  if (auto* line = first_line(*peer_, rtc::MediaKind::Video)) return line->mid;
  return std::nullopt;
}

std::optional<rtc::Mid> MediaLeg::audio_mid() const {
  if (auto* line = first_line(*peer_, rtc::MediaKind::Audio)) return line->mid;
  return std::nullopt;
}

// The list is empty both without a video line and for one without simulcast; ladder_of_rids turns
// an empty list into a single layer without a rid.
std::vector<std::string> MediaLeg::video_recv_rids() const {
  if (auto* line = first_line(*peer_, rtc::MediaKind::Video)) return line->recv_rids;
  return {};
}

std::vector<rtc::PayloadParams> MediaLeg::payloads() const { return peer_->stack().payload_table(); }

bool MediaLeg::connected() const { return peer_->state().connected; }

// Gives the first of the peer's local addresses, or none when it has none.
std::optional<rtc::SocketAddress> MediaLeg::local_addr() const {
  auto addrs = peer_->local_addrs();
  if (addrs.empty()) return std::nullopt;
  return addrs.front();
}

}  // namespace tavimo::room_server
