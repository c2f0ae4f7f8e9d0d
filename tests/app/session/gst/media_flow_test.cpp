// Media through a running session: a scripted room server hands out media-server routes, and a Peer on
// loopback stands in for the media server. The canned transmit side's packets leave through the
// session's packet writer on three rids; RTP and channel messages sent to a watched stream reach the leg's
// peer through the session's socket readers and room loop.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "app/session/session.hpp"
#include "client/peer/peer_config.hpp"
#include "protocol/client_message.hpp"
#include "protocol/server_message.hpp"
#include "tests/app/session/media_fakes.hpp"
#include "tests/app/session/script_server.hpp"
#include "tests/client/peer/peer_driver.hpp"
#include "tests/support/component.hpp"

namespace tavimo::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CannedLayer;
using testing::CannedTransmitSide;
using testing::PeerDrivingReception;
using testing::ReceivedMedia;
using testing::ScriptConnection;
using testing::ScriptServer;
using SM = protocol::ServerMessage;
using CM = protocol::ClientMessage;

// These ids must agree with the JSON in `kJoined`: the session itself is 4 and the member whose
// stream gets watched is 7. The checks on `RouteConnected` and the key into the reception's counts
// rest on them.
constexpr std::uint64_t kOwn = 4;
constexpr std::uint64_t kOther = 7;
// Number that ties one watch together: it is handed to the fake reception, stamped on the `Route`
// and the `Answer`, and expected back in the session's `Offer`.
constexpr std::uint64_t kAttempt = 5;

// The room must be the one `Visit` asks for, since a join answered for another room is refused as
// an error.
constexpr std::string_view kJoined =
    R"({"type":"joined","room_id":"sala","session_id":4,"name":"Ana","streams":[7],)"
    R"("members":[{"session":4,"name":"Ana"},{"session":7,"name":"Bia"}]})";

// True only if all three elements can be found, so a machine lacking one is handled by the require
// macro and does not fail later inside the encoder. A found factory comes with a reference of its
// own, hence the unref on each pass.
bool gst_h264() {
  gst_init(nullptr, nullptr);
  for (const char* name : {"x264enc", "rtph264pay", "videotestsrc"}) {
    GstElementFactory* f = gst_element_factory_find(name);
    if (!f) return false;
    gst_object_unref(f);
  }
  return true;
}

