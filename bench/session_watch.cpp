// One session watching one stream through the test room server's forwarder on loopback: a publisher
// session sends packets of 1200 bytes for 10 s at two levels, 2000 packets/s and 8000 packets/s (a 4K60
// stream at about 80 Mbit/s); the viewer session's fake watch side drives its leg's peer to its timeout at
// each poll, as the session's own reception does. Measured: the
// viewer session thread's CPU time per second. Anchor, in the same run and at the same level: the same
// traffic (a sending Peer) into a bare rtc::Rtc whose poll loop and UDP socket run on one thread.
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/cpu_time.hpp"
#include "client/peer/address.hpp"
#include "client/peer/peer.hpp"
#include "client/peer/peer_config.hpp"
#include "rtc/rtc.hpp"
#include "testing/room_server/room_server.hpp"
#include "tests/integration/sfu/forwarder_sessions.hpp"

// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace tavimo;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// This is the measured span alone; joining, connecting and settling come before it and are left
// out of the figures.
constexpr auto kRun = 10s;
// Other numbers rest on this tick: at 5 ms there are 200 ticks/s, which `main` multiplies by as a
// literal when it prints rates, and 4 ticks make a 20 ms frame, from which the RTP step of 1800 in
// `tick_packets` follows. Change them together.
constexpr auto kTick = 5ms;
constexpr std::array<int, 2> kLevels = {10, 40};       // packets per tick: 2000 and 8000 packets/s
constexpr int kTicksPerFrame = 4;                      // 50 frames/s
constexpr int kFramesPerKeyframe = 50;                 // a keyframe each second
constexpr std::size_t kPayloadBytes = 1200 - 12 - 20;  // with the header and its extensions, about 1200

// The packets of one tick: the first of a frame starts a keyframe once per second, the last of a frame
// carries the marker.
struct TickPacket {
  // First byte of the payload; the senders write it over the filler.
  std::uint8_t header;
  bool marker;
  std::uint32_t rtp_time;
};
// Both runs build their traffic from this function, so the session and the anchor carry the same
// pattern. It keeps no state: the tick number alone decides the frame, the keyframe and the
// marker. Tick 7 with 10 packets is the last tick of frame 1, so packet 9 gets the marker and all
// ten carry RTP time 1800.
std::vector<TickPacket> tick_packets(std::uint64_t tick, int per_tick) {
  std::vector<TickPacket> out(static_cast<std::size_t>(per_tick));
  const std::uint64_t frame = tick / kTicksPerFrame;
  const bool frame_start = tick % kTicksPerFrame == 0, frame_end = tick % kTicksPerFrame == kTicksPerFrame - 1;
  for (int k = 0; k < per_tick; ++k) {
    // Frames 0, 50, 100 and so on start a keyframe, that is ticks 0, 200, 400. One packet of such
    // a frame gets the keyframe header, the rest look like those of any other frame.
    const bool key = frame_start && k == 0 && frame % kFramesPerKeyframe == 0;
    // The packets of a frame share one timestamp: 1800 is 90000 / 50, a 50 frames/s step on the 90
    // kHz video clock.
    out[static_cast<std::size_t>(k)] = {static_cast<std::uint8_t>(key ? 0x65 : 0x41),
                                        frame_end && k == per_tick - 1, static_cast<std::uint32_t>(frame * 1800)};
  }
  return out;
}

struct Figures {
  double cpu = 0;  // seconds of the measured thread over the run
  double seconds = 0;
  std::uint64_t packets = 0;  // received during the run
  // Stays false on each early `return {}`, which is how `main` learns that a run failed.
  bool ok = false;
};

// ---- the session through the forwarder ----

