/*
 * Encodes a test picture into RTP packets of three sizes, replays them through one peer and
 * records what peers and forwarder report. h264_layers() makes the packets, and Publisher indexes
 * their bytes, so a received packet can be traced to its layer, and writes them to its Client
 * frame by frame. In a Client, read() feeds datagrams to the peer and drive() collects the peer's
 * events, which the tests filter. The peers, timers and test scripts share one io_context and take
 * no locks, so nothing moves unless the test runs it. Code that gives a peer something to send
 * cancels `wake`, or drive() sleeps until its next deadline.
 */
#pragma once
// The pieces of the forwarder's loopback tests: H.264 RTP of three layers made by GStreamer at test time,
// project Peers driven on the test's io_context (with a loss filter on the way in), and a plane whose
// messages are recorded.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/peer/address.hpp"
#include "client/peer/peer.hpp"
#include "client/peer/peer_config.hpp"
#include "rtc/demux.hpp"
#include "testing/room_server/sfu_plane.hpp"
#include "tests/integration/interop/ice_process.hpp"
#include "tests/support/component.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavimo::room_server::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Blocks until the program ends; one that cannot be started counts as failed.
inline bool program_succeeds(std::vector<std::string> argv) {
  testing::ChildProcess p(std::move(argv));
  return p.started() && p.wait() == 0;
}

inline bool have_h264_elements() {
  return program_succeeds({"/usr/bin/gst-inspect-1.0", "--exists", "x264enc"}) &&
         program_succeeds({"/usr/bin/gst-inspect-1.0", "--exists", "rtph264pay"}) &&
         program_succeeds({"/usr/bin/gst-inspect-1.0", "--exists", "rtpstreampay"});
}

// Keeps only what a replay needs. Sequence numbers, payload type and rid are given anew when the
// packet is sent.
struct RtpOfLayer {
  bool marker = false;
  std::uint32_t time = 0;
  std::vector<std::uint8_t> payload;
};

// The layers the publisher sends: rid = height.
inline const std::array<std::pair<int, int>, 3> kLayerSizes = {{{640, 360}, {320, 180}, {160, 90}}};
// The same index picks a layer's size, rid, bitrate, packets and sequence counter, so these arrays
// must keep one order.
inline const std::array<std::string, 3> kRids = {"360", "180", "90"};
// Together 780 kbit/s.
inline const std::array<int, 3> kLayerKbps = {500, 200, 80};

// One RTP packet of a plain (unencrypted) datagram.
inline std::optional<RtpOfLayer> parse_plain_rtp(std::span<const std::uint8_t> d) {
  // The fixed RTP header has 12 bytes and carries version 2 in its top two bits.
  if (d.size() < 12 || (d[0] >> 6) != 2) return std::nullopt;
  // The low four bits count the contributing sources, four bytes each: with two of them the
  // payload starts at 20.
  std::size_t off = 12 + 4u * (d[0] & 0x0f);
  if (d[0] & 0x10) {
    if (off + 4 > d.size()) return std::nullopt;
    // The extension's length, in its third and fourth bytes, counts 32-bit words after its own
    // four-byte header: a length of 1 moves the offset from 12 to 20.
    off += 4 + 4u * (std::size_t(d[off + 2]) << 8 | d[off + 3]);
  }
  std::size_t end = d.size();
  // With padding, the last byte says how many bytes to cut, itself included. The minimum keeps
  // `end` from wrapping below zero.
  if (d[0] & 0x20) end -= std::min<std::size_t>(d.back(), end);
  // Catches packets of padding only as well as an extension that claims to run past the end.
  if (off >= end) return std::nullopt;
  RtpOfLayer r;
  r.marker = d[1] & 0x80;
  r.time = std::uint32_t(d[4]) << 24 | std::uint32_t(d[5]) << 16 | std::uint32_t(d[6]) << 8 | d[7];
  r.payload.assign(d.begin() + static_cast<std::ptrdiff_t>(off), d.begin() + static_cast<std::ptrdiff_t>(end));
  return r;
}