// Polls on the caller's thread every 2 ms. `done` is asked once more after the deadline, so a
// condition that came true during the last sleep still counts. It may run many times and must
// tolerate that.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// The media server: one Peer on loopback, on a thread and event loop of its own.
class MediaServer {
public:
  // The thread starts inside the initializer list, so the members it uses have to be constructed
  // before it. The work guard keeps `run()` from returning while nothing has been posted yet.
  MediaServer() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  // Runs `f` on the server's thread and gives its result.
  template <class F>
  auto call(F f) {
    // The caller blocks in `get()` until the task has run, so the functions passed in may capture
    // the caller's locals by reference. An exception thrown by `f` comes out of `get()`. Calling
    // this from the server's own thread would deadlock, because that thread would be waiting for
    // itself.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // The order matters. The peer is stopped on its own thread while the loop is still held open;
  // dropping the guard first could let `run()` return when there is no peer, and `call()` would
  // then wait forever. The join comes last, as a thread destroyed while joinable terminates the
  // program.
  ~MediaServer() {
    call([this] {
      if (peer_) peer_->stop();
    });
    work_.reset();
    thread_.join();
  }

  // Answers the session's offer and starts reading and driving the answering peer.
  std::optional<std::string> answer(const std::string& offer) {
    // Port 0 lets the system pick a free port. `peer_` is filled only once the offer was accepted,
    // so after a failure the other methods still see no peer.
    return call([&]() -> std::optional<std::string> {
      auto p = client::Peer::create(io_.get_executor(), client::peer_config(true), *rtc::SocketAddress::parse("127.0.0.1:0"),
                                    true);
      if (!p) return std::nullopt;
      auto answer = p->accept_offer(offer);
      if (!answer) return std::nullopt;
      // Both coroutines hold a reference to the object inside `peer_`. It must stay in place while
      // they run, so this is to be called once per server: a second `emplace` would destroy the
      // peer under them.
      peer_.emplace(io_, std::move(*p));
      asio::co_spawn(io_, client::test::read_socket(*peer_), asio::detached);
      asio::co_spawn(io_, client::test::drive(*peer_), asio::detached);
      return *answer;
    });
  }

  // A PLI for one layer's stream.
  bool request_keyframe(std::string_view rid) {
    // False means there was nothing to ask: no peer yet, no video negotiated, or no stream
    // received under this rid. Cancelling `wake` ends a wait pending on it, so the request does
    // not sit until that wait runs out.
    return call([&] {
      if (!peer_ || !peer_->peer.state().video_mid) return false;
      auto rx = peer_->peer.stack().stream_rx(*peer_->peer.state().video_mid, rid);
      if (!rx) return false;
      rx->request_keyframe(rtc::KeyframeKind::Pli);
      peer_->wake.cancel();
      return true;
    });
  }
  bool ready() {
    return call([this] { return peer_ && client::test::connected_with_channels(*peer_); });
  }
  // Video RTP received, by rid ("" without one).
  std::map<std::string, std::size_t> video_by_rid() {
    // The map is a copy made on the server's thread, so the test may index it freely; a rid that
    // has not arrived yet reads as 0. Comparing the mid leaves packets of other media out.
    return call([this] {
      std::map<std::string, std::size_t> out;
      if (!peer_) return out;
      for (const auto& p : peer_->all<rtc::MediaRtpPacket>())
        if (p.mid == peer_->peer.state().video_mid) ++out[p.rid.value_or("")];
      return out;
    });
  }
  // Writes the layer's packets and one message on each control channel.
  bool send(const CannedLayer& layer) {
    return call([&] {
      if (!peer_) return false;
      // The payload type is whatever the negotiation assigned, so the whole 7-bit range 0 to 127
      // is searched and the first number mapped to H.264 is taken. Without one nothing is written.
      std::optional<std::uint8_t> pt;
      for (int t = 0; t < 128 && !pt; ++t)
        if (peer_->peer.codec_of_payload(static_cast<std::uint8_t>(t)) == rtc::Codec::H264) pt = t;
      if (!pt) return false;
      // Each write stands to the left of `&& ok`, so a failure is remembered but the later writes
      // still happen.
      bool ok = true;
      // One counter runs through all frames: if the first frame has 3 packets they get 500 to 502,
      // and the second frame starts at 503. Restarting it per frame would produce duplicates.
      std::uint64_t seq = 500;
      for (const auto& frame : layer)
        for (const auto& p : frame)
          ok = peer_->peer.write_media(true, client::MediaPacket{p.payload, seq++, p.rtp_time, *pt, p.marker, std::nullopt},
                                       std::nullopt) && ok;
      const std::uint8_t ping[] = {0x01, 0, 0, 0, 1};
      // One message per channel makes the two that the watching test counts. An error and a plain
      // refusal both end up as false here.
      ok = peer_->peer.send_data(client::kControlChannel, ping).value_or(false) && ok;
      ok = peer_->peer.send_data(client::kControlLossyChannel, ping).value_or(false) && ok;
      peer_->wake.cancel();
      return ok;
    });
  }

private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // Touched only inside `call()` or from the server's event loop, which is why it needs no lock.
  std::optional<client::test::Driven> peer_;
  // Declared last so that the loop, the guard and the empty peer exist before the thread runs.
  std::thread thread_;
};

// What the session sent to the room server, parsed.
struct Inbox {
  // The server's script adds messages while the test body reads them, so `messages` is reached
  // only under this lock.
  std::mutex mutex;
  std::vector<CM> messages;

  // Text that does not parse as a client message is dropped without a trace; a script waiting for
  // it just keeps reading.
  void add(const std::string& text) {
    if (auto m = protocol::parse_client_message(text)) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(*m));
    }
  }
  template <class T>
  std::vector<T> all() {
    // Gives copies in order of arrival, usable after the lock is gone.
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (const auto& m : messages)
      if (auto* t = std::get_if<T>(&m.kind)) out.push_back(*t);
    return out;
  }
  // Reads until a message of that kind arrived.
  template <class T>
  std::optional<T> next(ScriptConnection& c) {
    // Messages stored earlier are looked at before the connection is read. Nothing is removed: a
    // second call for the same kind returns the same first message at once. Other kinds read on
    // the way stay available through `all()`.
    while (all<T>().empty()) {
      auto text = c.read();
      if (!text) return std::nullopt;
      add(*text);
    }
    return all<T>().front();
  }
};

