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

namespace tavimo::session::testing {

// One peer's output drive on the session thread: a poll in flight at a time, its result handled at the
// next call; after a timeout the peer is polled again only when something else woke the loop.
struct PeerDrive {
  struct Shared {
    bool in_flight = false;
    std::optional<std::expected<client::PeerOutput, client::PeerError>> result;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::optional<core::Instant> deadline;
  bool idle = false;

  std::optional<core::Instant> step(client::Peer& peer, const boost::asio::any_io_executor& ex,
                                    std::function<void()> wake, const std::function<void(rtc::Event&)>& on_event) {
    namespace asio = boost::asio;
    if (shared->result) {
      auto r = std::move(*shared->result);
      shared->result.reset();
      idle = r && r->kind == client::PeerOutput::Kind::Timeout;
      if (idle) deadline = r->at;
      if (r && r->kind == client::PeerOutput::Kind::Event) on_event(*r->event);
    } else if (!shared->in_flight) {
      idle = false;
    }
    if (!shared->in_flight && !idle) {
      shared->in_flight = true;
      asio::co_spawn(
          ex,
          [](client::Peer* p, std::shared_ptr<Shared> s, std::function<void()> w) -> asio::awaitable<void> {
            auto r = co_await p->poll_output(std::chrono::milliseconds(100));
            s->in_flight = false;
            s->result.emplace(std::move(r));
            if (w) w();
          }(&peer, shared, std::move(wake)),
          asio::detached);
    }
    return shared->in_flight ? std::nullopt : deadline;
  }
};

struct Session {
  SessionHandle handle;

  explicit Session(SessionStart start) { handle = start_session(std::move(start)); }
  ~Session() {
    auto reader = handle.status;
    handle.commands.reset();
    handle.input.reset();
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!reader.closed() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool wait_for(std::function<bool(const SessionStatus&)> done,
                std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto v = handle.status.version();
      if (done(handle.status.get())) return true;
      handle.status.wait_newer(v, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    }
    return done(handle.status.get());
  }
};

inline std::shared_ptr<const std::vector<std::uint8_t>> nal(std::uint8_t header, std::size_t size,
                                                            std::uint8_t fill = 0x42) {
  auto bytes = std::vector<std::uint8_t>(size, fill);
  bytes[0] = header;
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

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
// the session thread). `on_leg_event`, when set, runs on the session thread at each leg event.
class ForwardedViewer {
public:
  explicit ForwardedViewer(std::function<void(const rtc::MediaRtpPacket&)> on_rtp,
                           std::function<void()> on_leg_event = {})
      : on_rtp_(std::move(on_rtp)), on_leg_event_(std::move(on_leg_event)) {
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
    side->on_event = [this, drive = std::make_shared<PeerDrive>()](WatchHost& h,
                                                                  WatchLegCore& leg) -> std::optional<core::Instant> {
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
};

}  // namespace tavimo::session::testing