// 90 frames at 30/s of each layer (a keyframe every 30), encoded once per test program.
inline const std::array<std::vector<RtpOfLayer>, 3>& h264_layers() {
  // A function-local static is filled once and then shared, also when encoding fails: the empty
  // result is kept and not tried again.
  static std::array<std::vector<RtpOfLayer>, 3> layers = [] {
    std::array<std::vector<RtpOfLayer>, 3> out;
    tavimo::test::TempDir dir;
    // One source feeds all branches through the tee, so the same frame index shows the same
    // picture in each layer.
    std::vector<std::string> argv = {"/usr/bin/gst-launch-1.0", "-q", "videotestsrc", "num-buffers=90", "pattern=ball",
                                     "!", "video/x-raw,width=640,height=360,framerate=30/1", "!", "tee", "name=t"};
    for (std::size_t l = 0; l < 3; ++l) {
      auto file = (dir.path() / (kRids[l] + ".rtp")).string();
      // Every branch of a tee needs its own queue, which gives it a thread; without one the
      // branches can block each other.
      for (const char* part : {"t.", "!", "queue", "!", "videoscale", "!"}) argv.emplace_back(part);
      argv.push_back("video/x-raw,width=" + std::to_string(kLayerSizes[l].first) +
                     ",height=" + std::to_string(kLayerSizes[l].second));
      // Rates under the viewer estimate's start (1 Mbit/s), so the top layer fits from the first.
      for (const char* part : {"!", "x264enc", "tune=zerolatency", "speed-preset=ultrafast", "key-int-max=30", "bframes=0"})
        argv.emplace_back(part);
      argv.push_back("bitrate=" + std::to_string(kLayerKbps[l]));
      // config-interval=-1 repeats the parameter sets before each keyframe, so a viewer can start
      // or switch at any of them. The mtu keeps a packet small enough to fit a datagram after the
      // peer has added its own bytes.
      for (const char* part : {"!", "video/x-h264,profile=constrained-baseline", "!", "rtph264pay", "mtu=1100",
                               "config-interval=-1", "!", "rtpstreampay", "!", "filesink"})
        argv.emplace_back(part);
      argv.push_back("location=" + file);
    }
    if (!program_succeeds(argv)) return out;
    for (std::size_t l = 0; l < 3; ++l) {
      std::ifstream in(dir.path() / (kRids[l] + ".rtp"), std::ios::binary);
      std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Each packet is preceded by its length in two bytes, high byte first: 0x01 0x90 means 400
      // bytes, and the next length stands 402 further on. A packet cut short at the end of the
      // file ends the loop.
      for (std::size_t pos = 0; pos + 2 <= all.size();) {
        std::size_t n = std::size_t(all[pos]) << 8 | all[pos + 1];
        if (pos + 2 + n > all.size()) break;
        if (auto r = parse_plain_rtp(std::span(all.data() + pos + 2, n))) out[l].push_back(std::move(*r));
        pos += 2 + n;
      }
    }
    return out;
  }();
  return layers;
}

// A project Peer on loopback, read and driven on the test's io_context.
struct Client {
  Client(asio::io_context& io, client::Peer p) : peer(std::move(p)), wake(io) {}
  client::Peer peer;
  asio::steady_timer wake;
  // Only appended to, in the order the peer gave the events, so counts taken by the tests never go
  // down.
  std::vector<rtc::Event> events;
  bool stopping = false;
  // True drops a datagram on its way in.
  std::function<bool(std::span<const std::uint8_t>)> drop_in;