// A session on the system clock against a server playing `script` after the join.
struct Visit {
  // The server's handler writes to the inbox and the flag, so both are declared ahead of the
  // server and outlive it.
  Inbox inbox;
  std::atomic<bool> script_ok{false};
  std::unique_ptr<ScriptServer> server;
  SessionHandle handle;

  Visit(std::function<bool(ScriptConnection&, Inbox&)> script, SessionStart start) {
    // The first message read is taken as the join, and the script starts only after `joined` went
    // out. Once it returns, reading goes on until the connection ends, so late messages still
    // reach the inbox. `script_ok` stays false while the script is running.
    server = std::make_unique<ScriptServer>([this, script = std::move(script)](ScriptConnection& c) {
      if (auto join = c.read()) inbox.add(*join);
      else return;
      c.send(std::string(kJoined));
      script_ok = script(c, inbox);
      while (auto text = c.read()) inbox.add(*text);
    });
    handle = start_session(std::move(start));
    EXPECT_TRUE(handle.commands.try_send(command::Join{server->url(), "sala", "", std::nullopt, std::nullopt}));
  }
  // Letting go of both senders is what ends the session. The status reader is copied first so its
  // closing can be watched, and the server goes last because the session may still be talking to
  // it.
  ~Visit() {
    auto reader = handle.status;
    handle.commands.reset();
    handle.input.reset();
    eventually([&] { return reader.closed(); }, 10s);
    // The session thread still unwinds (its TLS contexts among the rest) after it closes the status.
    std::this_thread::sleep_for(100ms);
    server.reset();
  }
  bool in_room() {
    return eventually([&] { return handle.status.get().phase == SessionPhase::InRoom; });
  }
};

class MediaFlow : public ::testing::Test {};

// The script and the test body run side by side: the body starts the transmission once in the
// room, the script sees the canned side start and only then hands out the route. Epoch 3 has to
// come back in `RouteConnected`.
TEST_F(MediaFlow, CannedLayersLeaveThroughThePacketWriterOnTheirRids) {
  TAVIMO_REQUIRE_COMPONENT(gst_h264(), "GStreamer x264enc");
  std::vector<CannedLayer> layers{testing::canned_h264(640, 360, 15), testing::canned_h264(320, 180, 15),
                                  testing::canned_h264(160, 90, 15)};
  std::vector<std::size_t> packets;
  for (const auto& layer : layers) {
    ASSERT_EQ(layer.size(), 15u);
    std::size_t n = 0;
    for (const auto& frame : layer) n += frame.size();
    packets.push_back(n);
  }
  // Three sizes: the largest layer takes more packets than the smallest.
  EXPECT_GT(packets[0], packets[2]);

  MediaServer media;
  auto counts = std::make_shared<CannedTransmitSide::Counts>();
  SessionStart start;
  // `layers` is captured by reference and must outlive the session, so it is declared before
  // `Visit`. The counts are shared, as the session's side fills them while the test reads.
  start.make_transmit_side = [&layers, counts](TransmitHost& host) {
    return std::make_unique<CannedTransmitSide>(host, layers, counts);
  };
  std::atomic<bool> answered{false};
  Visit v(
      [&](ScriptConnection& c, Inbox& inbox) {
        if (!eventually([&] { return counts->started.load(); })) return false;
        c.send(SM{SM::Route{std::nullopt, SessionId{kOwn}, 3, protocol::RouteMode::Sfu, std::nullopt, {}}}.to_json());
        auto offer = inbox.next<CM::Offer>(c);
        if (!offer) return false;
        auto answer = media.answer(offer->sdp);
        if (!answer) return false;
        c.send(SM{SM::Answer{std::nullopt, SessionId{kOwn}, *answer}}.to_json());
        // Set before the wait for `RouteConnected`, so the test can tell a missing answer from a
        // connection that never came up.
        answered = true;
        return inbox.next<CM::RouteConnected>(c).has_value();
      },
      std::move(start));
  ASSERT_TRUE(v.in_room());
  ASSERT_TRUE(v.handle.commands.try_send(command::StartTransmission{}));

  ASSERT_TRUE(eventually([&] { return answered.load(); })) << "no offer answered";
  // The rids are the heights of the layers. The counts must match exactly, so a lost packet, a
  // repeated one or one sent on the wrong rid makes this run into the time limit.
  ASSERT_TRUE(eventually([&] {
    auto seen = media.video_by_rid();
    return seen["360"] == packets[0] && seen["180"] == packets[1] && seen["90"] == packets[2];
  })) << "at the media server: 360 " << media.video_by_rid()["360"] << "/" << packets[0] << ", 180 "
      << media.video_by_rid()["180"] << "/" << packets[1] << ", 90 " << media.video_by_rid()["90"] << "/" << packets[2];
  EXPECT_TRUE(counts->connected);
  EXPECT_EQ(counts->queued, packets[0] + packets[1] + packets[2]);
  // The media server's keyframe request comes back through the session's socket readers to the drive.
  ASSERT_TRUE(media.request_keyframe("180"));
  EXPECT_TRUE(eventually([&] { return counts->keyframe_requests > 0; })) << "no keyframe request at the transmit side";
  ASSERT_TRUE(eventually([&] { return !v.inbox.all<CM::RouteConnected>().empty(); }));
  const auto connected = v.inbox.all<CM::RouteConnected>();
  EXPECT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].stream.value, kOwn);
  EXPECT_EQ(connected[0].epoch, 3u);
  EXPECT_TRUE(v.script_ok);
}