Figures session_run(int per_tick) {
  // Starts a server, joins a publisher and a viewer to the same room, warms the path up with real
  // traffic and then takes CPU and packet marks around `kRun`. The calling thread does the
  // sending, so building packets costs nothing on the viewer's thread, whose clock is the one
  // read.
  room_server::ServerOptions options;
  options.rooms.routing = room_server::RoutePolicy::Sfu;
  options.media = true;
  auto server = room_server::RoomServer::start(options);
  if (!server) {
    std::fprintf(stderr, "room server: %s\n", server.error().c_str());
    return {};
  }
  // These three are declared before `viewer_side` because its callbacks hold references to them:
  // locals are destroyed in reverse order, so they outlive the viewer.
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> have_thread{false};
  pthread_t viewer_thread{};
  session::testing::ForwardedPublisher publisher_side;
  session::testing::ForwardedViewer viewer_side([&](const rtc::MediaRtpPacket&) { ++received; },
                                                [&] {
                                                  if (have_thread.load()) return;
                                                  // The handle is written before the flag is stored,
                                                  // and the main thread reads it only after it has
                                                  // seen the flag set. That order is what makes the
                                                  // plain `pthread_t` free of a data race; the early
                                                  // return above keeps it from being written again.
                                                  viewer_thread = pthread_self();
                                                  have_thread.store(true);
                                                },
                                                true);
  auto& publisher = *publisher_side.session;
  auto& viewer = *viewer_side.session;
  using session::SessionPhase;
  using session::SessionStatus;
  namespace command = session::command;

  const auto url = (*server)->url();
  auto in_room = [](const SessionStatus& s) { return s.phase == SessionPhase::InRoom; };
  if (!publisher.handle.commands.try_send(command::Join{url, "sala", "", std::nullopt, std::nullopt}) ||
      !publisher.wait_for(in_room) || !publisher.handle.commands.try_send(command::StartTransmission{}) ||
      !publisher.wait_for([](const SessionStatus& s) { return s.media_connected; }, 20s)) {
    std::fprintf(stderr, "the publisher did not connect\n");
    return {};
  }
  // The viewer names the stream to watch by the publisher's own session id, so the publisher has
  // to be in the room before `Watch` can be built.
  auto own = publisher.handle.status.get().own_session;
  if (!own || !viewer.handle.commands.try_send(command::Join{url, "sala", "", std::nullopt, std::nullopt}) ||
      !viewer.wait_for(in_room) || !viewer.handle.commands.try_send(command::Watch{own->value, false})) {
    std::fprintf(stderr, "the viewer did not join\n");
    return {};
  }

  const std::vector<std::uint8_t> body(kPayloadBytes, 0x5a);
  std::uint64_t tick = 0;
  auto next = std::chrono::steady_clock::now();
  // Sends one tick and sleeps to the next planned time. `next` advances from the plan and not from
  // the present moment, so a late tick does not shift the later ones: after a 12 ms stall the
  // overdue ticks go out without sleep until the schedule is met again, and the mean rate holds.
  // Warm-up and measurement share `tick`, so RTP times run on without a jump.
  auto send_tick = [&] {
    std::vector<session::OutgoingPacket> batch;
    for (const auto& t : tick_packets(tick, per_tick)) {
      // A fresh copy per packet, since the header byte is written into it and the packet then
      // takes over the buffer.
      auto payload = std::make_shared<std::vector<std::uint8_t>>(body);
      (*payload)[0] = t.header;
      session::OutgoingPacket p;
      p.payload = std::move(payload);
      p.rtp_time = t.rtp_time;
      p.marker = t.marker;
      batch.push_back(std::move(p));
    }
    (void)publisher_side.push(std::move(batch));
    ++tick;
    next += kTick;
    std::this_thread::sleep_until(next);
  };
  // Until the viewer's leg gets media, then a second to settle.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (received.load() < 200 && std::chrono::steady_clock::now() < limit) send_tick();
  for (auto settle = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < settle;) send_tick();
  // 200 packets are 20 ticks at the lower level and 5 at the higher one. Fewer means the wait
  // above ran to its limit, and without the flag there is no thread to measure.
  if (received.load() < 200 || !have_thread.load()) {
    std::fprintf(stderr, "the viewer got %llu packets\n", static_cast<unsigned long long>(received.load()));
    return {};
  }
  clockid_t clock{};
  // The clock belongs to a running thread, so it is read while `viewer_side` is still alive.
  if (pthread_getcpuclockid(viewer_thread, &clock) != 0) return {};

  Figures f;
  const auto began = std::chrono::steady_clock::now();
  const double cpu0 = bench::cpu_seconds(clock);
  // Packets from the warm-up are already in the counter, so the run's share is a difference.
  const auto got0 = received.load();
  while (std::chrono::steady_clock::now() - began < kRun) send_tick();
  f.cpu = bench::cpu_seconds(clock) - cpu0;
  f.packets = received.load() - got0;
  // The loop ends on a whole tick and may overrun `kRun` a little; rates are divided by this real
  // length and not by 10.
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  f.ok = true;
  return f;
}

