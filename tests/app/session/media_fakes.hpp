#pragma once
// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Stand-ins for the two media sides that let real media through the session: a transmit side that plays
// canned H.264 RTP of three sizes into the session's packet queue, and a reception that drives its legs'
// peers itself and counts the RTP packets, keyframes and channel messages that arrive.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/decode/common/keyframe.hpp"
#include "app/session/reception.hpp"
#include "app/session/transmit_side.hpp"
#include "tests/integration/gst/rtp_recording.hpp"

namespace tavimo::session::testing {

// One RTP payload of a canned stream.
struct CannedPacket {
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
  std::uint32_t rtp_time = 0;
  bool marker = false;
};
// The packets of one frame each.
using CannedLayer = std::vector<std::vector<CannedPacket>>;

// `frames` frames of a moving test picture of that size from x264enc ! rtph264pay (GStreamer initialised),
// the first a keyframe.
inline CannedLayer canned_h264(int width, int height, int frames) {
  const auto packets = tavimo::testing::record_rtp(
      "videotestsrc num-buffers=" + std::to_string(frames) + " pattern=ball ! video/x-raw,format=I420,width=" +
      std::to_string(width) + ",height=" + std::to_string(height) +
      ",framerate=30/1 ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=1000 ! "
      "rtph264pay config-interval=-1 mtu=1200 ! appsink name=out");
  CannedLayer out;
  std::optional<std::uint32_t> last;
  for (const auto& p : packets) {
    if (p.size() < 12) continue;
    const auto ts = tavimo::testing::rtp_timestamp(p);
    if (!last || *last != ts) out.emplace_back();
    last = ts;
    out.back().push_back({std::make_shared<const std::vector<std::uint8_t>>(p.begin() + 12, p.end()), ts,
                          (p[1] & 0x80) != 0});
  }
  return out;
}

// Whether the packet starts an H.264 keyframe.
inline bool h264_keyframe(const rtc::MediaRtpPacket& p) {
  return decode::payload_starts_keyframe(decode::VideoCodec::H264, p.payload);
}

// The three layers the canned transmit side announces, largest first.
inline std::vector<protocol::Layer> canned_layers() {
  return {{"360", 640, 360, 1200}, {"180", 320, 180, 400}, {"90", 160, 90, 150}};
}

// A transmission without capture or encoder: its answer starts a player that hands canned H.264 of
// the three layers to the session's packet queue at 50 frames a second, and its drive step polls the
// media-server peer the session built. Counters are read from any thread.
class CannedTransmitSide final : public TransmitSide {
public:
  struct Counts {
    std::atomic<std::uint64_t> queued{0};            // packets handed to the session's queue
    std::atomic<std::uint64_t> keyframe_requests{0};  // from the media server
    std::atomic<bool> connected{false};
    std::atomic<bool> started{false};
  };

  // `layers[i]` plays as ladder layer i.
  CannedTransmitSide(TransmitHost& host, std::vector<CannedLayer> layers, std::shared_ptr<Counts> counts)
      : host_(host), layers_(std::move(layers)), counts_(std::move(counts)) {}
  ~CannedTransmitSide() override { *alive_ = false; }

  TransmissionCore* core() override { return running_ ? &*running_ : nullptr; }
  boost::asio::awaitable<std::expected<void, SessionError>> start_transmission(TransmitRequest request,
                                                                               protocol::ColorSpec) override {
    running_.emplace();
    running_->request = std::move(request);
    running_->audio = false;
    running_->codec = settings::VideoCodec::H264;
    running_->offered_layers = canned_layers();
    running_->route = RouteKind::Pending;
    auto [sender, receiver] = core::make_channel<OutgoingPacket>(kPublishPacketQueue);
    sender_ = std::move(sender);
    running_->packets = std::move(receiver);
    counts_->started = true;
    co_return std::expected<void, SessionError>{};
  }
  boost::asio::awaitable<void> stop_transmission(bool) override {
    *alive_ = false;
    alive_ = std::make_shared<bool>(true);
    sender_.reset();
    running_.reset();
    co_return;
  }
  protocol::ColorSpec effective_stream_color(const TransmitRequest&) override { return {}; }

