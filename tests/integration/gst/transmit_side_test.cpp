// The publishing side on a real pipeline and peer: the start sequence, the answer that starts the
// pipeline and lets its packets into the session's queue, the stop, and the teardown order.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <thread>

#include "app/audio_mixer/transmit_mixer.hpp"
#include "app/capture/source_switches.hpp"
#include "app/capture/transmit_side.hpp"
#include "app/session/media_routes.hpp"
#include "client/peer/peer_config.hpp"
#include "tests/client/peer/peer_driver.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/integration/gst/h264_decode.hpp"
#include "tests/integration/gst/recording_transmit_host.hpp"
#include "tests/support/fake_encoders/fake_encoders.hpp"

namespace tavimo::capture {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using session::SessionError;
using settings::VideoCodec;

// Runs the loop until the task is done (reader tasks may keep it busy for longer).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // The coroutine fills this in when the task ends, so an empty optional doubles as the "still
  // running" flag.
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  // An io_context that ran out of work stays stopped, and run_one_for would then return 0 at once;
  // restart makes it usable for each new task.
  io.restart();
  // Each call runs one handler. A return of 0 means that ten seconds passed with nothing to run,
  // or that no work is left, and it ends the wait.
  while (!out && io.run_one_for(10s) > 0) {
  }
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

// The same loop for tasks without a result: std::optional<void> does not exist, so a flag marks
// the end.
void run(asio::io_context& io, asio::awaitable<void> task) {
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await std::move(task);
    done = true;
  }, asio::detached);
  io.restart();
  while (!done && io.run_one_for(10s) > 0) {
  }
  EXPECT_TRUE(done);
}

// Runs a TransmitSide against a recording host, which keeps the messages, log lines, status and
// releases that the tests check. A test sets up profile_, with_fakes_ and host_ first, then calls
// make_side, start and, where it needs one, an answer.
class TransmitSideTest : public testing::GstTest {
protected:
  void SetUp() override {
    reset_own_capture_for_tests();
    profile_ = kLinuxProfile;
    profile_.camera_branch = "videotestsrc name=camera_source is-live=true ! {} ! videoconvertscale";
  }

  // The fake hardware encoders stay out of sight unless a test asks for them (they register process-wide).
  static bool software_only(std::string_view factory) {
    // A fake encoder is reported as missing even after another test in the same process has
    // registered it, so the result does not depend on the order of the tests.
    for (auto fake : testing::kFakeEncoderNames)
      if (factory == fake) return false;
    return registry_has_element(factory);
  }

  std::unique_ptr<session::TransmitSide> make_side(TransmitPorts ports) {
    TransmitSideOptions options;
    options.environment.profile = &profile_;
    // with_fakes_ is read here, so a test that wants the hardware fakes must set it before it
    // makes the side.
    options.environment.lookup = with_fakes_ ? ElementLookup(registry_has_element) : ElementLookup(software_only);
    options.ports = std::move(ports);
    return make_transmit_side(host_, std::move(options));
  }
  std::unique_ptr<session::TransmitSide> make_side() { return make_side(testing::recording_ports(host_)); }

  // The base request: a 320x180 camera at 30 fps, H.264 at 1000 kbps, one layer and no audio.
  // Tests change only the fields they are about.
  static session::TransmitRequest camera_request() {
    session::TransmitRequest request;
    request.target = session::CameraTarget{{"", "Cam", {}, {320, 180, 30, false}}};
    request.preset.codec = VideoCodec::H264;
    request.preset.audio = false;
    request.preset.layers = false;
    request.preset.kbps = 1000;
    return request;
  }

  std::expected<void, SessionError> start(session::TransmitSide& side, session::TransmitRequest request) {
    // start_transmission is a coroutine; run drives io_ until it has finished, so the caller gets
    // the final result.
    return run(io_, side.start_transmission(std::move(request), sdr_color()));
  }