// ---- the anchor: a bare Rtc on one thread ----

struct Sender {
  // Three coroutines, `read`, `drive` and `send`, share the peer, `wake` and `stopping` without
  // locks. This holds because a single thread runs the `io_context`; running it on a second thread
  // would break it. `wake` serves both as the peer's deadline and as a signal: cancelling it ends
  // the wait in `drive` early, so the peer is polled again.
  Sender(asio::io_context& io, client::Peer p) : peer(std::move(p)), wake(io) {}
  client::Peer peer;
  asio::steady_timer wake;
  bool stopping = false;

  asio::awaitable<void> read() {
    auto socket = peer.sockets()[0];
    std::array<std::uint8_t, 2048> buf;
    asio::ip::udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      // Tested before the error, because `stop` cancels the receive and that arrives here as an
      // error; other errors just start the next receive.
      if (stopping) co_return;
      if (ec) continue;
      (void)peer.handle_datagram(client::to_socket_address(from), std::span(buf.data(), n));
      // The datagram may have changed the peer's next deadline, so `drive` must not sleep on the
      // old one.
      wake.cancel();
    }
  }
  // Polls the peer, skips events, and otherwise sleeps until the time the output names or until
  // `wake` is cancelled, then polls again.
  asio::awaitable<void> drive() {
    while (!stopping) {
      auto out = co_await peer.poll_output(1s);
      if (stopping || !out || out->kind == client::PeerOutput::Kind::Closed) co_return;
      if (out->kind == client::PeerOutput::Kind::Event) continue;
      wake.expires_at(out->at);
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
      // A cancelled wait also lands here. If the deadline is 40 ms off and a datagram cancels the
      // wait after 3 ms, the timeout is not yet due and the loop only polls anew.
      if (std::chrono::steady_clock::now() >= out->at) (void)peer.handle_timeout(std::chrono::steady_clock::now());
    }
  }
  // Paces itself with a timer of its own, since `wake` may be cancelled at any moment by the other
  // coroutines. As in `session_run`, `next` moves by the plan, so delays do not add up.
  asio::awaitable<void> send(std::uint8_t pt, int per_tick) {
    asio::steady_timer t(wake.get_executor());
    const std::vector<std::uint8_t> body(kPayloadBytes, 0x5a);
    auto next = std::chrono::steady_clock::now();
    std::uint64_t seq = 0;
    for (std::uint64_t tick = 0; !stopping; ++tick) {
      for (const auto& tp : tick_packets(tick, per_tick)) {
        auto payload = std::make_shared<std::vector<std::uint8_t>>(body);
        (*payload)[0] = tp.header;
        client::MediaPacket m;
        m.payload = std::move(payload);
        // Counts on across ticks without gaps, so the receiver sees one continuous stream.
        m.seq_no = seq++;
        m.time = tp.rtp_time;
        m.payload_type = pt;
        m.marker = tp.marker;
        (void)peer.write_media(true, m, std::nullopt);
      }
      // One wake-up for the whole batch, not one per packet.
      wake.cancel();
      next += kTick;
      t.expires_at(next);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  // Has to run on the `io_context`'s thread, which is why `anchor_run` posts it. The flag is what
  // ends the coroutines; the cancels merely wake those that wait on the socket or on `wake`.
  // `send` needs none, as its timer fires within a tick and the loop condition then stops it.
  void stop() {
    stopping = true;
    peer.sockets()[0]->cancel();
    wake.cancel();
  }
};

// The receiving side: one UDP socket and one Rtc, polled on the calling thread.
class BareReceiver {
public:
  // `fd_` is -1 until `bind` opens a socket, so a receiver that never got one closes nothing; this
  // also cleans up when `bind` fails halfway.
  ~BareReceiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The port in `a` is zero, so the kernel picks a free one and `getsockname` reads it back. The
  // result is kept in `local_`, which `answer` and `run` both use.
  std::optional<rtc::SocketAddress> bind() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return std::nullopt;
    local_ = *rtc::SocketAddress::parse("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    return local_;
  }
  // Call it after `bind`, as the host candidate is made from `local_`, and before `run`, which
  // uses `rtc_` without a check. The candidate is added before the offer is accepted, so it is in
  // place when the answer is made.
  std::optional<std::string> answer(std::string_view offer) {
    auto created = rtc::Rtc::create(client::peer_config(true), std::chrono::steady_clock::now());
    if (!created) return std::nullopt;
    rtc_.emplace(std::move(*created));
    if (!rtc_->add_local_candidate(*rtc::ice::Candidate::host(local_, "udp"))) return std::nullopt;
    auto parsed = rtc::SdpOffer::from_sdp_string(offer);
    if (!parsed) return std::nullopt;
    auto answer = rtc_->accept_offer(*parsed);
    if (!answer) return std::nullopt;
    return answer->to_sdp_string();
  }

  // Runs until `stop`; the CPU time and packets of the span from `mark` (set by the caller) are kept.
  void run(const std::atomic<bool>& stop, const std::atomic<bool>& measuring) {
    // Larger than any UDP payload, so a datagram is not cut short.
    std::array<std::uint8_t, 65536> buf;
    std::optional<core::Instant> deadline;
    bool was_measuring = false;
    double cpu0 = 0;
    std::uint64_t got0 = 0;
    while (!stop.load()) {
      // Acts on the edges of `measuring`: the rising one stores the start marks, the falling one
      // stores the differences.
      if (measuring.load() != was_measuring) {
        was_measuring = !was_measuring;
        // This clock is that of the calling thread, so the marks have to be taken here and not by
        // the thread that sets the flag.
        const double cpu = bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        if (was_measuring) {
          cpu0 = cpu;
          got0 = packets;
        } else {
          cpu_measured = cpu - cpu0;
          packets_measured = packets - got0;
        }
      }
      // Everything the stack has to say, then wait for a datagram or its deadline.
      for (;;) {
        auto out = rtc_->poll_output();
        // A failure here leaves `packets_measured` at 0 if the end mark was not yet taken, and
        // `anchor_run` then reports the run as failed.
        if (!out) return;
        if (auto* t = std::get_if<rtc::Transmit>(&*out)) {
          auto to = client::to_endpoint(t->destination);
          (void)::sendto(fd_, t->contents.data(), t->contents.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
        } else if (auto* e = std::get_if<rtc::Event>(&*out)) {
          if (std::holds_alternative<rtc::MediaRtpPacket>(*e)) ++packets;
        } else {
          // A timeout means there is nothing more to send or report for now, so it is what ends
          // the drain.
          deadline = std::get<rtc::Timeout>(*out).at;
          break;
        }
      }
      auto now = std::chrono::steady_clock::now();
      // The wait is rounded up and kept within 0 to 50 ms. A deadline 3.2 ms off waits 4 ms, as
      // rounding down would wake too early and spin; one already past waits 0; one 400 ms off
      // waits 50, so that `stop` and `measuring` are still noticed in time.
      int wait_ms = 50;
      if (deadline)
        wait_ms = static_cast<int>(
            std::clamp<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count(), 0, 50));
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) > 0) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          asio::ip::udp::endpoint ep;
          std::memcpy(ep.data(), &from, len);
          ep.resize(len);
          auto source = client::to_socket_address(ep);
          std::span<const std::uint8_t> bytes(buf.data(), static_cast<std::size_t>(n));
          // Only datagrams that the stack claims for itself are handed to it.
          if (rtc_->accepts(source, local_, bytes)) (void)rtc_->handle_receive(std::chrono::steady_clock::now(), source, local_, bytes);
        }
      }
      // Read again because the poll may have slept up to 50 ms and the deadline may have come
      // meanwhile.
      now = std::chrono::steady_clock::now();
      if (deadline && now >= *deadline) {
        deadline.reset();
        (void)rtc_->handle_timeout(now);
      }
    }
  }

  // Plain fields, written by the thread in `run`; read them after that thread has been joined.
  std::uint64_t packets = 0;
  double cpu_measured = 0;
  std::uint64_t packets_measured = 0;

