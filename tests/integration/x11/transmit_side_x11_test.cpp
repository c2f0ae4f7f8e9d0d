// Transmissions on an Xvfb screen: the start sequence builds the X11 capture pipeline, and once the media
// server's answer is applied its RTP payloads arrive in the session's packet queue; a captured window that
// closes ends the transmission as the end of the capture.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "app/capture/transmit_side.hpp"
#include "app/session/room_loop.hpp"
#include "client/peer/peer_config.hpp"
#include "platform/display.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/integration/gst/recording_transmit_host.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef ClientMessage  // an X event type; the name here is the room protocol's

namespace tavimo::capture {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class TransmitSideX11 : public testing::GstTest {
protected:
  void SetUp() override {
    if (!testing::have_program("Xvfb") || !testing::have_element("ximagesrc") || !testing::have_element("x264enc")) {
      TAVIMO_REQUIRE_COMPONENT(false, "Xvfb, ximagesrc and x264enc");
    }
    xvfb_ = testing::Xvfb::start("320x240x24");
    ASSERT_TRUE(xvfb_);
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
  }

  // Starts an H.264 transmission of `target`, applies a media server's answer and sets the pipeline playing.
  std::unique_ptr<session::TransmitSide> start_playing(testing::RecordingTransmitHost& host,
                                                       session::CaptureTarget target,
                                                       TelemetryRecordMaker telemetry_record = {}) {
    TransmitSideOptions options;
    options.telemetry_record = std::move(telemetry_record);
    options.environment.monitors = [](std::int32_t, std::int32_t) {
      return std::optional<LocatedMonitor>(LocatedMonitor{0, 0, 0, 320, 240, false});
    };
    options.ports = testing::recording_ports(host);
    auto side = make_transmit_side(host, std::move(options));

    session::TransmitRequest request;
    request.target = std::move(target);
    request.preset.codec = settings::VideoCodec::H264;
    request.preset.audio = false;
    request.preset.fps = 15;
    request.preset.kbps = 800;
    std::optional<std::expected<void, session::SessionError>> started;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      started.emplace(co_await side->start_transmission(request, sdr_color()));
    }, asio::detached);
    io_.restart();
    io_.run();
    EXPECT_TRUE(started && *started) << (started ? started->error().debug_text() : "not finished");
    EXPECT_EQ(host.sent.size(), 1u);
    auto* core = side->core();
    if (!started || !*started || !core || !core->peer) return nullptr;

    auto offer = core->peer->create_offer(rtc::Direction::SendOnly, true, {});
    EXPECT_TRUE(offer) << offer.error().to_string();
    auto media_server = client::Peer::create(io_.get_executor(), client::peer_config(true),
                                             *rtc::SocketAddress::parse("127.0.0.1:0"), true);
    EXPECT_TRUE(media_server);
    if (!offer || !media_server) return nullptr;
    media_server_.emplace(std::move(*media_server));
    auto answer = media_server_->accept_offer(*offer);
    EXPECT_TRUE(answer) << answer.error().to_string();
    if (!answer) return nullptr;
    auto accepted = side->answer_accepted(*answer);
    EXPECT_TRUE(accepted) << accepted.error().debug_text();
    auto playing = side->start_pipeline();
    EXPECT_TRUE(playing) << playing.error().debug_text();
    return accepted && playing ? std::move(side) : nullptr;
  }

  void stop(session::TransmitSide& side) {
    asio::co_spawn(io_, side.stop_transmission(true), asio::detached);
    io_.restart();
    io_.run();
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  asio::io_context io_;
  std::optional<client::Peer> media_server_;
};

TEST_F(TransmitSideX11, ScreenPacketsReachTheSessionQueue) {
  testing::RecordingTransmitHost host(io_);
  auto side = start_playing(host, session::MonitorTarget{"screen", 0, 320, 240, 0, 0});
  ASSERT_TRUE(side);
  EXPECT_TRUE(std::holds_alternative<protocol::ClientMessage::Publish>(host.sent[0].kind));
  auto* core = side->core();

  int packets = 0;
  bool marker = false;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((packets < 5 || !marker) && std::chrono::steady_clock::now() < until) {
    auto packet = core->packets.recv_for(1s);
    if (!packet) continue;
    ++packets;
    marker = marker || packet->marker;
    EXPECT_EQ(packet->layer, 0);
    EXPECT_EQ(packet->generation, 0u);
  }
  EXPECT_GE(packets, 5);
  EXPECT_TRUE(marker) << "no frame ended";

  stop(*side);
  EXPECT_EQ(side->core(), nullptr);
  EXPECT_EQ(host.lines.back(), "transmissão parada");
}

