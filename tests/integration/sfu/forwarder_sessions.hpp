#pragma once
// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// A publisher and a viewer session whose fake sides drive their peers, for runs through the test room
// server's forwarder on loopback: the publisher takes packets from the test thread, the viewer hands each
// RTP packet its leg's peer receives to a callback.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/session/payload_lookup.hpp"
#include "app/session/session.hpp"
#include "app/session/session_updates.hpp"
#include "tests/app/session/fake_sides.hpp"
#include "tests/integration/sfu/session_fixture.hpp"

namespace tavimo::session::testing {

// A publishing session: `publish` is sent at the transmission's start, with `layers` as its ladder (the
// offer's simulcast rids are their rids); the media server's answer sets the negotiated video type.
class ForwardedPublisher {
public:
  explicit ForwardedPublisher(std::vector<protocol::Layer> layers = {}) : layers_(std::move(layers)) {
    SessionStart start;
    start.make_transmit_side = [this](TransmitHost& host) { return make_side(host); };
    session.emplace(std::move(start));
  }
  ~ForwardedPublisher() { session.reset(); }

  // Queues the packets for the session's writer and wakes its loop; false before the transmission started.
  bool push(std::vector<OutgoingPacket> batch) {
    std::lock_guard lock(mutex_);
    if (!packets_) return false;
    for (auto& p : batch) (void)packets_->try_send(std::move(p));
    wake_();
    return true;
  }

  std::optional<Session> session;

private:
  std::unique_ptr<TransmitSide> make_side(TransmitHost& host) {
    auto side = std::make_unique<FakeTransmitSide>(host, std::make_shared<Journal>());
    side->on_start = [this](TransmitHost& h, TransmissionCore& tx) {
      auto [sender, receiver] = core::make_channel<OutgoingPacket>(kPublishPacketQueue);
      tx.packets = std::move(receiver);
      {
        std::lock_guard lock(mutex_);
        packets_ = std::move(sender);
        wake_ = h.waker();
      }
      tx.audio = false;
      tx.offered_layers = layers_;
      tx.rids.clear();
      if (layers_.size() >= 2)
        for (const auto& l : layers_) tx.rids.push_back(l.rid);
      boost::asio::co_spawn(
          h.executor(),
          [](TransmitHost& host, std::vector<protocol::Layer> layers) -> boost::asio::awaitable<void> {
            protocol::ClientMessage publish{protocol::ClientMessage::Publish{std::move(layers)}};
            (void)co_await host.send_to_server(std::move(publish));
          }(h, layers_),
          boost::asio::detached);
    };
    side->on_answer = [](TransmissionCore& tx, std::string_view sdp) -> std::expected<void, SessionError> {
      if (auto r = tx.peer->accept_answer(sdp); !r) return std::unexpected(SessionError::from_leg(r.error()));
      auto media = negotiated_media(*tx.peer);
      auto video = find_entries_for_kind(media, tx.request.preset.codec, false);
      if (!video) return std::unexpected(SessionError::from_leg(video.error()));
      tx.video_pt = *video;
      tx.video_negotiated = true;
      return {};
    };
    side->on_event = [drive = std::make_shared<PeerDrive>()](TransmitHost& h,
                                                            TransmissionCore& tx) -> std::optional<core::Instant> {
      if (!tx.peer) return std::nullopt;
      return drive->step(*tx.peer, h.executor(), h.waker(), [&](rtc::Event& e) {
        if (std::holds_alternative<rtc::events::Connected>(e)) {
          tx.connected = true;
          status_media_connected(h.status());
          h.repaint_now();
        }
      });
    };
    return side;
  }

  std::vector<protocol::Layer> layers_;
  std::mutex mutex_;
  std::optional<core::Sender<OutgoingPacket>> packets_;
  std::function<void()> wake_;
};

// A viewing session: `watch` with attempt 1, and every RTP packet its leg's peer receives to `on_rtp` (on
// the session thread). `on_leg_event`, when set, runs on the session thread at each leg event. With
// `drain_polls` the leg's peer is driven to its timeout at each poll (PeerDrive::drain).
class ForwardedViewer {
public:
  explicit ForwardedViewer(std::function<void(const rtc::MediaRtpPacket&)> on_rtp,
                           std::function<void()> on_leg_event = {}, bool drain_polls = false)
      : on_rtp_(std::move(on_rtp)), on_leg_event_(std::move(on_leg_event)), drain_polls_(drain_polls) {
    SessionStart start;
    start.make_reception = [this](WatchHost& host) { return make_side(host); };
    session.emplace(std::move(start));
  }
  ~ForwardedViewer() { session.reset(); }

  std::optional<Session> session;

private:
  std::unique_ptr<Reception> make_side(WatchHost& host) {
    auto side = std::make_unique<FakeReception>(host, std::make_shared<Journal>());
    side->on_watch = [](WatchHost& h, WatchLegCore& leg) {
      leg.attempt = 1;
      boost::asio::co_spawn(
          h.executor(),
          [](WatchHost& host, std::uint64_t stream) -> boost::asio::awaitable<void> {
            protocol::ClientMessage watch{protocol::ClientMessage::Watch{1, SessionId{stream}, std::nullopt}};
            (void)co_await host.send_to_server(std::move(watch));
          }(h, leg.stream),
          boost::asio::detached);
    };
    auto drive = std::make_shared<PeerDrive>();
    drive->drain = drain_polls_;
    side->on_event = [this, drive](WatchHost& h, WatchLegCore& leg) -> std::optional<core::Instant> {
      if (on_leg_event_) on_leg_event_();
      if (!leg.peer) return std::nullopt;
      return drive->step(*leg.peer, h.executor(), h.waker(), [&](rtc::Event& e) {
        if (auto* p = std::get_if<rtc::MediaRtpPacket>(&e)) on_rtp_(*p);
      });
    };
    return side;
  }

  std::function<void(const rtc::MediaRtpPacket&)> on_rtp_;
  std::function<void()> on_leg_event_;
  bool drain_polls_ = false;
};

}  // namespace tavimo::session::testing