private:
  int fd_ = -1;
  rtc::SocketAddress local_;
  std::optional<rtc::Rtc> rtc_;
};

// The offer and answer are exchanged by direct calls, with no server between. All setup happens
// before the threads start, so neither side needs a lock for it.
Figures anchor_run(int per_tick) {
  asio::io_context io;
  auto created = client::Peer::create(io.get_executor(), client::peer_config(true),
                                      *rtc::SocketAddress::parse("127.0.0.1:0"), true);
  if (!created) return {};
  Sender sender(io, std::move(*created));
  BareReceiver receiver;
  if (!receiver.bind()) return {};
  auto offer = sender.peer.create_offer(rtc::Direction::SendOnly, false, {});
  if (!offer) return {};
  auto answer = receiver.answer(*offer);
  if (!answer || !sender.peer.accept_answer(*answer)) return {};
  // Zero means none found yet, so the first H264 entry with packetization mode 1 is kept.
  std::uint8_t pt = 0;
  for (const auto& p : sender.peer.stack().payload_table())
    if (p.codec == rtc::Codec::H264 && p.format.packetization_mode == 1 && !pt) pt = p.pt;

  std::atomic<bool> stop{false}, measuring{false};
  std::thread receiving([&] { receiver.run(stop, measuring); });
  asio::co_spawn(io, sender.read(), asio::detached);
  asio::co_spawn(io, sender.drive(), asio::detached);
  asio::co_spawn(io, sender.send(pt, per_tick), asio::detached);
  std::thread sending([&] { io.run(); });

  // Connected and settled as the session is, then the measured run.
  std::this_thread::sleep_for(3s);
  const auto began = std::chrono::steady_clock::now();
  measuring = true;
  std::this_thread::sleep_for(kRun);
  measuring = false;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // 100 ms is twice the longest wait in `BareReceiver::run`.
  std::this_thread::sleep_for(100ms);  // the loop takes its end mark at its next turn
  asio::post(io, [&] { sender.stop(); });
  sending.join();
  // The receiver is stopped after the sender has gone, and the join must come before its results
  // are read.
  stop = true;
  receiving.join();

  Figures f;
  f.cpu = receiver.cpu_measured;
  f.packets = receiver.packets_measured;
  f.seconds = seconds;
  f.ok = f.packets > 0;
  return f;
}