// Remote control hides the pointer in the running transmission's own ximagesrc, live, and shows it again.
TEST_F(TransmitSideX11, CursorVisibilityChangesTheRunningCaptureLive) {
  testing::RecordingTransmitHost host(io_);
  auto side = start_playing(host, session::MonitorTarget{"screen", 0, 320, 240, 0, 0});
  ASSERT_TRUE(side);
  for (bool remote : {true, true, false}) {
    asio::co_spawn(io_, side->set_capture_cursor_visible(remote), asio::detached);
    io_.restart();
    io_.run();
  }
  std::vector<std::string> cursor_lines;
  for (const auto& line : host.lines)
    if (line.starts_with("cursor")) cursor_lines.push_back(line);
  EXPECT_EQ(cursor_lines, (std::vector<std::string>{"cursor fora da captura (controle remoto): ao vivo",
                                                    "cursor de volta à captura: ao vivo"}));
  EXPECT_FALSE(host.reader().get().live_change_result) << "a live change was prepared";
  stop(*side);
}

// A captured window that closes: ximagesrc goes on without an error (the process's X error handler keeps it
// alive), so the periodic tick notices and puts the capture's end of stream on the bus, which the room loop
// turns into the capture restart that ends the transmission.
// Its own suite, so it can be picked by name.
class WindowClosedX11 : public TransmitSideX11 {};

TEST_F(WindowClosedX11, TheRestartCannotRebuildItAndTheTransmissionEndsWithUnpublish) {
  platform::install_x11_error_handler();
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(xvfb_->display().c_str()), XCloseDisplay);
  ASSERT_NE(display, nullptr);
  Display* x = display.get();
  const Window w = XCreateSimpleWindow(x, DefaultRootWindow(x), 10, 10, 160, 90, 0, 0, 0xffffff);
  // Another process's window: a capture never picks the app's own.
  const unsigned long other_pid = static_cast<unsigned long>(getppid());
  XChangeProperty(x, w, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&other_pid), 1);
  XMapWindow(x, w);
  XSync(x, False);

  core::ManualClock clock;
  testing::RecordingTransmitHost host(io_, clock);
  auto side = start_playing(host, session::WindowTarget{"janela", "app", static_cast<std::uint32_t>(w), 0},
                            [](const session::SessionStatus& s) { return s.transmission ? s.transmission->codec : ""; });
  ASSERT_TRUE(side);
  ASSERT_TRUE(side->core()->packets.recv_for(5s)) << "the window capture sends nothing";

  // What the room loop's bus branch does with the queued messages: the first restart any of them asks for.
  auto restart_asked = [&]() -> std::optional<std::string> {
    while (auto message = side->try_take_bus_message())
      if (auto reason = session::bus_restart_reason(message->get())) return reason;
    return std::nullopt;
  };
  clock.advance(1s);
  side->periodic_tick(clock.now());
  EXPECT_EQ(restart_asked(), std::nullopt);
  EXPECT_EQ(host.telemetry, std::vector<std::string>{"H.264"});  // the sample's record, built above the side

  XDestroyWindow(x, w);
  XSync(x, False);
  std::optional<std::string> reason;
  for (int tick = 0; tick < 3 && !reason; ++tick) {  // 500 ms ticks: at most 1.5 s of manual time
    clock.advance(500ms);
    side->periodic_tick(clock.now());
    reason = restart_asked();
  }
  ASSERT_EQ(reason, "captura terminou");

  asio::co_spawn(io_, side->restart_capture(std::move(*reason)), asio::detached);
  io_.restart();
  io_.run();
  EXPECT_EQ(side->core(), nullptr);
  // The restart cannot rebuild a closed window's capture: the transmission ends instead of showing nothing.
  EXPECT_TRUE(host.has_line("preparando reinício de captura (captura terminou)"));
  EXPECT_TRUE(host.has_line("captura falhou; transmissão encerrada"));
  EXPECT_EQ(host.lines.back(), "transmissão parada");
  EXPECT_TRUE(std::holds_alternative<protocol::ClientMessage::Unpublish>(host.sent.back().kind));
}

}  // namespace
}  // namespace tavimo::capture
