// A transmission of an Xvfb screen: the start sequence builds the X11 capture pipeline, and once the media
// server's answer is applied its RTP payloads arrive in the session's packet queue.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>

#include "app/capture/transmit_side.hpp"
#include "client/peer/peer_config.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/integration/gst/recording_transmit_host.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb.hpp"

namespace tavimo::capture {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class TransmitSideX11 : public testing::GstTest {};

TEST_F(TransmitSideX11, ScreenPacketsReachTheSessionQueue) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_program("Xvfb"), "Xvfb");
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("ximagesrc"), "ximagesrc");
  TAVIMO_REQUIRE_COMPONENT(testing::have_element("x264enc"), "x264enc");
  auto xvfb = testing::Xvfb::start("320x240x24");
  ASSERT_TRUE(xvfb);
  setenv("DISPLAY", xvfb->display().c_str(), 1);

  asio::io_context io;
  testing::RecordingTransmitHost host(io);
  TransmitSideOptions options;
  options.environment.monitors = [](std::int32_t, std::int32_t) {
    return std::optional<LocatedMonitor>(LocatedMonitor{0, 0, 0, 320, 240, false});
  };
  options.ports = testing::recording_ports(host);
  auto side = make_transmit_side(host, std::move(options));

  session::TransmitRequest request;
  request.target = session::MonitorTarget{"screen", 0, 320, 240, 0, 0};
  request.preset.codec = settings::VideoCodec::H264;
  request.preset.audio = false;
  request.preset.fps = 15;
  request.preset.kbps = 800;
  std::optional<std::expected<void, session::SessionError>> started;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    started.emplace(co_await side->start_transmission(request, sdr_color()));
  }, asio::detached);
  io.run();
  ASSERT_TRUE(started && *started) << (started ? started->error().debug_text() : "not finished");
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<protocol::ClientMessage::Publish>(host.sent[0].kind));

  auto* core = side->core();
  ASSERT_TRUE(core && core->peer);
  auto offer = core->peer->create_offer(rtc::Direction::SendOnly, true, {});
  ASSERT_TRUE(offer) << offer.error().to_string();
  auto sfu = client::Peer::create(io.get_executor(), client::peer_config(true), *rtc::SocketAddress::parse("127.0.0.1:0"), true);
  ASSERT_TRUE(sfu);
  auto answer = sfu->accept_offer(*offer);
  ASSERT_TRUE(answer) << answer.error().to_string();
  auto accepted = side->answer_accepted(*answer);
  ASSERT_TRUE(accepted) << accepted.error().debug_text();
  auto playing = side->start_pipeline();
  ASSERT_TRUE(playing) << playing.error().debug_text();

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

  asio::co_spawn(io, side->stop_transmission(true), asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(side->core(), nullptr);
  EXPECT_EQ(host.lines.back(), "transmissão parada");
}

}  // namespace
}  // namespace tavimo::capture