  // The client lives on the heap because both coroutines keep its address. They are only queued
  // here and start when the io_context runs.
  static std::unique_ptr<Client> make(asio::io_context& io) {
    auto p = client::Peer::create(io.get_executor(), client::peer_config(true), *rtc::SocketAddress::parse("127.0.0.1:0"),
                                  true);
    EXPECT_TRUE(p);
    auto c = std::make_unique<Client>(io, std::move(*p));
    asio::co_spawn(io, c->read(), asio::detached);
    asio::co_spawn(io, c->drive(), asio::detached);
    return c;
  }

  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
    return out;
  }
  std::vector<rtc::MediaRtpPacket> media(const std::optional<rtc::Mid>& mid) const {
    std::vector<rtc::MediaRtpPacket> out;
    for (const auto& e : events)
      if (auto* p = std::get_if<rtc::MediaRtpPacket>(&e); p && p->mid == mid) out.push_back(*p);
    return out;
  }
  std::vector<std::string> received(client::ChannelKind kind) const {
    std::vector<std::string> out;
    // A message carries just its channel's id; the kind is looked up in the peer's state at the
    // time of the call.
    for (const auto& m : all<rtc::events::ChannelData>())
      if (peer.state().channels.kind(m.id) == kind) out.emplace_back(m.data.begin(), m.data.end());
    return out;
  }
  bool up() const {
    const auto& s = peer.state();
    return s.connected && s.channels.open_id(0) && s.channels.open_id(1);
  }
  void stop() {
    // Set before the cancels, since the coroutines test it when they resume.
    stopping = true;
    for (const auto& socket : peer.sockets()) socket->cancel();
    wake.cancel();
  }

  asio::awaitable<void> read() {
    auto socket = peer.sockets()[0];
    std::array<std::uint8_t, 2048> buf;
    asio::ip::udp::endpoint from;
    for (;;) {
      // as_tuple turns a cancelled receive into an error code, so stop() ends the loop without an
      // exception.
      auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec || stopping) co_return;
      std::span<const std::uint8_t> d(buf.data(), n);
      // Dropped before the peer sees it, so to the peer it looks like a loss on the network.
      if (drop_in && drop_in(d)) continue;
      auto taken = peer.handle_datagram(client::to_socket_address(from), d);
      EXPECT_TRUE(taken) << taken.error().to_string();
      // The datagram may have produced events or an earlier deadline, so drive() has to poll
      // again.
      wake.cancel();
    }
  }
  asio::awaitable<void> drive() {
    while (!stopping) {
      auto out = co_await peer.poll_output(5s);
      if (stopping) co_return;
      if (!out) {
        ADD_FAILURE() << out.error().to_string();
        co_return;
      }
      if (out->kind == client::PeerOutput::Kind::Closed) co_return;
      if (out->kind == client::PeerOutput::Kind::Event) {
        events.push_back(*out->event);
        // Events are drained one after another; only when the peer hands out a deadline does the
        // loop sleep.
        continue;
      }
      wake.expires_at(out->at);
      // Ends at the deadline or early through a cancel. The result is ignored, because the clock
      // below tells which it was.
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
      auto now = std::chrono::steady_clock::now();
      // After an early wake the timeout is not due yet, and the loop just polls again.
      if (now >= out->at) {
        auto done = peer.handle_timeout(now);
        EXPECT_TRUE(done) << done.error().to_string();
      }
    }
  }
};

// Polls `done` every 2 ms for up to `limit`.
inline asio::awaitable<bool> wait_for(asio::io_context& io, const std::function<bool()>& done,
                                      core::Duration limit = 10s) {
  asio::steady_timer t(io);
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) co_return true;
    t.expires_after(2ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // A last look, for a condition that came true during the final sleep.
  co_return done();
}

