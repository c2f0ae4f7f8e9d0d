// The forwarder on loopback: one publisher Peer sending three layers, 2000 packets/s of 1200 bytes in all
// (1000, 600 and 400 per layer), and four viewer Peers that all get the top layer, for 10 s. The plane
// runs on a thread of its own; its CPU time (thread CPU clock) per forwarded packet is set against the
// facade-to-facade path of bench/rtc_facade on the same packets (one receive and one send per packet),
// measured in the same run. The forwarding delay is from a packet's arrival at the publisher leg to the
// end of the viewer leg's send that carried it.
#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "bench/cpu_time.hpp"
#include "bench/facade_pair.hpp"
#include "client/peer/address.hpp"
#include "client/peer/peer.hpp"
#include "client/peer/peer_config.hpp"
#include "testing/room_server/sfu_plane.hpp"

// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace tavimo;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr int kViewers = 4;
constexpr auto kRun = 10s;
constexpr std::array<int, 3> kPerTick = {5, 3, 2};  // packets of each layer every 5 ms
constexpr std::size_t kPayloadBytes = 1200 - 12 - 20;  // with the header and its extensions, about 1200

// One Peer driven by two coroutines: read() feeds datagrams in, drive() polls for output and
// sleeps on wake until the next deadline. Both run on the single client_io thread, which is why
// stopping and video_in are plain fields. The coroutines hold this, so the object must stay at one
// address and outlive them.
struct Client {
  Client(asio::io_context& io, client::Peer p) : peer(std::move(p)), wake(io) {}
  client::Peer peer;
  asio::steady_timer wake;
  bool stopping = false;
  std::uint64_t video_in = 0;

  asio::awaitable<void> read() {
    auto socket = peer.sockets()[0];
    std::array<std::uint8_t, 2048> buf;
    asio::ip::udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec || stopping) co_return;
      (void)peer.handle_datagram(client::to_socket_address(from), std::span(buf.data(), n));
      // The datagram may have changed what the peer has to do, so drive() is woken to poll again
      // and not sleep on to the old deadline.
      wake.cancel();
    }
  }
  asio::awaitable<void> drive() {
    while (!stopping) {
      auto out = co_await peer.poll_output(1s);
      if (stopping || !out || out->kind == client::PeerOutput::Kind::Closed) co_return;
      if (out->kind == client::PeerOutput::Kind::Event) {
        if (auto* p = std::get_if<rtc::MediaRtpPacket>(out->event.get()); p && p->mid == peer.state().video_mid) ++video_in;
        continue;
      }
      wake.expires_at(out->at);
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
      // The wait also ends early when wake is cancelled; the clock tells the two cases apart, and
      // before the deadline the loop just polls again.
      if (std::chrono::steady_clock::now() >= out->at) (void)peer.handle_timeout(std::chrono::steady_clock::now());
    }
  }
  // drive() ignores the result of its timer wait, so the flag is what ends it; the cancels only
  // make both coroutines look. Called on the client_io thread, like everything else that touches
  // the peer.
  void stop() {
    stopping = true;
    peer.sockets()[0]->cancel();
    wake.cancel();
  }
};

// Port 0 lets the system choose a free port for each client. The coroutines are only queued here
// and start once client_io runs.
std::unique_ptr<Client> make_client(asio::io_context& io) {
  auto p = client::Peer::create(io.get_executor(), client::peer_config(true), *rtc::SocketAddress::parse("127.0.0.1:0"),
                                true);
  if (!p) return nullptr;
  auto c = std::make_unique<Client>(io, std::move(*p));
  asio::co_spawn(io, c->read(), asio::detached);
  asio::co_spawn(io, c->drive(), asio::detached);
  return c;
}

struct Figures {
  double cpu_seconds = 0;
  std::uint64_t forwarded = 0, received = 0, viewer_got = 0;
  std::vector<core::Duration> delays;
};

// Runs f on the thread serving io and blocks until its result is there. Calling it from that same
// thread, or before io runs, would wait forever. f has to return a value, which is why the
// teardown below returns 0.
template <class F>
auto on(asio::io_context& io, F f) {
  std::promise<decltype(f())> done;
  auto result = done.get_future();
  asio::post(io, [&] { done.set_value(f()); });
  return result.get();
}