  // The media server's answer to the leg's offer, from a second peer.
  std::string answer_offer(session::TransmitSide& side) {
    // The core exists only while a transmission is installed, so this helper is for use after a
    // successful start.
    auto* core = side.core();
    EXPECT_TRUE(core && core->peer);
    auto offer = core->peer->create_offer(rtc::Direction::SendOnly, true, {});
    EXPECT_TRUE(offer) << offer.error().to_string();
    // This peer lives only until the helper returns. Its answer text is all that is used, so tests
    // that take this route negotiate but never connect any media.
    auto viewer = client::Peer::create(io_.get_executor(), client::peer_config(true),
                                       *rtc::SocketAddress::parse("127.0.0.1:0"), true);
    EXPECT_TRUE(viewer);
    auto answer = viewer->accept_offer(*offer);
    EXPECT_TRUE(answer) << answer.error().to_string();
    return *answer;
  }

  asio::io_context io_;
  ElementProfile profile_;
  bool with_fakes_ = false;
  // host_ is built from io_, so it is declared after it and destroyed before it.
  testing::RecordingTransmitHost host_{io_};
};

TEST_F(TransmitSideTest, PacketsReachTheSessionQueueOnceTheMediaServerAnswers) {
  if (!testing::have_element("x264enc")) GTEST_SKIP() << "x264enc missing";
  auto side = make_side();
  auto started = start(*side, camera_request());
  ASSERT_TRUE(started) << started.error().debug_text();

  auto* core = side->core();
  // A null core would mean that no transmission was installed; everything below reads the leg
  // through this pointer.
  ASSERT_NE(core, nullptr);
  ASSERT_TRUE(core->peer);
  EXPECT_EQ(host_.readers_spawned, 1);
  // The pipeline's start and the mixer's ran as blocking jobs, off the session thread.
  EXPECT_EQ(host_.blocking_jobs, 2);
  // The start sends exactly one message, the Publish; the Unpublish of the stop will be the
  // second.
  ASSERT_EQ(host_.sent.size(), 1u);
  const auto* publish = std::get_if<protocol::ClientMessage::Publish>(&host_.sent[0].kind);
  ASSERT_NE(publish, nullptr);
  EXPECT_TRUE(publish->layers.empty());
  // One layer goes out as the line's single stream: no simulcast offered, no rids to write with.
  EXPECT_TRUE(session::layer_values(*core).empty());
  EXPECT_TRUE(core->rids.empty());
  // The writer stamps each sent frame into the pipeline's own trace (its frame_tx records).
  ASSERT_NE(core->latency_trace, nullptr);
  EXPECT_EQ(publish->color, sdr_color());
  EXPECT_FALSE(publish->capabilities.low_latency);
  EXPECT_TRUE(host_.has_line("transmitindo H.264 com x264enc (software)"));
  const auto status = host_.reader().get();
  EXPECT_EQ(status.phase, session::SessionPhase::Transmitting);
  EXPECT_EQ(status.encoder, "x264enc (software)");
  // The start leaves the bus alone; has_bus turns true only after start_pipeline below.
  EXPECT_FALSE(side->has_bus());
  // PAUSED: nothing flows before the answer.
  EXPECT_FALSE(core->packets.try_recv());

  // An answer that does not parse changes nothing.
  auto bad = side->answer_accepted("garbage");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, SessionError::Kind::Leg);
  EXPECT_FALSE(side->has_bus());
  EXPECT_FALSE(core->video_pt);

  const auto answer = answer_offer(*side);
  // Accepting the answer sets the payload types but does not attach the bus here; start_pipeline
  // is a separate step that follows it.
  auto accepted = side->answer_accepted(answer);
  ASSERT_TRUE(accepted) << accepted.error().debug_text();
  ASSERT_TRUE(core->video_pt);
  ASSERT_FALSE(host_.lines.empty());
  EXPECT_EQ(host_.lines.back(), fmt::format("answer aceita, payload {}, áudio {}", *core->video_pt, *core->audio_pt));
  // Opus was negotiated, but the mixer carries no sound: the status says no sound goes out.
  EXPECT_FALSE(host_.reader().get().audio_enabled);
  ASSERT_TRUE(side->start_pipeline());
  EXPECT_TRUE(side->has_bus());

  // This blocks the test thread and io_ does not run meanwhile, so the packet has to come from one
  // of the pipeline's own threads.
  auto packet = core->packets.recv_for(10s);
  ASSERT_TRUE(packet) << "no packet from the pipeline";
  EXPECT_EQ(packet->kind, session::OutgoingPacket::Kind::Video);
  EXPECT_EQ(packet->layer, 0);
  EXPECT_EQ(packet->generation, 0u);
  ASSERT_TRUE(packet->payload);
  EXPECT_FALSE(packet->payload->empty());
  EXPECT_TRUE(packet->capture_time);
  EXPECT_GT(host_.wakes.load(), 0);

  // Asked to unpublish while connected, the stop sends Unpublish, drops the core, returns the
  // status to InRoom and frees the sockets.
  run(io_, side->stop_transmission(true));
  EXPECT_EQ(side->core(), nullptr);
  ASSERT_EQ(host_.sent.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<protocol::ClientMessage::Unpublish>(host_.sent[1].kind));
  EXPECT_EQ(host_.lines.back(), "transmissão parada");
  EXPECT_EQ(host_.reader().get().phase, session::SessionPhase::InRoom);
  EXPECT_TRUE(host_.sockets_released());
  // The injector lets go of every key before anything is released.
  ASSERT_FALSE(host_.releases.empty());
  EXPECT_EQ(host_.releases.front(), "injector keys released");
}

