// A viewer's layer limit through the test room server's forwarder: a publisher session with a two-layer
// ladder, a viewer session that first gets the top layer, then asks for at most 360 lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "forwarder_sessions.hpp"
#include "testing/room_server/room_server.hpp"
#include "testing/room_server/sfu_plane.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;
using testing::ForwardedPublisher;
using testing::ForwardedViewer;
using testing::nal;

// Each layer's payloads are filled with its own byte, so the viewer can tell which layer it gets.
constexpr std::uint8_t kTopFill = 0x72, kLowFill = 0x36;

struct Received {
  std::uint8_t fill = 0;
  std::uint8_t header = 0;  // the NAL header: 0x67 starts a keyframe here
};

class Layers {
public:
  void add(const rtc::MediaRtpPacket& p) {
    if (p.payload.size() < 2) return;
    std::lock_guard lock(mutex_);
    seen_.push_back({p.payload[1], p.payload[0]});
  }
  std::size_t count(std::uint8_t fill) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count(seen_, fill, &Received::fill));
  }
  std::vector<Received> snapshot() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

private:
  std::mutex mutex_;
  std::vector<Received> seen_;
};

// One frame of a layer: SPS, PPS and IDR on a keyframe, else one P slice.
std::vector<OutgoingPacket> frame(std::uint8_t layer, bool key, std::uint32_t rtp_time) {
  const std::uint8_t fill = layer == 0 ? kTopFill : kLowFill;
  const std::size_t slice = layer == 0 ? 600 : 200;
  std::vector<OutgoingPacket> out;
  auto add = [&](std::uint8_t header, std::size_t size, bool marker) {
    OutgoingPacket p;
    p.layer = layer;
    p.payload = nal(header, size, fill);
    p.rtp_time = rtp_time;
    p.marker = marker;
    out.push_back(std::move(p));
  };
  if (key) {
    add(0x67, 12, false);
    add(0x68, 8, false);
    add(0x65, slice, true);
  } else {
    add(0x41, slice / 2, true);
  }
  return out;
}

TEST(ForwarderSfuRoute, SetLayerMovesTheViewerToThe360LayerAtItsKeyframe) {
  room_server::ServerOptions options;
  options.rooms.routing = room_server::RoutePolicy::Sfu;
  options.media = true;
  auto server = room_server::RoomServer::start(options);
  ASSERT_TRUE(server) << server.error();

  ForwardedPublisher publisher_side({{"720", 1280, 720, 2500}, {"360", 640, 360, 800}});
  auto& publisher = *publisher_side.session;
  Layers layers;
  ForwardedViewer viewer_side([&](const rtc::MediaRtpPacket& p) { layers.add(p); });
  auto& viewer = *viewer_side.session;

  const auto url = (*server)->url();
  ASSERT_TRUE(publisher.handle.commands.try_send(command::Join{url, "sala", "", std::nullopt, std::nullopt}));
  ASSERT_TRUE(publisher.wait_for([](const SessionStatus& s) { return s.phase == SessionPhase::InRoom; }));
  ASSERT_TRUE(publisher.handle.commands.try_send(command::StartTransmission{}));
  ASSERT_TRUE(publisher.wait_for([](const SessionStatus& s) { return s.media_connected; }, 20s));
  auto own = publisher.handle.status.get().own_session;
  ASSERT_TRUE(own);

  ASSERT_TRUE(viewer.handle.commands.try_send(command::Join{url, "sala", "", std::nullopt, std::nullopt}));
  ASSERT_TRUE(viewer.wait_for([](const SessionStatus& s) { return s.phase == SessionPhase::InRoom; }));
  auto viewer_session = viewer.handle.status.get().own_session;
  ASSERT_TRUE(viewer_session);
  ASSERT_TRUE(viewer.handle.commands.try_send(command::Watch{own->value, false}));

  // Both layers every 20 ms; keyframes every tenth frame, the low layer's half a period after the top's,
  // so P slices of the low layer come between the limit and its next keyframe.
  std::uint32_t tick = 0;
  auto send_until = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      auto batch = frame(0, tick % 10 == 0, tick * 1500);
      auto low = frame(1, tick % 10 == 5, tick * 1500);
      batch.insert(batch.end(), std::make_move_iterator(low.begin()), std::make_move_iterator(low.end()));
      (void)publisher_side.push(std::move(batch));
      ++tick;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  };
  auto layer_of_viewer = [&] {
    std::optional<std::size_t> layer;
    (*server)->with_forwarder([&](room_server::SfuPlane& plane) { layer = plane.current_layer(*viewer_session, *own); });
    return layer;
  };
  auto viewer_layer_height = [&](std::optional<std::uint32_t> height) {
    return [&viewer, height, stream = own->value] {
      auto s = viewer.handle.status.get();
      return std::ranges::any_of(s.watching, [&](const WatchedStream& w) {
        return w.stream == stream && w.layer_height == height;
      });
    };
  };

  // Without a limit the top layer arrives.
  ASSERT_TRUE(send_until([&] { return layers.count(kTopFill) >= 20; }, 20s));
  EXPECT_EQ(layers.count(kLowFill), 0u);
  EXPECT_EQ(layer_of_viewer(), std::optional<std::size_t>(0));
  EXPECT_TRUE(send_until(viewer_layer_height(720), 5s));

  ASSERT_TRUE(viewer.handle.commands.try_send(command::SetLayer{360, own->value}));
  ASSERT_TRUE(send_until([&] { return layers.count(kLowFill) >= 20; }, 20s));
  EXPECT_EQ(layer_of_viewer(), std::optional<std::size_t>(1));
  EXPECT_TRUE(send_until(viewer_layer_height(360), 5s));

  // The switch came at the low layer's keyframe, and the top layer stopped there.
  auto seen = layers.snapshot();
  auto first_low = std::ranges::find(seen, kLowFill, &Received::fill);
  ASSERT_NE(first_low, seen.end());
  EXPECT_EQ(first_low->header, 0x67);
  EXPECT_EQ(std::count_if(first_low, seen.end(), [](const Received& r) { return r.fill == kTopFill; }), 0);
  // One `set_layer` reached the server, with 360.
  int set_layer = 0;
  for (const auto& r : (*server)->recorded())
    if (r.incoming && r.kind == "set_layer") {
      ++set_layer;
      EXPECT_NE(r.text.find("360"), std::string::npos) << r.text;
    }
  EXPECT_EQ(set_layer, 1);
}

}  // namespace
}  // namespace tavimo::session
