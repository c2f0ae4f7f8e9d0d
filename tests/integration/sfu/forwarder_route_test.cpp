// A publisher and a viewer session (fake sides that drive their peers) through the test room server's
// forwarder on loopback: routes, offers, answers, ICE and media.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "app/session/payload_lookup.hpp"
#include "app/session/session.hpp"
#include "app/session/session_updates.hpp"
#include "fake_sides.hpp"
#include "testing/room_server/room_server.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::FakeReception;
using testing::FakeTransmitSide;
using testing::Journal;
using CM = protocol::ClientMessage;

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

  std::optional<core::Instant> step(client::Peer& peer, const asio::any_io_executor& ex, std::function<void()> wake,
                                    const std::function<void(rtc::Event&)>& on_event) {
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
            auto r = co_await p->poll_output(100ms);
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
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  SessionHandle handle;

  explicit Session(SessionStart start) { handle = start_session(std::move(start)); }
  ~Session() {
    auto reader = handle.status;
    handle.commands.reset();
    handle.input.reset();
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (!reader.closed() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
  }
  bool wait_for(std::function<bool(const SessionStatus&)> done, std::chrono::seconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto v = handle.status.version();
      if (done(handle.status.get())) return true;
      handle.status.wait_newer(v, std::chrono::steady_clock::now() + 20ms);
    }
    return done(handle.status.get());
  }
};

std::shared_ptr<const std::vector<std::uint8_t>> nal(std::uint8_t header, std::size_t size) {
  auto bytes = std::vector<std::uint8_t>(size, 0x42);
  bytes[0] = header;
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

TEST(SfuRoute, PublishAndWatchThroughTheForwarder) {
  room_server::ServerOptions options;
  options.rooms.routing = room_server::RoutePolicy::Sfu;
  options.media = true;
  auto server = room_server::RoomServer::start(options);
  ASSERT_TRUE(server) << server.error();

  // Publisher: the fake side publishes, drives its media-server peer and takes the answer.
  std::mutex mutex;
  std::optional<core::Sender<OutgoingPacket>> packets;
  std::function<void()> wake_publisher;
  auto publisher_drive = std::make_shared<PeerDrive>();
  SessionStart a;
  a.make_transmit_side = [&, journal = std::make_shared<Journal>()](TransmitHost& host) {
    auto side = std::make_unique<FakeTransmitSide>(host, journal);
    side->on_start = [&](TransmitHost& h, TransmissionCore& tx) {
      auto [sender, receiver] = core::make_channel<OutgoingPacket>(kPublishPacketQueue);
      tx.packets = std::move(receiver);
      {
        std::lock_guard lock(mutex);
        packets = std::move(sender);
        wake_publisher = h.waker();
      }
      tx.audio = false;
      asio::co_spawn(
          h.executor(),
          [](TransmitHost& host) -> asio::awaitable<void> {
            CM publish{CM::Publish{}};
            (void)co_await host.send_to_server(std::move(publish));
          }(h),
          asio::detached);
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
    side->on_event = [drive = publisher_drive](TransmitHost& h, TransmissionCore& tx) -> std::optional<core::Instant> {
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
  };
  Session publisher(std::move(a));

  // Viewer: the fake side sends `watch` with attempt 1 and counts the RTP its leg's peer receives.
  std::atomic<std::uint64_t> received{0};
  auto viewer_drive = std::make_shared<PeerDrive>();
  SessionStart b;
  b.make_reception = [&, journal = std::make_shared<Journal>()](WatchHost& host) {
    auto side = std::make_unique<FakeReception>(host, journal);
    side->on_watch = [](WatchHost& h, WatchLegCore& leg) {
      leg.attempt = 1;
      asio::co_spawn(
          h.executor(),
          [](WatchHost& host, std::uint64_t stream) -> asio::awaitable<void> {
            CM watch{CM::Watch{1, SessionId{stream}, std::nullopt}};
            (void)co_await host.send_to_server(std::move(watch));
          }(h, leg.stream),
          asio::detached);
    };
    side->on_event = [&, drive = viewer_drive](WatchHost& h, WatchLegCore& leg) -> std::optional<core::Instant> {
      if (!leg.peer) return std::nullopt;
      return drive->step(*leg.peer, h.executor(), h.waker(), [&](rtc::Event& e) {
        if (std::holds_alternative<rtc::MediaRtpPacket>(e)) ++received;
      });
    };
    return side;
  };
  Session viewer(std::move(b));

  const auto url = (*server)->url();
  ASSERT_TRUE(publisher.handle.commands.try_send(command::Join{url, "sala", "", std::nullopt, std::nullopt}));
  ASSERT_TRUE(publisher.wait_for([](const SessionStatus& s) { return s.phase == SessionPhase::InRoom; }));
  ASSERT_TRUE(publisher.handle.commands.try_send(command::StartTransmission{}));
  // Route, offer, answer, ICE and DTLS with the forwarder.
  ASSERT_TRUE(publisher.wait_for([](const SessionStatus& s) { return s.media_connected; }, 20s));
  auto own = publisher.handle.status.get().own_session;
  ASSERT_TRUE(own);

  ASSERT_TRUE(viewer.handle.commands.try_send(command::Join{url, "sala", "", std::nullopt, std::nullopt}));
  ASSERT_TRUE(viewer.wait_for([](const SessionStatus& s) { return s.phase == SessionPhase::InRoom; }));
  ASSERT_TRUE(viewer.handle.commands.try_send(command::Watch{own->value, false}));

  // H.264 frames (SPS, PPS, IDR) until the viewer's leg receives them.
  std::uint32_t rtp_time = 0;
  auto limit = std::chrono::steady_clock::now() + 20s;
  while (received.load() < 30 && std::chrono::steady_clock::now() < limit) {
    {
      std::lock_guard lock(mutex);
      for (auto [header, marker] : {std::pair{std::uint8_t{0x67}, false}, {0x68, false}, {0x65, true}}) {
        OutgoingPacket p;
        p.payload = nal(header, header == 0x65 ? 900 : 12);
        p.rtp_time = rtp_time;
        p.marker = marker;
        (void)packets->try_send(std::move(p));
      }
      rtp_time += 3000;
      wake_publisher();
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(received.load(), 30u);

  // Exactly one route_connected, without a path, for the publisher's media-server route.
  auto records = (*server)->recorded();
  auto client = (*server)->client_of(*own);
  ASSERT_TRUE(client);
  int connected = 0;
  for (const auto& r : records) {
    if (!r.incoming || r.client != *client || r.kind != "route_connected") continue;
    ++connected;
    EXPECT_EQ(r.text.find("path"), std::string::npos) << r.text;
  }
  EXPECT_EQ(connected, 1);
  auto log = publisher.handle.status.get().log;
  EXPECT_NE(std::find(log.begin(), log.end(), "sem stun na rota: só o candidato local"), log.end());
  EXPECT_GT(publisher.handle.status.get().packets, 0u);
}

}  // namespace
}  // namespace tavimo::session