TEST_F(TransmitSideTest, SequenceAdvanceStartsTheWritersCounters) {
  if (!testing::have_element("x264enc")) GTEST_SKIP() << "x264enc missing";
  ::setenv("TAVIMO_TEST_SEQ_ADVANCE", " +65530 ", 1);
  auto side = make_side();
  auto started = start(*side, camera_request());
  ::unsetenv("TAVIMO_TEST_SEQ_ADVANCE");
  // The variable is already unset at this point, so the counters checked below were taken from it
  // during the start. Its value has spaces and a plus sign around the number, and still reads as
  // 65530.
  ASSERT_TRUE(started) << started.error().debug_text();
  const auto* core = side->core();
  ASSERT_NE(core, nullptr);
  // The first packet goes out numbered 65530 (counter less base), so the 16-bit wrap comes within a second.
  EXPECT_EQ(core->video_packets, (std::array<std::uint64_t, 4>{65530, 65530, 65530, 65530}));
  EXPECT_EQ(core->audio_packets, 65530u);
  // The bases stay 0, so the first number is 65530 - 0 = 65530. Six packets use up 65530 to 65535
  // and the seventh wraps to 0.
  EXPECT_EQ(core->seq_bases[0], 0u);
  EXPECT_EQ(core->audio_seq_base, 0u);
  EXPECT_TRUE(host_.has_line("teste: contadores de pacotes começando em 65530 (TAVIMO_TEST_SEQ_ADVANCE)"));
  run(io_, side->stop_transmission(false));
}

TEST_F(TransmitSideTest, StopSendsUnpublishOnlyWhenAskedAndConnected) {
  if (!testing::have_element("x264enc")) GTEST_SKIP() << "x264enc missing";
  // `sent` says whether an Unpublish is expected; it is true only when the stop asks for it and
  // the host is connected.
  struct Case {
    bool unpublish;
    bool connected;
    bool sent;
  };
  for (const Case c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
    SCOPED_TRACE(fmt::format("unpublish {} connected {}", c.unpublish, c.connected));
    // The previous round may have left the host disconnected, and a start without a connection is
    // refused, so it is restored before each start.
    host_.connected = true;
    host_.sent.clear();
    auto side = make_side();
    ASSERT_TRUE(start(*side, camera_request()));
    // The connection changes between start and stop, so only the stop sees it as lost.
    host_.connected = c.connected;
    run(io_, side->stop_transmission(c.unpublish));
    // One message is the Publish from the start; a second one can only come from the stop.
    EXPECT_EQ(host_.sent.size(), c.sent ? 2u : 1u);
    EXPECT_EQ(host_.lines.back(), "transmissão parada");
    EXPECT_EQ(host_.reader().get().phase, session::SessionPhase::InRoom);
    EXPECT_EQ(side->core(), nullptr);
  }
  // Without a transmission a stop does nothing at all.
  auto side = make_side();
  // host_ still holds the lines of the earlier rounds, so the check compares the count before and
  // after rather than expecting none.
  const auto lines = host_.lines.size();
  run(io_, side->stop_transmission(true));
  EXPECT_EQ(host_.lines.size(), lines);
}

