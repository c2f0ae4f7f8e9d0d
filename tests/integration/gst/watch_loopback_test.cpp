// A publisher's Peer and a real watch leg's Peer on loopback. The publisher writes H.264 and Opus RTP
// recorded from in-process encoders; a small event loop standing in for the room loop hands the leg's
// datagrams to its peer and drives the leg, whose pipelines decode the video into the FrameSlot.
// A packet held back on purpose makes the leg ask for a keyframe, which reaches the publisher.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <string>

#include "app/decode/receive_element_profile.hpp"
#include "app/decode/reception_side.hpp"
#include "client/peer/peer_config.hpp"
#include "tests/app/decode/fakes/fake_watch.hpp"
#include "tests/client/peer/peer_driver.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/integration/gst/rtp_recording.hpp"
#include "tests/support/component.hpp"

namespace tavimo::decode {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavimo::testing::have_element;
using tavimo::testing::record_rtp;
using tavimo::testing::RtpPacket;

constexpr std::uint64_t kStream = 7;

// The packets of one frame (one RTP timestamp), in order.
std::vector<std::vector<RtpPacket>> frames_of(const std::vector<RtpPacket>& packets) {
  std::vector<std::vector<RtpPacket>> frames;
  for (const auto& p : packets) {
    // A change of timestamp opens a new group: timestamps 0, 0, 3000 give one group of two packets
    // and one of a single packet. The emptiness test has to come first, since back() on an empty
    // vector is undefined.
    if (frames.empty() || tavimo::testing::rtp_timestamp(frames.back().back()) != tavimo::testing::rtp_timestamp(p))
      frames.emplace_back();
    frames.back().push_back(p);
  }
  return frames;
}

// Tries the whole 7-bit payload type range and returns the lowest number the peer maps to the
// codec, or none. The mapping belongs to the peer, so the test asks only after the offer and
// answer have been exchanged.
std::optional<std::uint8_t> payload_type_of(const client::Peer& peer, rtc::Codec codec) {
  for (int pt = 0; pt < 128; ++pt)
    if (peer.codec_of_payload(static_cast<std::uint8_t>(pt)) == codec) return static_cast<std::uint8_t>(pt);
  return std::nullopt;
}

// Whether the pipeline holds an element made by that factory.
bool has_element_of(GstElement* pipeline, std::string_view factory) {
  bool found = false;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  // The walk ends at the first match, at the end of the bin, or at any iterator result other than
  // OK.
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    // An element that was not made by a factory has none, and is passed over.
    if (GstElementFactory* f = gst_element_get_factory(element))
      found = factory == gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f));
    // Drops the reference to the element but keeps the value's type, so the same GValue can take
    // the next item. It runs after a match too, before the final unset.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

class WatchLoopback : public tavimo::testing::GstTest {};