// All signalling is done on the calling thread while neither io_context runs yet. Once the two
// threads start, the plane is reached only through on() and the clients only from client_io.
std::optional<Figures> forwarder_run() {
  asio::io_context plane_io, client_io;
  std::optional<room_server::SfuPlane> plane;
  plane.emplace(plane_io.get_executor(), core::system_clock(), room_server::SfuSink{});
  const room_server::SessionId stream{1};

  auto publisher = make_client(client_io);
  if (!publisher) return std::nullopt;
  const std::array<std::uint64_t, 3> layers = {720, 360, 180};
  auto offer = publisher->peer.create_offer(rtc::Direction::SendOnly, false, layers);
  if (!offer) return std::nullopt;
  auto answer = plane->offer(stream, stream, std::nullopt, *offer);
  if (!answer || !publisher->peer.accept_answer(*answer)) return std::nullopt;
  std::vector<std::unique_ptr<Client>> viewers;
  for (int i = 0; i < kViewers; ++i) {
    auto v = make_client(client_io);
    if (!v) return std::nullopt;
    auto watch = v->peer.create_offer(rtc::Direction::RecvOnly, false, {});
    if (!watch) return std::nullopt;
    auto reply = plane->offer(room_server::SessionId{10u + i}, stream, 1, *watch);
    if (!reply || !v->peer.accept_answer(*reply)) return std::nullopt;
    viewers.push_back(std::move(v));
  }
  std::uint8_t pt = 0;
  for (const auto& p : publisher->peer.stack().payload_table())
    if (p.codec == rtc::Codec::H264 && p.format.packetization_mode == 1 && !pt) pt = p.pt;

  // Keeps plane_io.run() from returning whenever the plane has nothing pending.
  auto work = asio::make_work_guard(plane_io);
  std::thread plane_thread([&] { plane_io.run(); });

  Figures figures;
  bool sending = true;
  asio::co_spawn(
      client_io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(client_io);
        auto next = std::chrono::steady_clock::now();
        const std::vector<std::uint8_t> body(kPayloadBytes, 0x5a);
        std::array<std::uint64_t, 3> seq{};
        // Six ticks of 5 ms make one 30 ms frame, and every 33rd frame is a key: ticks 0 to 5,
        // then 198 to 203, which is 990 ms later.
        std::uint64_t tick = 0;
        while (sending) {
          // A frame every 30 ms; every layer starts a keyframe each second.
          const bool frame_start = tick % 6 == 0, frame_end = tick % 6 == 5, key = tick / 6 % 33 == 0;
          for (std::size_t l = 0; l < 3; ++l)
            for (int k = 0; k < kPerTick[l]; ++k) {
              auto payload = std::make_shared<std::vector<std::uint8_t>>(body);
              (*payload)[0] = frame_start && k == 0 && key ? 0x65 : 0x41;
              client::MediaPacket m;
              m.payload = std::move(payload);
              m.seq_no = seq[l]++;
              // 30 ms on the 90 kHz video clock is 2700; the integer division gives all six ticks
              // of a frame the same time, so ticks 6 to 11 carry 2700.
              m.time = static_cast<std::uint32_t>(tick / 6 * 2700);
              m.payload_type = pt;
              m.marker = frame_end && k == kPerTick[l] - 1;
              m.rid = std::to_string(layers[l]);
              publisher->peer.write_media(true, m, std::nullopt);
            }
          // Lets the publisher's drive() poll at once for the packets just written.
          publisher->wake.cancel();
          ++tick;
          // The deadline moves on from the last deadline and not from now, so a late tick is
          // caught up and the average rate holds.
          next += 5ms;
          t.expires_at(next);
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);

  // Connect and let every viewer reach the top layer, then measure for kRun.
  std::thread clients([&] { client_io.run(); });
  std::this_thread::sleep_for(3s);
  const auto viewers_on_top = on(plane_io, [&] {
    int n = 0;
    for (int i = 0; i < kViewers; ++i) n += plane->current_layer(room_server::SessionId{10u + i}, stream) == 0u;
    return n;
  });
  struct Mark {
    double cpu;
    std::uint64_t forwarded, received;
  };
  // cpu_seconds() reads the clock of the calling thread, so a mark has to be taken through
  // on(plane_io, ...) to measure the forwarder.
  auto mark = [&] {
    Mark m{bench::cpu_seconds(), 0, 0};
    for (int i = 0; i < kViewers; ++i)
      if (auto* c = plane->counters(room_server::SessionId{10u + i}, stream)) m.forwarded += c->packets_out;
    if (auto* c = plane->counters(stream, stream)) m.received = c->packets_in;
    return m;
  };
  // Probes and counters are switched in one handler on the plane's thread, so no packet is handled
  // between them and both cover the same window. The matching handler after kRun detaches the
  // probes before figures.delays is read here.
  const auto start = on(plane_io, [&] {
    for (int i = 0; i < kViewers; ++i)
      if (auto* l = plane->leg(room_server::SessionId{10u + i}, stream)) l->set_delay_probe(&figures.delays);
    return mark();
  });
  std::this_thread::sleep_for(kRun);
  const auto end = on(plane_io, [&] {
    for (int i = 0; i < kViewers; ++i)
      if (auto* l = plane->leg(room_server::SessionId{10u + i}, stream)) l->set_delay_probe(nullptr);
    return mark();
  });

  // Posted because sending and video_in belong to the client_io thread. That context has no work
  // guard: its run() returns once the coroutines have ended, which is what clients.join() waits
  // for.
  asio::post(client_io, [&] {
    sending = false;
    publisher->stop();
    for (auto& v : viewers) {
      figures.viewer_got += v->video_in;
      v->stop();
    }
  });
  clients.join();
  // The plane is destroyed on its own thread while that thread still runs; only then are the guard
  // released and the context stopped.
  on(plane_io, [&] {
    plane.reset();
    return 0;
  });
  work.reset();
  plane_io.stop();
  plane_thread.join();

  if (viewers_on_top != kViewers) std::fprintf(stderr, "only %d of %d viewers on the top layer\n", viewers_on_top, kViewers);
  figures.cpu_seconds = end.cpu - start.cpu;
  figures.forwarded = end.forwarded - start.forwarded;
  figures.received = end.received - start.received;
  return figures;
}

// Takes the value at the rank rounded down, without interpolation: for 10 delays and q = 0.95,
// 0.95 x 9 = 8.55 picks index 8. The vector is taken by value because it gets sorted; an empty one
// gives 0.
double percentile(std::vector<core::Duration> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
  return std::chrono::duration<double, std::milli>(v[i]).count();
}

}  // namespace

