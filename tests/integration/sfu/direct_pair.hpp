/*
 * Carries small H.264 packets from a publishing session to a watching one, both in the same
 * process as the room server. Pair's constructor starts the server and gives the fake sides hooks
 * that send the Publish and Watch messages, accept the answers and step the peers. join_and_watch
 * comes next, and feed_until then pushes packets into the channel opened by the publisher's start
 * hook and counts what the viewer receives. The hooks reach Pair's members from the sessions, so
 * the packet sender and the waker are kept under a mutex, while the counter and the route flag are
 * atomic.
 */
#pragma once
// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// A publisher and a viewer session with fake sides that drive their peers, on manual clocks, through the
// test room server: direct routes, and the forwarder after a fallback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "app/session/payload_lookup.hpp"
#include "app/session/session.hpp"
#include "app/session/session_updates.hpp"
#include "fake_sides.hpp"
#include "tests/integration/sfu/session_fixture.hpp"
#include "testing/room_server/room_server.hpp"
#include "testing/room_server/sfu_plane.hpp"

namespace tavimo::session::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using CM = protocol::ClientMessage;

// The two ends; `drive_direct` off leaves the direct peers unpolled (their datagrams are dropped anyway).
struct Pair {
  std::unique_ptr<room_server::RoomServer> server;
  // Guards `packets` and `wake_publisher`, which the start hook writes and feed_until uses from
  // the test's thread.
  std::mutex mutex;
  // Empty until the transmit side has started; feed_until sends nothing before that.
  std::optional<core::Sender<OutgoingPacket>> packets;
  std::function<void()> wake_publisher;
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> viewer_on_sfu{false};
  std::map<std::uint64_t, std::shared_ptr<PeerDrive>> direct_drives;  // session thread of the publisher
  std::shared_ptr<PeerDrive> publisher_sfu = std::make_shared<PeerDrive>();
  std::shared_ptr<PeerDrive> viewer_drive = std::make_shared<PeerDrive>();
  // The sessions are declared after the state that their hooks reach through `this`, so they are
  // destroyed before it. Moving them further up would let a hook touch members that are already
  // gone.
  Session publisher;
  Session viewer;
  bool real_clock = false;