TEST_F(WatchLoopback, PublisherRtpIsDecodedAtTheViewerAndALostPacketAsksForAKeyframe) {
  TAVIMO_REQUIRE_COMPONENT(have_element("x264enc") && have_element("rtph264pay") && have_element("avdec_h264") &&
                               have_element("opusenc") && have_element("rtpopuspay") && have_element("opusdec"),
                           "GStreamer H.264 and Opus elements");
  // One keyframe, then only delta frames: a keyframe request is the leg's own doing.
  const auto video = frames_of(record_rtp(
      "videotestsrc num-buffers=60 pattern=ball ! video/x-raw,format=I420,width=160,height=96,framerate=30/1 ! "
      "x264enc tune=zerolatency key-int-max=1000 speed-preset=ultrafast ! "
      "rtph264pay config-interval=-1 mtu=1200 pt=96 ! appsink name=out"));
  const auto audio = record_rtp(
      "audiotestsrc num-buffers=60 samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=2 ! opusenc ! "
      "rtpopuspay pt=111 ! appsink name=out");
  // The script below indexes frames 0 to 59, so the exact count is a precondition. Audio may be
  // shorter: send_frames stops adding Opus packets when the recording runs out.
  ASSERT_EQ(video.size(), 60u);
  ASSERT_GE(audio.size(), 50u);

  asio::io_context io;
  // One clock serves the host, both peers and the room loop, so the deadlines they name can be
  // compared with one another and given to the timer directly.
  const core::Clock& clock = core::system_clock();
  fakes::FakeWatchHost host(io, clock);
  host.members[kStream] = "Ana";
  host.low_latency_streams.insert(kStream);
  auto reception = make_reception(host);
  ASSERT_TRUE(fakes::run_on(io, reception->start_watching(kStream, true)));
  auto* core = reception->leg(kStream);
  ASSERT_NE(core, nullptr);

  // Port 0 lets the system pick a free port for each of the two peers.
  const auto local = *rtc::SocketAddress::parse("127.0.0.1:0");
  auto sender = client::Peer::create(io.get_executor(), client::peer_config(true), local, true, clock);
  auto receiver = client::Peer::create(io.get_executor(), client::peer_config(true), local, true, clock);
  ASSERT_TRUE(sender && receiver);
  auto offer = sender->create_offer(rtc::Direction::SendOnly, true, {});
  ASSERT_TRUE(offer) << offer.error().to_string();
  auto answer = receiver->accept_offer(*offer);
  ASSERT_TRUE(answer) << answer.error().to_string();
  ASSERT_TRUE(sender->accept_answer(*answer));
  // The recordings carry payload types 96 and 111, but packets are written with the numbers the
  // sender holds after negotiation.
  const auto h264 = payload_type_of(*sender, rtc::Codec::H264);
  const auto opus = payload_type_of(*sender, rtc::Codec::Opus);
  ASSERT_TRUE(h264 && opus);

  // The receiver moves into the leg once it has answered the offer, and the readers are started on
  // the sockets of the peer in its new place. From here on the code reaches it through core->peer.
  core->peer.emplace(std::move(*receiver));
  core->readers = host.spawn_socket_readers(core->peer->sockets(), session::Leg::watch(kStream));
  client::test::Driven publisher(io, std::move(*sender));
  asio::co_spawn(io, client::test::read_socket(publisher), asio::detached);
  asio::co_spawn(io, client::test::drive(publisher), asio::detached);

  // The room loop's share for one leg: datagrams into the peer, the drive, the reorder release, the
  // peer's timeouts and the 500 ms tick.
  asio::steady_timer wake(io);
  auto datagrams = host.datagrams();
  // An arriving datagram cuts the room loop's sleep short, so it is handled without waiting for
  // the next deadline.
  datagrams->on_item([&wake] { wake.cancel(); });
  bool stopping = false;
  bool room_done = false;
  auto room = [&]() -> asio::awaitable<void> {
    auto last_tick = clock.now();
    while (!stopping) {
      while (auto d = datagrams->try_pop()) (void)core->peer->handle_datagram(d->from, d->bytes);
      auto next = co_await reception->handle_event(kStream);
      if (!next) {
        // Leaving the loop still sets room_done below, so the script's closing wait is met after
        // an error as well.
        ADD_FAILURE() << next.error().to_string();
        break;
      }
      auto now = clock.now();
      reception->release_due(now);
      // The loop sleeps until the earliest of the next tick, the peer's deadline and the reorder
      // buffer's. With the last tick at 0 ms, a peer deadline at 120 ms and nothing held back, it
      // wakes at 120 ms.
      auto at = last_tick + 500ms;
      for (auto due : {*next, reception->next_deadline()})
        if (due) at = std::min(at, *due);
      // Looked at again because a datagram or the stop may have come while handle_event was
      // suspended. The cancel would then have found no wait to interrupt, and the loop would sleep
      // on regardless.
      if (datagrams->empty() && !stopping) {
        wake.expires_at(at);
        // as_tuple delivers the cancellation as a value; without it each early wake would throw
        // out of the loop.
        co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // The time is read anew, since the wait may have lasted up to half a second.
      now = clock.now();
      (void)core->peer->handle_timeout(now);
      if (now - last_tick >= 500ms) {
        // Counted from now and not from the planned time, so a late tick is not followed by a
        // burst of catch-up ticks.
        last_tick = now;
        co_await reception->tick(now);
      }
    }
    // Tells the script that the loop has stopped using the leg.
    room_done = true;
  };
  asio::co_spawn(io, room(), asio::detached);

  auto& leg = *find_watch_leg(*reception, kStream);
  // Both counters live outside send_frames, so the second batch continues the numbering of the
  // first and the only gap is the packet left out on purpose.
  std::uint64_t next_seq = 1000;
  std::size_t next_audio = 0;
  // Writes frames [from, to) a frame every 15 ms, with one Opus packet each; `skip` is left out
  // (its sequence number stays used).
  auto send_frames = [&](std::size_t from, std::size_t to,
                         std::optional<std::pair<std::size_t, std::size_t>> skip) -> asio::awaitable<void> {
    // At 15 ms a frame, the 30 fps recording goes out at about twice its own pace: a batch of 30
    // frames takes roughly 450 ms.
    asio::steady_timer pace(io);
    for (std::size_t f = from; f < to; ++f) {
      for (std::size_t i = 0; i < video[f].size(); ++i) {
        const auto& bytes = video[f][i];
        client::MediaPacket p;
        // The first 12 bytes are the plain RTP header. Its timestamp and marker are passed on as
        // fields, while the sequence number and payload type are replaced.
        p.payload = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin() + 12, bytes.end());
        p.seq_no = next_seq++;
        p.time = tavimo::testing::rtp_timestamp(bytes);
        p.payload_type = *h264;
        p.marker = (bytes[1] & 0x80) != 0;
        if (skip && *skip == std::pair{f, i}) continue;
        EXPECT_TRUE(publisher.peer.write_media(true, p, std::nullopt));
      }
      if (next_audio < audio.size()) {
        const auto& bytes = audio[next_audio++];
        client::MediaPacket p;
        p.payload = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin() + 12, bytes.end());
        // next_audio has already moved on, so the first Opus packet is number 1.
        p.seq_no = next_audio;
        p.time = tavimo::testing::rtp_timestamp(bytes);
        p.payload_type = *opus;
        p.marker = (bytes[1] & 0x80) != 0;
        EXPECT_TRUE(publisher.peer.write_media(false, p, std::nullopt));
      }
      publisher.wake.cancel();
      pace.expires_after(15ms);
      co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  // Counts the requests for the video section alone. The total grows over the whole run, so
  // callers compare it with an earlier reading.
  auto keyframe_requests = [&] {
    std::size_t n = 0;
    for (const auto& k : publisher.all<rtc::KeyframeRequest>())
      if (k.mid == publisher.peer.state().video_mid) ++n;
    return n;
  };

  auto script = [&]() -> asio::awaitable<void> {
    using client::test::wait_for;
    // The outcome is kept in a flag and the checks are EXPECTs: an ASSERT leaves with a plain
    // return, which a coroutine does not allow, and it would skip the teardown at the end.
    const bool up = co_await wait_for(io, [&] { return core->peer->state().connected && publisher.peer.state().connected; });
    EXPECT_TRUE(up) << "no connection";
    if (up) {
      // This batch holds frame 0, the recording's one keyframe, on which the delta frames of both
      // batches depend.
      co_await send_frames(0, 30, std::nullopt);
      EXPECT_TRUE(co_await wait_for(io, [&] {
        return core->status.frame_slot && core->status.frame_slot->decoded_frames() >= 5;
      })) << core->status.state.debug_text() << " " << core->status.failure_code.value_or("-");
      EXPECT_EQ(core->status.state.name(), "Playing") << core->status.state.debug_text();
      if (core->status.frame_slot) {
        auto frame = core->status.frame_slot->latest();
        EXPECT_TRUE(frame && frame->width == 160u && frame->height == 96u);
      }
      // The audio pipeline plays on the profile's sink.
      EXPECT_TRUE(core->status.audio_started);
      EXPECT_TRUE(leg.media.audio && has_element_of(leg.media.audio->pipeline, audio_sink_element(receive_profile())))
          << audio_sink_element(receive_profile());

      // The keyframe has passed: no request is pending. One packet of a delta frame goes missing.
      asio::steady_timer settle(io);
      // Gives the first batch time to drain. A keyframe request still open from the start could
      // otherwise be mistaken for the one the loss must cause.
      settle.expires_after(300ms);
      co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(leg.media.video && leg.media.video->awaiting_keyframe());
      const auto asked_before = leg.media.last_keyframe_request;
      const auto seen_before = keyframe_requests();
      // Leaves out the first packet of frame 32, the third frame of this batch. Frames 33 to 59
      // still follow, so the leg sees later sequence numbers and can notice the gap.
      co_await send_frames(30, 60, std::pair<std::size_t, std::size_t>{32, 0});
      EXPECT_TRUE(co_await wait_for(io, [&] { return leg.media.last_keyframe_request != asked_before; }))
          << "the leg asked for no keyframe";
      EXPECT_TRUE(co_await wait_for(io, [&] { return keyframe_requests() > seen_before; }))
          << "no keyframe request at the publisher";
      // The expected number is the sum of the video packets less the one skipped: 70 recorded
      // packets would give 69. Opus packets are not part of it.
      EXPECT_EQ(core->status.packets, [&] {
        std::size_t n = 0;
        for (const auto& f : video) n += f.size();
        return n - 1;
      }());
    }
    // The order matters. The flag is set before the cancel, or the loop would wake, find nothing
    // changed and sleep again. The leg is stopped only after room_done, because the loop works on
    // core->peer until then.
    stopping = true;
    wake.cancel();
    co_await wait_for(io, [&] { return room_done; });
    co_await reception->stop_watching(kStream, true);
    publisher.stop();
  };
  bool finished = false;
  // An exception from the script is rethrown out of run_for and fails the test, with finished
  // already set.
  asio::co_spawn(io, script(), [&](std::exception_ptr e) {
    finished = true;
    if (e) std::rethrow_exception(e);
  });
  // Earlier runs may have left the context stopped, in which case run_for would return at once.
  io.restart();
  // The 40 s are an upper bound: run_for returns sooner when no work is left.
  io.run_for(40s);
  EXPECT_TRUE(finished) << "the script did not finish";
  EXPECT_EQ(reception->leg(kStream), nullptr);
  // Checks for presence alone, so other log lines may stand between the expected ones.
  auto has_line = [&](const std::string& line) { return std::ranges::find(host.lines, line) != host.lines.end(); };
  EXPECT_TRUE(has_line("mídia de Ana conectada"));
  EXPECT_TRUE(has_line("assistindo Ana: H.264 com avdec_h264 (software)"));
  EXPECT_TRUE(has_line("parou de assistir Ana"));
}

}  // namespace
}  // namespace tavimo::decode