TEST_F(TransmitSideTest, RefusalsInstallNoLeg) {
  if (!testing::have_element("x264enc")) GTEST_SKIP() << "x264enc missing";
  // `arrange` spoils the request or the host for one case. An empty `text` means that only the
  // kind of the error is compared, and only the mixer row sets `failing_mixer`.
  struct Case {
    const char* name;
    std::function<void(session::TransmitRequest&, testing::RecordingTransmitHost&)> arrange;
    SessionError::Kind kind;
    std::string text;
    bool failing_mixer = false;
  };
  const std::vector<Case> cases{
      {"hdr with h264", [](auto& r, auto&) { r.preset.color = settings::ColorPolicy::PreserveHdr; },
       SessionError::Kind::Gst, "H.264 não transmite HDR: escolha H.265 ou AV1"},
      {"not connected", [](auto&, auto& h) { h.connected = false; }, SessionError::Kind::WsClosed, ""},
      {"vp8", [](auto& r, auto&) { r.preset.codec = VideoCodec::Vp8; }, SessionError::Kind::Gst,
       "nenhum codificador VP8 utilizável"},
      {"mixer fails", [](auto&, auto&) {}, SessionError::Kind::Gst, "Mixer não iniciou a tempo", true},
      {"no server address", [](auto&, auto& h) { h.server.reset(); }, SessionError::Kind::Io, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one host, and some disconnect it or clear its server address, so both are
    // restored before `arrange` runs.
    host_.connected = true;
    host_.server = rtc::SocketAddress::parse("127.0.0.1:9");
    host_.sent.clear();
    host_.releases.clear();
    auto request = camera_request();
    c.arrange(request, host_);
    auto ports = testing::recording_ports(host_);
    if (c.failing_mixer) {
      // This factory replaces the recording one and fails at once, which makes the start report
      // the mixer's own text as a Gst error.
      ports.mixer = [](const MixerStart&) -> std::expected<std::unique_ptr<AudioMixer>, std::string> {
        return std::unexpected(std::string("Mixer não iniciou a tempo"));
      };
    }
    auto side = make_side(std::move(ports));
    auto started = start(*side, request);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(started.error().text, c.text);
    }
    // Whatever step refused, the outcome is the same: no core, no Publish sent, and a status that
    // does not claim to transmit.
    EXPECT_EQ(side->core(), nullptr);
    EXPECT_TRUE(host_.sent.empty());
    EXPECT_NE(host_.reader().get().phase, session::SessionPhase::Transmitting);
  }
}

TEST_F(TransmitSideTest, DroppingTheLegReleasesInOrder) {
  if (!testing::have_element("x264enc")) GTEST_SKIP() << "x264enc missing";
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;  // shared with the pipeline's sinks while it lives
  // The counts are taken from inside the release callbacks, because the order of destruction can
  // only be seen while it is under way.
  long pipeline_refs_at_mixer = 0;
  long pipeline_refs_at_timer = 0;
  bool peer_gone_at_timer = false;
  // The callback reads `dropped` when the mixer is released, not now; by then the test has filled
  // it from the core.
  auto side = make_side(testing::recording_ports(host_, [&] { pipeline_refs_at_mixer = dropped.use_count(); }));
  host_.on_timer_release = [&] {
    pipeline_refs_at_timer = dropped.use_count();
    peer_gone_at_timer = host_.sockets_released();
  };
  // A controller with the keyboard: the picture loses the cursor and a cursor reader runs from the start.
  const session::SessionId controller{7};
  host_.players = {protocol::Player{controller, {true, false, false}}};
  ASSERT_TRUE(start(*side, camera_request()));
  ASSERT_NE(side->core(), nullptr);
  // This copy adds one to the use count, and it also keeps the counter alive after the leg is gone
  // so that the callbacks can read it.
  dropped = side->core()->dropped;
  EXPECT_EQ(host_.reader().get().publication->request.show_cursor, false);

  // Destroying the side without stop_transmission must still release everything, and in this
  // order.
  side.reset();
  EXPECT_EQ(host_.releases, (std::vector<std::string>{"mixer", "cursor reader", "injector", "timer", "readers"}));
  // At the mixer's release the pipeline and its sinks still hold the counter; at the timer's only the
  // test and the leg's copy do, and the peer's socket is closed.
  EXPECT_GT(pipeline_refs_at_mixer, 3);
  EXPECT_EQ(pipeline_refs_at_timer, 2);
  EXPECT_TRUE(peer_gone_at_timer);
}