  Pair(DirectSwitches switches, bool drive_direct, std::vector<protocol::IceServer> ice_servers = {},
       room_server::RoutePolicy routing = room_server::RoutePolicy::P2pThenSfu, bool media = true,
       bool on_real_clock = false)
      : real_clock(on_real_clock) {
    room_server::ServerOptions options;
    options.rooms.routing = routing;
    options.rooms.ice_servers = std::move(ice_servers);
    options.media = media;
    auto started = room_server::RoomServer::start(options);
    EXPECT_TRUE(started) << started.error();
    server = std::move(*started);

    SessionStart a;
    a.direct_switches = switches;
    // The journal is created once, with the lambda, so each side this factory makes shares it.
    a.make_transmit_side = [this, drive_direct, journal = std::make_shared<Journal>()](TransmitHost& host) {
      auto side = std::make_unique<FakeTransmitSide>(host, journal);
      side->on_start = [this](TransmitHost& h, TransmissionCore& tx) {
        // The receiving end goes to the transmission and the sending end stays with Pair, so the
        // test plays the part of the encoder.
        auto [sender, receiver] = core::make_channel<OutgoingPacket>(kPublishPacketQueue);
        tx.packets = std::move(receiver);
        {
          std::lock_guard lock(mutex);
          packets = std::move(sender);
          wake_publisher = h.waker();
        }
        tx.audio = false;
        // The hook is not a coroutine, so the awaited send is spawned. The host is passed as a
        // parameter because captures would die with the temporary lambda while the coroutine is
        // still running.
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
        // The payload types are known only once the answer is accepted, so this must follow
        // accept_answer. On an error the transmission is not marked as negotiated.
        auto video = find_entries_for_kind(negotiated_media(*tx.peer), tx.request.preset.codec, false);
        if (!video) return std::unexpected(SessionError::from_leg(video.error()));
        tx.video_pt = *video;
        tx.video_negotiated = true;
        return {};
      };
      side->on_direct_answer = [](TransmissionCore& tx, std::uint64_t epoch,
                                  std::string_view sdp) -> std::expected<bool, SessionError> {
        auto it = std::ranges::find_if(tx.direct, [&](const DirectConnection& c) { return c.epoch == epoch; });
        // An answer whose connection is no longer listed, or has no peer, is passed over and is
        // not an error.
        if (it == tx.direct.end() || !it->peer) return false;
        if (auto r = it->peer->accept_answer(sdp); !r) return std::unexpected(SessionError::from_leg(r.error()));
        auto video = find_entries_for_kind(negotiated_media(*it->peer), tx.request.preset.codec, false);
        if (!video) return std::unexpected(SessionError::from_leg(video.error()));
        it->ladder_pt = *video;
        return false;
      };
      side->on_event = [this, drive_direct](TransmitHost& h, TransmissionCore& tx) -> std::optional<core::Instant> {
        std::optional<core::Instant> next;
        // Keeps the soonest time asked for by the peers and ignores those that ask for none: with
        // 40 ms from one and 25 ms from another, `next` is 25 ms.
        auto earliest = [&](std::optional<core::Instant> at) {
          if (at && (!next || *at < *next)) next = at;
        };
        if (tx.peer)
          earliest(publisher_sfu->step(*tx.peer, h.executor(), h.waker(), [&](rtc::Event& e) {
            if (std::holds_alternative<rtc::events::Connected>(e)) tx.connected = true;
          }));
        // Leaving here means that this hook never marks a direct connection as connected, while
        // the peer towards the server has already been stepped.
        if (!drive_direct) return next;
        for (auto& c : tx.direct) {
          if (!c.peer) continue;
          // One drive per epoch, made at first use, so a new connection does not inherit the state
          // of an earlier one.
          auto& drive = direct_drives[c.epoch];
          if (!drive) drive = std::make_shared<PeerDrive>();
          earliest(drive->step(*c.peer, h.executor(), h.waker(), [&](rtc::Event& e) {
            if (std::holds_alternative<rtc::events::Connected>(e)) c.connected = true;
          }));
        }
        return next;
      };
      return side;
    };
    publisher.start(std::move(a), real_clock);

    SessionStart b;
    b.direct_switches = switches;
    b.make_reception = [this, drive_direct, journal = std::make_shared<Journal>()](WatchHost& host) {
      auto side = std::make_unique<FakeReception>(host, journal);
      side->on_watch = [](WatchHost& h, WatchLegCore& leg) {
        leg.attempt = 1;
        // The stream id is copied into the coroutine, which therefore does not need `leg` to
        // outlive this call.
        asio::co_spawn(
            h.executor(),
            [](WatchHost& host, std::uint64_t stream) -> asio::awaitable<void> {
              CM watch{CM::Watch{1, SessionId{stream}, std::nullopt}};
              (void)co_await host.send_to_server(std::move(watch));
            }(h, leg.stream),
            asio::detached);
      };
      side->on_event = [this, drive_direct](WatchHost& h, WatchLegCore& leg) -> std::optional<core::Instant> {
        if (!leg.peer) return std::nullopt;
        const bool sfu = leg.route_label == "sfu";
        // exchange returns the old value, so the drive is replaced just once, at the first event
        // on the "sfu" route. The new peer then starts with a fresh drive instead of the one used
        // for the direct peer.
        if (sfu && !viewer_on_sfu.exchange(true)) viewer_drive = std::make_shared<PeerDrive>();
        if (!sfu && !drive_direct) return std::nullopt;
        return viewer_drive->step(*leg.peer, h.executor(), h.waker(), [&](rtc::Event& e) {
          // Counts packets from either route, and the total is not reset when the route changes.
          if (std::holds_alternative<rtc::MediaRtpPacket>(e)) ++received;
        });
      };
      return side;
    };
    viewer.start(std::move(b), real_clock);
  }