// The one-minute average, or 0 when the system gives none.
double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : 0;
}

}  // namespace

int main() {
  const double load_before = load_average();
  struct Level {
    int per_tick;
    Figures anchor, watched;
  };
  std::vector<Level> levels;
  for (int per_tick : kLevels) {
    // A braced list is evaluated from left to right, so the anchor has finished before the session
    // run starts and the two do not compete for the CPU.
    Level l{per_tick, anchor_run(per_tick), session_run(per_tick)};
    if (!l.anchor.ok || !l.watched.ok) {
      std::printf("session_watch: %s at %d packets/s\n", !l.anchor.ok ? "the anchor run failed" : "the session run failed",
                  per_tick * 200);
      return 1;
    }
    levels.push_back(l);
  }
  std::printf("session_watch: 1 stream through the forwarder, packets of 1200 bytes, %lld s per run; %u cores, "
              "load average %.2f before, %.2f after\n",
              static_cast<long long>(kRun.count()), std::thread::hardware_concurrency(), load_before, load_average());
  for (const auto& l : levels) {
    // Each share is divided by its own run's length. For example, 0.25 s of CPU over 10 s is
    // 0.025, printed as 25 ms per second and 2.5% of a core.
    const double session_share = l.watched.cpu / l.watched.seconds, anchor_share = l.anchor.cpu / l.anchor.seconds;
    std::printf(" %d packets/s:\n", l.per_tick * 200);
    std::printf("  viewer session thread: %.2f ms CPU per second (%.2f%% of a core), %llu packets (%.0f/s)\n",
                1e3 * session_share, 100 * session_share, static_cast<unsigned long long>(l.watched.packets),
                static_cast<double>(l.watched.packets) / l.watched.seconds);
    std::printf("  anchor, bare rtc::Rtc poll loop: %.2f ms CPU per second (%.2f%% of a core), %llu packets (%.0f/s)\n",
                1e3 * anchor_share, 100 * anchor_share, static_cast<unsigned long long>(l.anchor.packets),
                static_cast<double>(l.anchor.packets) / l.anchor.seconds);
    // The floor avoids a division by zero should the anchor show no CPU time.
    std::printf("  ratio: %.2f x the anchor (goal: at most 1.3)\n", session_share / std::max(anchor_share, 1e-9));
    if (l.per_tick == kLevels[0]) std::printf("  session under 5%% of a core: %s\n", session_share < 0.05 ? "yes" : "no");
  }
  return 0;
}