// With the fake hardware encoders visible, a 1080p source is split into three layers, and the
// message, the core, the status and the log must agree on them.
TEST_F(TransmitSideTest, HardwareLadderIsPublishedAndAnnounced) {
  ASSERT_TRUE(testing::register_fake_hardware_encoders());
  // Set before make_side, which picks the element lookup from it.
  with_fakes_ = true;
  auto side = make_side();
  auto request = camera_request();
  request.target = session::CameraTarget{{"", "Cam", {}, {1920, 1080, 30, false}}};
  request.preset.layers = true;
  // In the announced line this rate goes to the top layer alone: 6000 kbps gives 6.0 Mb/s for
  // 1080p, and the 2.7 and 1.2 Mb/s of the lower layers come on top of it.
  request.preset.kbps = 6000;
  request.preset.fps = 30;
  auto started = start(*side, request);
  ASSERT_TRUE(started) << started.error().debug_text();
  ASSERT_EQ(host_.sent.size(), 1u);
  const auto& publish = std::get<protocol::ClientMessage::Publish>(host_.sent[0].kind);
  std::vector<std::string> rids;
  for (const auto& layer : publish.layers) rids.push_back(layer.rid);
  EXPECT_EQ(rids, (std::vector<std::string>{"1080", "720", "480"}));
  // The rids are kept in the order in which they were published, largest first.
  EXPECT_EQ(side->core()->rids, rids);
  EXPECT_EQ(session::layer_values(*side->core()), (std::vector<std::uint64_t>{1080, 720, 480}));
  EXPECT_EQ(host_.reader().get().layers, publish.layers);
  // The next checks index the last two lines, so there must be at least two.
  ASSERT_GE(host_.lines.size(), 2u);
  EXPECT_EQ(host_.lines[host_.lines.size() - 2], "transmitindo H.264 com amfh264enc (hardware)");
  EXPECT_EQ(host_.lines.back(), "camadas: 1080p 6.0 Mb/s · 720p 2.7 Mb/s · 480p 1.2 Mb/s, 30 fps");
  run(io_, side->stop_transmission(false));
}