  // Both in the room, the publisher transmitting, the viewer watching; the publisher's stream id.
  SessionId join_and_watch() {
    const auto url = server->url();
    // These are EXPECT checks because ASSERT cannot be used in a function that returns a value. A
    // failure is recorded and the sequence goes on.
    EXPECT_TRUE(publisher.handle.commands.try_send(command::Join{url, "sala", "", std::nullopt, std::nullopt}));
    EXPECT_TRUE(publisher.wait_for([](const SessionStatus& s) { return s.phase == SessionPhase::InRoom; }));
    auto own = publisher.handle.status.get().own_session.value_or(SessionId{});
    EXPECT_TRUE(publisher.handle.commands.try_send(command::StartTransmission{}));
    // Waits until the server has recorded the publish message, so the stream is announced before
    // the viewer joins and asks for it by the publisher's session id.
    EXPECT_TRUE(publisher.wait_for([&](const SessionStatus&) { return !recorded(own, "publish").empty(); }));
    EXPECT_TRUE(viewer.handle.commands.try_send(command::Join{url, "sala", "", std::nullopt, std::nullopt}));
    EXPECT_TRUE(viewer.wait_for([](const SessionStatus& s) { return s.phase == SessionPhase::InRoom; }));
    EXPECT_TRUE(viewer.handle.commands.try_send(command::Watch{own.value, false}));
    return own;
  }

  // H.264 frames (SPS, PPS, IDR) until the viewer received `count` RTP packets or 20 s passed.
  bool feed_until(std::uint64_t count) {
    std::uint32_t rtp_time = 0;
    auto limit = std::chrono::steady_clock::now() + 20s;
    // `count` is compared with the total since construction. After 50 packets, feed_until(50)
    // returns true without sending; ten more need feed_until(60).
    while (received.load() < count && std::chrono::steady_clock::now() < limit) {
      {
        std::lock_guard lock(mutex);
        if (packets) {
          // The low five bits of the headers give the NAL types 7, 8 and 5. The three packets form
          // one frame: they share a timestamp, and only the last carries the marker that ends it.
          for (auto [header, marker] : {std::pair{std::uint8_t{0x67}, false}, {0x68, false}, {0x65, true}}) {
            OutgoingPacket p;
            p.payload = nal(header, header == 0x65 ? 900 : 12);
            p.rtp_time = rtp_time;
            p.marker = marker;
            (void)packets->try_send(std::move(p));
          }
          // 3000 ticks of the 90 kHz video clock are 1/30 s, so each frame gets a timestamp of its
          // own.
          rtp_time += 3000;
          wake_publisher();
        }
      }
      // The peers' own timers (checks, retransmissions) run with the clocks.
      if (!real_clock) {
        // Both manual clocks move by the same 20 ms that the loop sleeps, which keeps them in step
        // with each other and gives the sessions real time to react.
        publisher.clock.advance(20ms);
        viewer.clock.advance(20ms);
      }
      std::this_thread::sleep_for(20ms);
    }
    return received.load() >= count;
  }

  std::size_t forwarder_legs() {
    std::size_t n = 0;
    // The callback writes to a local variable, so it has to run before with_forwarder returns. If
    // it is not run, the count stays 0.
    server->with_forwarder([&](room_server::SfuPlane& plane) { n = plane.leg_count(); });
    return n;
  }
  // Returns the texts of the messages of one kind that the server received from this member. The
  // member is first mapped to its client on the server; with no such client the list is empty, so
  // callers can poll it.
  std::vector<std::string> recorded(SessionId member, std::string_view kind) {
    std::vector<std::string> out;
    auto client = server->client_of(member);
    for (const auto& r : server->recorded())
      if (r.incoming && client && r.client == *client && r.kind == kind) out.push_back(r.text);
    return out;
  }
};

}  // namespace tavimo::session::testing