inline asio::awaitable<void> sleep_for(asio::io_context& io, core::Duration d) {
  asio::steady_timer t(io);
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The sink's callbacks keep this object's address, so it must stay in place and outlive the plane
// that uses them.
struct Recorded {
  struct Layer {
    SessionId viewer, stream;
    std::optional<std::string> rid;
  };
  struct Closed {
    SessionId member, stream;
    std::optional<std::uint64_t> attempt;
    std::string reason;
  };
  struct Reception {
    SessionId viewer, stream;
    std::optional<std::uint64_t> attempt;
    bool compatible;
    rtc::Codec codec;
  };
  std::vector<Layer> layers;
  std::vector<Closed> closed;
  std::vector<Reception> receptions;

  SfuSink sink() {
    SfuSink s;
    s.stream_layer = [this](SessionId v, SessionId st, const std::optional<std::string>& rid) {
      layers.push_back({v, st, rid});
    };
    s.media_closed = [this](SessionId m, SessionId st, std::optional<std::uint64_t> a, const std::string& r) {
      closed.push_back({m, st, a, r});
    };
    s.reception_state = [this](SessionId v, SessionId st, std::optional<std::uint64_t> a, bool ok,
                               const rtc::PayloadParams& c) { receptions.push_back({v, st, a, ok, c.codec}); };
    return s;
  }
};

// The negotiated H.264 constrained-baseline, packetization-mode 1 entry of a peer.
inline std::optional<std::uint8_t> h264_pt(client::Peer& peer) {
  // The top byte of profile-level-id is the profile: 0x42e01f gives 0x42. An entry without the id
  // counts as 0 and is passed over.
  for (const auto& p : peer.stack().payload_table())
    if (p.codec == rtc::Codec::H264 && p.format.packetization_mode == 1 &&
        (p.format.profile_level_id.value_or(0) >> 16) == 0x42)
      return p.pt;
  return std::nullopt;
}

inline std::optional<std::uint8_t> opus_pt(client::Peer& peer) {
  for (const auto& p : peer.stack().payload_table())
    if (p.codec == rtc::Codec::Opus) return p.pt;
  return std::nullopt;
}

// Replays the three layers at 30 frames/s, one audio packet per frame, looping over the 90 frames with
// timestamps and sequence numbers going on; `frames` frames in all.
struct Publisher {
  Client& client;
  std::uint8_t video_pt = 0, audio_pt = 0;
  // One counter per layer, never reset when the frames start over.
  std::array<std::uint64_t, 3> seq{0, 0, 0};
  std::uint64_t audio_seq = 0;
  std::uint64_t frames_sent = 0;
  // Stamp of the first frame; frame n gets this plus n, the same in all three layers.
  std::uint64_t abs_base = 0x1122334400000000ULL;
  // Payloads found in one layer only (parameter sets may be alike across layers).
  std::map<std::vector<std::uint8_t>, std::size_t> layer_of_payload;
  std::set<std::vector<std::uint8_t>> payloads;

  explicit Publisher(Client& c) : client(c) {
    const auto& layers = h264_layers();
    std::set<std::vector<std::uint8_t>> shared;
    for (std::size_t l = 0; l < 3; ++l)
      for (const auto& p : layers[l]) {
        payloads.insert(p.payload);
        auto [it, added] = layer_of_payload.emplace(p.payload, l);
        if (!added && it->second != l) shared.insert(p.payload);
      }
    // Erased only after all layers are read: if a payload alike in all three were erased at the
    // second, the third would enter it again as its own.
    for (const auto& p : shared) layer_of_payload.erase(p);
  }

  void send_frame() {
    const auto& layers = h264_layers();
    // After 100 frames, loop is 1 and frame is 10.
    const std::uint64_t loop = frames_sent / 90, frame = frames_sent % 90;
    for (std::size_t l = 0; l < 3; ++l) {
      if (layers[l].empty()) continue;
      // The frames of a layer are its packets grouped by timestamp, in order.
      std::uint32_t first = layers[l].front().time;
      for (const auto& p : layers[l]) {
        // 3000 ticks is one frame at 30/s on the 90 kHz video clock, so 9000 past the first
        // timestamp is frame 3.
        std::uint32_t index = (p.time - first) / 3000;
        if (index != frame) continue;
        client::MediaPacket m;
        m.payload = std::make_shared<const std::vector<std::uint8_t>>(p.payload);
        m.seq_no = seq[l]++;
        // Each pass adds 270000 ticks, so timestamps rise across the loop as if the video went on.
        m.time = p.time + static_cast<std::uint32_t>(loop * 90 * 3000);
        m.payload_type = video_pt;
        m.marker = p.marker;
        m.rid = kRids[l];
        client.peer.write_media(true, m, abs_base + frames_sent);
      }
    }
    client::MediaPacket a;
    a.payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xfc, 0xff, 0xfe});
    a.seq_no = audio_seq++;
    // 1600 ticks is one thirtieth of a second on Opus's 48 kHz clock.
    a.time = static_cast<std::uint32_t>(frames_sent * 1600);
    a.payload_type = audio_pt;
    client.peer.write_media(false, a, std::nullopt);
    ++frames_sent;
    client.wake.cancel();
  }

  asio::awaitable<void> run(asio::io_context& io, const bool& stop) {
    asio::steady_timer t(io);
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      send_frame();
      // Counted from the previous due time and not from now, so a late wake-up is caught up and
      // delays do not add up.
      next += 33ms;
      t.expires_at(next);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
};

// `source` made the publisher of `c` with c's negotiated H.264 and Opus payload types; false without them.
inline bool emplace_publisher(std::optional<Publisher>& source, Client& c) {
  auto pt = h264_pt(c.peer);
  auto apt = opus_pt(c.peer);
  // Leaves `source` as it was, so nothing is sent with a payload type of 0.
  if (!pt || !apt) return false;
  source.emplace(c);
  source->video_pt = *pt;
  source->audio_pt = *apt;
  return true;
}

}  // namespace tavimo::room_server::test