TEST_F(TransmitSideTest, StatusAudioSaysWhetherSoundGoesOut) {
  if (!testing::have_element("x264enc")) GTEST_SKIP() << "x264enc missing";
  // `audio_enabled` needs both halves: a mixer that carries sound and an answer that kept Opus.
  // Two of the rows take away one half each.
  struct Case {
    const char* name;
    bool mixer_sound;
    bool answer_has_opus;
    bool audio_enabled;
  };
  for (const Case c : {Case{"sound and opus", true, true, true}, Case{"silent mixer", false, true, false},
                       Case{"answer without opus", true, false, false}}) {
    SCOPED_TRACE(c.name);
    auto ports = testing::recording_ports(host_);
    if (c.mixer_sound) {
      // The real mixer is not needed here; a recording one with `sound` set is enough to make the
      // start treat sound as present.
      ports.mixer = [this](const MixerStart&) -> std::expected<std::unique_ptr<AudioMixer>, std::string> {
        auto mixer = std::make_unique<testing::RecordingMixer>(host_.releases);
        mixer->sound = true;
        return mixer;
      };
    }
    auto side = make_side(std::move(ports));
    ASSERT_TRUE(start(*side, camera_request()));
    // The start line says what the status says.
    const auto line = std::find_if(host_.lines.rbegin(), host_.lines.rend(),
                                   [](const std::string& l) { return l.starts_with("transmitindo "); });
    ASSERT_NE(line, host_.lines.rend());
    EXPECT_EQ(line->ends_with(" e áudio Opus"), c.mixer_sound) << *line;
    auto offer = side->core()->peer->create_offer(rtc::Direction::SendOnly, true, {});
    ASSERT_TRUE(offer);
    auto config = client::peer_config(true);
    // A viewer without Opus in its configuration cannot accept it, so its answer leaves audio out.
    if (!c.answer_has_opus) config.remove_codec(rtc::Codec::Opus);
    auto viewer = client::Peer::create(io_.get_executor(), std::move(config), *rtc::SocketAddress::parse("127.0.0.1:0"), true);
    ASSERT_TRUE(viewer);
    auto answer = viewer->accept_offer(*offer);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(side->answer_accepted(*answer));
    EXPECT_EQ(host_.reader().get().audio_enabled, c.audio_enabled);
    // The accepted line speaks of the negotiation only. With the silent mixer Opus is agreed, so
    // the note is absent, although the status says that no sound goes out.
    EXPECT_EQ(host_.lines.back().find(" (sem áudio: ") != std::string::npos, !c.answer_has_opus) << host_.lines.back();
    run(io_, side->stop_transmission(false));
  }
}

// No transmission is started: the adjustment is a plain call on the side. For this camera target
// it turns the requested audio off and clears the requested height of 480.
TEST_F(TransmitSideTest, AUsersStartIsAdjustedToItsTarget) {
  auto side = make_side(testing::recording_ports(host_));
  auto request = camera_request();
  request.preset.audio = true;
  request.preset.height = 480;
  const auto adjusted = side->effective_transmit_options(request);
  EXPECT_FALSE(adjusted.preset.audio);
  EXPECT_FALSE(adjusted.preset.height);
}