int main() {
  const auto anchor = bench::facade_rate();
  const auto run = forwarder_run();
  // A run that forwarded nothing counts as failed, since the CPU time is divided by that number
  // below.
  if (!anchor || !run || run->forwarded == 0) {
    std::printf("forwarder: %s\n", !anchor ? "the facades did not connect" : "the forwarder run failed");
    return 1;
  }
  // Packets per second turned into microseconds per packet: 200000 packets/s is 5 us.
  const double anchor_us = 1e6 / *anchor;
  const double per_packet_us = 1e6 * run->cpu_seconds / static_cast<double>(run->forwarded);
  std::printf("forwarder: 1 publisher (3 layers, 2000 packets/s of 1200 bytes), %d viewers on the top layer, %lld s\n",
              kViewers, static_cast<long long>(kRun.count()));
  std::printf("  packets received %llu, forwarded %llu, at the viewers %llu (whole run)\n",
              static_cast<unsigned long long>(run->received), static_cast<unsigned long long>(run->forwarded),
              static_cast<unsigned long long>(run->viewer_got));
  std::printf("  forwarder thread CPU per forwarded packet: %8.2f us (%.2f s CPU)\n", per_packet_us, run->cpu_seconds);
  std::printf("  anchor, facade to facade (receive + send):  %8.2f us (%.0f packets/s)\n", anchor_us, *anchor);
  std::printf("  ratio: %.2f x the anchor (goal: at most 2.5)\n", per_packet_us / anchor_us);
  std::printf("  forwarding delay, arrival to send: p50 %.3f ms, p95 %.3f ms, p99 %.3f ms over %zu packets (goal: p95 under 1 ms)\n",
              percentile(run->delays, 0.5), percentile(run->delays, 0.95), percentile(run->delays, 0.99),
              run->delays.size());
  return 0;
}