// Here the media flows the other way: the session offers as the watcher, and the media server's
// peer writes the packets once the connection stands.
TEST_F(MediaFlow, MediaServerRtpAndChannelMessagesReachTheWatchedLegsPeer) {
  TAVIMO_REQUIRE_COMPONENT(gst_h264(), "GStreamer x264enc");
  const auto layer = testing::canned_h264(320, 180, 20);
  std::size_t packets = 0;
  for (const auto& frame : layer) packets += frame.size();

  MediaServer media;
  auto counts = std::make_shared<std::map<std::uint64_t, ReceivedMedia>>();
  // Creating the entry up front gives a reference that stays valid even if other keys are added,
  // since map nodes do not move.
  auto& seen = (*counts)[kOther];
  SessionStart start;
  start.make_reception = [counts](WatchHost& host) {
    return std::make_unique<PeerDrivingReception>(host, kAttempt, counts);
  };
  Visit v(
      [&](ScriptConnection& c, Inbox& inbox) {
        if (!eventually([&] { return seen.watching.load(); })) return false;
        c.send(SM{SM::Route{kAttempt, SessionId{kOther}, 9, protocol::RouteMode::Sfu, std::nullopt, {}}}.to_json());
        auto offer = inbox.next<CM::Offer>(c);
        // An offer without the attempt number, or with another one, fails the script before any
        // media is set up.
        if (!offer || offer->watch_attempt != kAttempt) return false;
        auto answer = media.answer(offer->sdp);
        if (!answer) return false;
        c.send(SM{SM::Answer{kAttempt, SessionId{kOther}, *answer}}.to_json());
        return true;
      },
      std::move(start));
  ASSERT_TRUE(v.in_room());
  ASSERT_TRUE(v.handle.commands.try_send(command::Watch{kOther, false}));

  // `send()` writes everything once and does not retry, so the connection and its channels have to
  // be ready first.
  ASSERT_TRUE(eventually([&] { return media.ready(); })) << "the media server's peer did not connect";
  EXPECT_TRUE(v.script_ok);
  ASSERT_TRUE(media.send(layer));
  EXPECT_TRUE(eventually([&] { return seen.rtp == packets && seen.channel_messages == 2; }))
      << seen.rtp << "/" << packets << " packets, " << seen.channel_messages << " channel messages";
  EXPECT_TRUE(seen.connected);
  // The canned stream opens with its one keyframe (parameter sets first, then the IDR slice).
  EXPECT_GE(seen.keyframes, 1u);
  // The byte total catches a payload cut short or padded on the way, which the packet count alone
  // would miss.
  std::uint64_t bytes = 0;
  for (const auto& frame : layer)
    for (const auto& p : frame) bytes += p.payload->size();
  EXPECT_EQ(seen.payload_bytes, bytes);
}

}  // namespace
}  // namespace tavimo::session