  boost::asio::awaitable<std::expected<std::optional<core::Instant>, SessionError>> handle_event() override {
    if (!running_ || !running_->peer) co_return std::nullopt;
    auto alive = alive_;
    for (;;) {
      auto out = co_await running_->peer->poll_output(std::chrono::milliseconds{100});
      if (!*alive || !running_ || !running_->peer) co_return std::nullopt;
      if (!out) co_return std::unexpected(SessionError::from_leg(std::move(out.error())));
      if (out->kind == client::PeerOutput::Kind::Timeout) co_return out->at;
      if (out->kind == client::PeerOutput::Kind::Closed) co_return std::nullopt;
      if (std::holds_alternative<rtc::events::Connected>(*out->event)) {
        running_->connected = true;
        counts_->connected = true;
      } else if (std::holds_alternative<rtc::KeyframeRequest>(*out->event)) {
        ++counts_->keyframe_requests;
      }
    }
  }
  std::optional<core::Duration> periodic_tick(core::Instant) override { return std::nullopt; }
  std::expected<bool, client::PeerError> send_to_controller(SessionId, bool, std::span<const std::uint8_t>) override {
    return false;
  }
  // Applies the media server's answer to the session's peer, takes its H.264 payload type and the
  // layers' rids, and starts the player.
  std::expected<void, SessionError> answer_accepted(std::string_view sdp) override {
    if (!running_ || !running_->peer) return {};
    auto& tx = *running_;
    if (auto applied = tx.peer->accept_answer(sdp); !applied) return std::unexpected(SessionError::from_leg(applied.error()));
    for (int pt = 0; pt < 128 && !tx.video_pt; ++pt)
      if (tx.peer->codec_of_payload(static_cast<std::uint8_t>(pt)) == rtc::Codec::H264) tx.video_pt = pt;
    tx.video_negotiated = tx.video_pt.has_value();
    tx.rids.clear();
    for (const auto& layer : tx.offered_layers) tx.rids.push_back(layer.rid);
    if (!playing_) {
      playing_ = true;
      boost::asio::co_spawn(host_.executor(), play(alive_), boost::asio::detached);
    }
    return {};
  }
  std::expected<bool, SessionError> answer_accepted_direct(std::uint64_t, std::string_view) override { return false; }
  std::expected<void, SessionError> start_pipeline() override { return {}; }
  std::optional<BusMessage> try_take_bus_message() override { return std::nullopt; }
  bool has_bus() override { return false; }
  void request_live_change(std::uint64_t, std::uint64_t, TransmitRequest) override {}
  void cancel_live_change() override {}
  boost::asio::awaitable<std::vector<session::OutgoingPacket>> advance_live_change() override { co_return std::vector<session::OutgoingPacket>{}; }
  void confirm_live_change(const protocol::PublicationState&) override {}
  void apply_live_change(std::uint64_t, std::uint64_t, std::string) override {}
  void switch_monitor(std::int8_t) override {}
  boost::asio::awaitable<void> restart_capture(std::string) override { co_return; }
  void set_cursor_choice(bool) override {}
  boost::asio::awaitable<std::expected<void, SessionError>> panic_revoke_control() override {
    co_return std::expected<void, SessionError>{};
  }
  boost::asio::awaitable<void> players_changed(std::vector<protocol::Player>) override { co_return; }
  boost::asio::awaitable<void> set_capture_cursor_visible(bool) override { co_return; }
  void ensure_cursor_reader() override {}
  void stop_cursor_reader() override {}
  void reset_virtual_pads() override {}
  void release_idle_controller(core::Instant) override {}
  void note_direct_watchers() override {}
  std::optional<std::pair<EgressLimit, std::uint32_t>> clamp_egress_bitrate() override { return std::nullopt; }
  void select_viewer_layer(std::uint64_t, std::optional<std::uint32_t>) override {}
  MixerCommandOutcome set_mixer(std::uint64_t, std::uint64_t, settings::MixerConfig) override { return {}; }
  void set_transmit_muted(bool) override {}
  std::optional<MixerStatus> take_mixer_status() override { return std::nullopt; }

private:
  // Once connected, every layer's next frame, a frame every 20 ms, each packet followed by a wake-up of the room loop
  // (as the publish pipeline's sinks do), until the layers run out or the transmission goes.
  boost::asio::awaitable<void> play(std::shared_ptr<bool> alive) {
    boost::asio::steady_timer pace(host_.executor());
    auto wake = host_.waker();
    // Packets before the connection would only be counted as dropped: wait for it.
    while (*alive && running_ && !(running_->peer && running_->peer->state().connected)) {
      pace.expires_after(std::chrono::milliseconds{5});
      co_await pace.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    std::size_t frames = 0;
    for (const auto& layer : layers_) frames = std::max(frames, layer.size());
    for (std::size_t f = 0; f < frames && *alive; ++f) {
      for (std::size_t l = 0; l < layers_.size() && running_; ++l) {
        if (f >= layers_[l].size()) continue;
        for (const auto& p : layers_[l][f]) {
          OutgoingPacket out;
          out.kind = OutgoingPacket::Kind::Video;
          out.layer = static_cast<std::uint8_t>(l);
          out.payload = p.payload;
          out.rtp_time = p.rtp_time;
          out.marker = p.marker;
          out.frame_time = f * 20'000'000ull;
          out.capture_time = host_.clock().now();
          out.generation = running_->pipeline_generation;
          if (sender_.try_send(std::move(out))) ++counts_->queued;
          wake();
        }
      }
      pace.expires_after(std::chrono::milliseconds{20});
      co_await pace.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  TransmitHost& host_;
  std::vector<CannedLayer> layers_;
  std::shared_ptr<Counts> counts_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<TransmissionCore> running_;
  core::Sender<OutgoingPacket> sender_;
  bool playing_ = false;
};

// What a driven leg's peer gave, per stream; read from any thread.
struct ReceivedMedia {
  std::atomic<std::uint64_t> rtp{0};
  std::atomic<std::uint64_t> keyframes{0};  // packets that start an H.264 keyframe
  std::atomic<std::uint64_t> channel_messages{0};
  std::atomic<std::uint64_t> payload_bytes{0};
  std::atomic<bool> connected{false};
  std::atomic<bool> watching{false};
};

// A reception whose legs keep the peer the session gives them: each drive polls that peer until its next
// deadline and counts what came out, in the entry of `counts` made for the stream before the session
// starts. A start takes `attempt` as the watch attempt.
class PeerDrivingReception final : public Reception {
public:
  PeerDrivingReception(WatchHost& host, std::uint64_t attempt, std::shared_ptr<std::map<std::uint64_t, ReceivedMedia>> counts)
      : host_(host), attempt_(attempt), counts_(std::move(counts)) {}

  WatchLegCore* leg(std::uint64_t stream) override {
    auto it = legs_.find(stream);
    return it == legs_.end() ? nullptr : &it->second;
  }
  std::vector<std::uint64_t> streams() const override {
    std::vector<std::uint64_t> out;
    for (const auto& [k, v] : legs_) out.push_back(k);
    return out;
  }
  boost::asio::awaitable<std::expected<void, SessionError>> start_watching(std::uint64_t stream, bool rc) override {
    auto& leg = legs_[stream];
    leg.stream = stream;
    leg.attempt = attempt_;
    leg.remote_control_mode = rc;
    leg.began = host_.clock().now();
    leg.status.stream = stream;
    if (auto found = counts_->find(stream); found != counts_->end()) found->second.watching = true;
    co_return std::expected<void, SessionError>{};
  }
  boost::asio::awaitable<void> resume_watching(PendingWatch) override { co_return; }
  boost::asio::awaitable<void> stop_watching(std::uint64_t stream, bool) override {
    retire(stream);
    co_return;
  }
  boost::asio::awaitable<void> stop_all_watching() override {
    for (auto stream : streams()) retire(stream);
    co_return;
  }
  void drop_leg(std::uint64_t stream) override { retire(stream); }

  boost::asio::awaitable<std::expected<std::optional<core::Instant>, SessionError>> handle_event(
      std::uint64_t stream) override {
    auto* l = leg(stream);
    if (!l || !l->peer) co_return std::nullopt;
    auto found = counts_->find(stream);
    if (found == counts_->end()) co_return std::nullopt;
    auto& seen = found->second;
    for (;;) {
      auto out = co_await l->peer->poll_output(std::chrono::milliseconds{100});
      if (leg(stream) != l) co_return std::nullopt;
      if (!out) co_return std::unexpected(SessionError::from_leg(std::move(out.error())));
      if (out->kind == client::PeerOutput::Kind::Timeout) co_return out->at;
      if (out->kind == client::PeerOutput::Kind::Closed) co_return std::nullopt;
      if (auto* p = std::get_if<rtc::MediaRtpPacket>(&*out->event)) {
        ++seen.rtp;
        seen.payload_bytes += p->payload.size();
        if (l->peer->codec_of_payload(p->payload_type) == rtc::Codec::H264 && h264_keyframe(*p)) ++seen.keyframes;
      } else if (std::holds_alternative<rtc::events::ChannelData>(*out->event)) {
        ++seen.channel_messages;
      } else if (std::holds_alternative<rtc::events::Connected>(*out->event)) {
        seen.connected = true;
      }
    }
  }
  void release_due(core::Instant) override {}
  std::optional<core::Instant> next_deadline() const override { return std::nullopt; }
  boost::asio::awaitable<void> tick(core::Instant) override {
    host_.prune_own_control_requests();
    co_return;
  }
  boost::asio::awaitable<void> retry(std::uint64_t) override { co_return; }
  void audio_changed(std::uint64_t) override {}

private:
  // Kept until the reception goes: a drive may still be inside the peer's poll.
  void retire(std::uint64_t stream) {
    if (auto node = legs_.extract(stream)) {
      node.mapped().readers.abort();
      retired_.push_back(std::move(node));
    }
  }

  WatchHost& host_;
  std::uint64_t attempt_;
  std::shared_ptr<std::map<std::uint64_t, ReceivedMedia>> counts_;
  std::map<std::uint64_t, WatchLegCore> legs_;
  std::vector<std::map<std::uint64_t, WatchLegCore>::node_type> retired_;
};

}  // namespace tavimo::session::testing