TEST_F(TransmitSideTest, DrivenPeerDeliversDecodableFramesToTheMediaServer) {
  for (const char* name : {"x264enc", "rtph264depay", "avdec_h264"})
    if (!testing::have_element(name)) GTEST_SKIP() << name << " missing";
  // A fixed number of buffers lets the stream end by itself: 60 frames at 30 fps are about two
  // seconds, after which the loop below can see silence.
  profile_.camera_branch = "videotestsrc name=camera_source is-live=true num-buffers=60 ! {} ! videoconvertscale";
  // The loop below takes the leg's incoming datagrams from this queue, so it has to be in place
  // before the transmission starts.
  host_.datagrams = std::make_shared<session::LoopQueue<session::Datagram>>(io_.get_executor(), session::kDatagramQueue);
  auto side = make_side();
  ASSERT_TRUE(start(*side, camera_request()));
  auto* core = side->core();
  ASSERT_TRUE(core && core->peer);

  // The media server: a peer of its own, driven as the peer tests drive theirs.
  auto sfu_peer = client::Peer::create(io_.get_executor(), client::peer_config(true),
                                       *rtc::SocketAddress::parse("127.0.0.1:0"), true);
  ASSERT_TRUE(sfu_peer);
  client::test::Driven sfu(io_, std::move(*sfu_peer));
  // The offer the session makes for this transmission.
  auto offer = core->peer->create_offer(rtc::Direction::SendOnly, true, session::layer_values(*core));
  ASSERT_TRUE(offer);
  auto answer = sfu.peer.accept_offer(*offer);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(side->answer_accepted(*answer));
  ASSERT_TRUE(side->start_pipeline());
  // The negotiated type is copied once and used both to write the packets and to decode them
  // afterwards.
  const std::uint8_t pt = *core->video_pt;
  core->route = session::RouteKind::MediaServer;  // as the session's route handling sets it

  // Selecting by mid keeps the count to the video line, so it can be compared with `written`.
  auto video = [&] {
    std::vector<rtc::MediaRtpPacket> out;
    for (const auto& r : sfu.all<rtc::MediaRtpPacket>())
      if (r.mid == sfu.peer.state().video_mid) out.push_back(r);
    return out;
  };
  std::size_t written = 0;
  // The room loop's share: datagrams into the peer, its timeouts, the side's drive step, the packet writer.
  auto loop = [&]() -> asio::awaitable<void> {
    asio::steady_timer tick(io_);
    // The next moment at which the peer wants handle_timeout. It is cleared once served, so the
    // same timeout is not run twice.
    std::optional<core::Instant> deadline;
    std::uint64_t seq = 0;
    auto last_packet = std::chrono::steady_clock::now();
    // Thirty seconds is only the upper limit; the loop normally leaves through the break below.
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      while (auto d = host_.datagrams->try_pop()) (void)core->peer->handle_datagram(d->from, d->bytes);
      const auto now = std::chrono::steady_clock::now();
      if (deadline && now >= *deadline) {
        EXPECT_TRUE(core->peer->handle_timeout(now));
        deadline.reset();
      }
      auto next = co_await side->handle_event();
      EXPECT_TRUE(next) << next.error().debug_text();
      // The result has two levels: an error, or a value that may be empty. An empty one leaves the
      // earlier deadline in force.
      if (next && *next) deadline = *next;
      // Until the connection is up, packets stay in the queue, so the opening frames, which the
      // decoder needs, are not written too early.
      if (core->peer->state().connected) {
        while (auto packet = core->packets.try_recv()) {
          // The test numbers packets itself from 0, one for each written packet, so a gap at the
          // receiver would mean a loss on the way.
          client::MediaPacket media{packet->payload, seq++, packet->rtp_time, pt, packet->marker, std::nullopt};
          EXPECT_TRUE(core->peer->write_media(true, media, std::nullopt));
          ++written;
          last_packet = now;
        }
      }
      sfu.wake.cancel();
      // Stops when everything written has arrived and a second has passed without a new packet.
      // The `written > 0` part keeps it from ending before the first packet, when 0 >= 0 already
      // holds.
      if (written > 0 && video().size() >= written && now - last_packet > 1s) break;
      // The short wait hands the thread back to io_, on which the socket reader and the media
      // server's driver run too. as_tuple returns an error as a value instead of throwing.
      tick.expires_after(2ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  // These two tasks and the loop share one io_context and one thread, so they take turns and need
  // no locks.
  asio::co_spawn(io_, client::test::read_socket(sfu), asio::detached);
  asio::co_spawn(io_, client::test::drive(sfu), asio::detached);
  bool done = false;
  // An exception in the loop is thrown again out of run_one_for and fails the test. Otherwise the
  // media server's tasks are told to stop and `done` ends the wait.
  asio::co_spawn(io_, loop(), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    sfu.stop();
    done = true;
  });
  // The earlier run() calls may have left io_ stopped.
  io_.restart();
  while (!done && io_.run_one_for(10s) > 0) {
  }
  ASSERT_TRUE(done);

  EXPECT_TRUE(host_.has_line("mídia conectada ao SFU"));
  EXPECT_TRUE(host_.reader().get().media_connected);
  const auto got = video();
  ASSERT_GT(written, 0u);
  EXPECT_GE(testing::decode_frames(got, pt), 40);  // of 60; a loaded machine may shed a few
  run(io_, side->stop_transmission(false));
}

TEST_F(TransmitSideTest, MixerOpusReachesTheMediaServerAndItsStatusCarriesTheConfiguration) {
  for (const char* name : {"x264enc", "audiomixer", "audiodynamic", "opusenc", "rtpopuspay"})
    if (!testing::have_element(name)) GTEST_SKIP() << name << " missing";
  host_.datagrams = std::make_shared<session::LoopQueue<session::Datagram>>(io_.get_executor(), session::kDatagramQueue);
  auto ports = testing::recording_ports(host_);
  audio_mixer::MixerRuntime runtime;
  runtime.discovery = false;
  // The real mixer replaces the recording one, so the Opus packets below are truly encoded.
  ports.mixer = audio_mixer::transmission_mixer_factory(host_.waker(), runtime);
  auto side = make_side(std::move(ports));
  auto request = camera_request();
  request.preset.audio = true;
  ASSERT_TRUE(start(*side, request));
  auto* core = side->core();
  ASSERT_TRUE(core && core->peer && core->has_mixer);

  auto sfu_peer = client::Peer::create(io_.get_executor(), client::peer_config(true),
                                       *rtc::SocketAddress::parse("127.0.0.1:0"), true);
  ASSERT_TRUE(sfu_peer);
  client::test::Driven sfu(io_, std::move(*sfu_peer));
  auto offer = core->peer->create_offer(rtc::Direction::SendOnly, true, session::layer_values(*core));
  ASSERT_TRUE(offer);
  auto answer = sfu.peer.accept_offer(*offer);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(side->answer_accepted(*answer));
  // start_pipeline is never called in this test: the mixer has been running since the start, and
  // its sound does not depend on the video pipeline.
  ASSERT_TRUE(core->audio_pt);
  const std::uint8_t pt = *core->audio_pt;
  EXPECT_EQ(pt, 111);
  core->route = session::RouteKind::MediaServer;

  auto audio = [&] {
    std::vector<rtc::MediaRtpPacket> out;
    for (const auto& r : sfu.all<rtc::MediaRtpPacket>())
      if (r.payload_type == pt) out.push_back(r);
    return out;
  };
  auto loop = [&]() -> asio::awaitable<void> {
    asio::steady_timer tick(io_);
    std::optional<core::Instant> deadline;
    std::uint64_t seq = 0;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      while (auto d = host_.datagrams->try_pop()) (void)core->peer->handle_datagram(d->from, d->bytes);
      const auto now = std::chrono::steady_clock::now();
      if (deadline && now >= *deadline) {
        EXPECT_TRUE(core->peer->handle_timeout(now));
        deadline.reset();
      }
      auto next = co_await side->handle_event();
      if (next && *next) deadline = *next;
      // The mixer has a queue of its own, apart from the video packets in core->packets.
      while (auto packet = core->mixer_packets.try_recv()) {
        // Sound made before the connection is thrown away rather than kept. The skip comes before
        // seq++, so the numbers sent still have no gap.
        if (!core->peer->state().connected) continue;
        client::MediaPacket media{packet->payload, seq++, packet->rtp_time, pt, packet->marker, std::nullopt};
        (void)core->peer->write_media(false, media, std::nullopt);
      }
      sfu.wake.cancel();
      // Twenty-five packets are enough to show a steady flow; there is no need to wait for
      // silence, as the mixer does not end by itself here.
      if (audio().size() >= 25) break;
      tick.expires_after(2ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  asio::co_spawn(io_, client::test::read_socket(sfu), asio::detached);
  asio::co_spawn(io_, client::test::drive(sfu), asio::detached);
  bool done = false;
  asio::co_spawn(io_, loop(), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    sfu.stop();
    done = true;
  });
  io_.restart();
  while (!done && io_.run_one_for(10s) > 0) {
  }
  ASSERT_TRUE(done);
  EXPECT_GE(audio().size(), 25u) << "Opus RTP of payload type 111 from the mixer";

  settings::MixerConfig config;
  config.applications["/usr/bin/player"] = {"player", true, 80, false};
  auto outcome = side->set_mixer(1, 1, config);
  // Applied is only the command's outcome; that the mixer works with the configuration has to show
  // in a later status.
  ASSERT_EQ(outcome.kind, session::MixerCommandOutcome::Kind::Applied);
  std::optional<session::MixerStatus> status;
  // Polls for up to 300 x 10 ms, about three seconds. Statuses that do not yet list the
  // application are passed over.
  for (int i = 0; i < 300; ++i) {
    if (auto s = side->take_mixer_status(); s && s->applications.contains("/usr/bin/player")) {
      status = s;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status) << "the configuration never showed in the mixer's status";
  // The whole entry must come back as it was sent, not just its key.
  EXPECT_EQ(status->applications.at("/usr/bin/player"), config.applications.at("/usr/bin/player"));
  run(io_, side->stop_transmission(false));
}

}  // namespace
}  // namespace tavimo::capture
