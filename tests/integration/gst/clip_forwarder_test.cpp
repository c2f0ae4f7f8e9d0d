// A viewer session with the program's own sides (real reception, the clip writer) watches a stream
// through the test room server's forwarder and saves a clip of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/clip_writer.hpp"
#include "app/session_wiring.hpp"
#include "tests/integration/gst/clip_recording.hpp"
#include "tests/integration/gst/gst_fixture.hpp"
#include "tests/integration/sfu/forwarder_sessions.hpp"
#include "tests/support/component.hpp"
#include "tests/support/temp_dir.hpp"
#include "testing/room_server/room_server.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;
using tavimo::testing::have_element;

class ClipThroughForwarder : public tavimo::testing::GstTest {};

// Gives the first matching log line as a copy, so it stays valid after the status snapshot it came
// from is gone.
std::optional<std::string> clip_line_starting(const SessionStatus& s, std::string_view prefix) {
  for (const auto& l : s.log)
    if (l.starts_with(prefix)) return l;
  return std::nullopt;
}

// The publisher joins and transmits, then the viewer joins, sets its clip folder and watches the
// publisher's session. Pre-encoded H.264 packets are pushed until the viewer has counted enough of
// them; only then is the clip requested, and the file named in the viewer's log is read back.
TEST_F(ClipThroughForwarder, SaveClipOfAWatchedStreamWritesAnMp4) {
  TAVIMO_REQUIRE_COMPONENT(have_element("x264enc") && have_element("avdec_h264") && have_element("mp4mux"),
                           "x264enc, avdec_h264 and mp4mux");
  // 150 frames at 30 per second make 5 s. A keyframe at least every 15 frames and parameter sets
  // repeated with each one let a viewer who joins midway start decoding within about half a second
  // of video.
  const auto encoded = tavimo::testing::record_rtp(
      "videotestsrc num-buffers=150 pattern=ball ! video/x-raw,width=320,height=180,framerate=30/1 ! videoconvert ! "
      "x264enc tune=zerolatency key-int-max=15 speed-preset=ultrafast ! rtph264pay config-interval=-1 mtu=1200 pt=96 "
      "! appsink name=out");
  ASSERT_GT(encoded.size(), 100u);

  room_server::ServerOptions options;
  options.rooms.routing = room_server::RoutePolicy::Sfu;
  options.media = true;
  auto server = room_server::RoomServer::start(options);
  ASSERT_TRUE(server) << server.error();

  testing::ForwardedPublisher publisher_side;
  auto& publisher = *publisher_side.session;
  testing::Session viewer(app::app_session_start());
  test::TempDir dir;
  // The test does not create this folder, so saving the clip has to; the spaces and the
  // exclamation mark must survive unchanged in the logged path.
  const auto folder = dir.path() / "clipes da Ana!";

  const auto url = (*server)->url();
  ASSERT_TRUE(publisher.handle.commands.try_send(command::Join{url, "sala", "Bia", std::nullopt, std::nullopt}));
  ASSERT_TRUE(publisher.wait_for([](const SessionStatus& s) { return s.phase == SessionPhase::InRoom; }));
  ASSERT_TRUE(publisher.handle.commands.try_send(command::StartTransmission{}));
  ASSERT_TRUE(publisher.wait_for([](const SessionStatus& s) { return s.media_connected; }, 20s));
  const auto own = publisher.handle.status.get().own_session;
  ASSERT_TRUE(own);

  ASSERT_TRUE(viewer.handle.commands.try_send(command::Join{url, "sala", "Ana", std::nullopt, std::nullopt}));
  ASSERT_TRUE(viewer.wait_for([](const SessionStatus& s) { return s.phase == SessionPhase::InRoom; }));
  ASSERT_TRUE(viewer.handle.commands.try_send(command::SetClipSettings{folder, 30}));
  ASSERT_TRUE(viewer.handle.commands.try_send(command::Watch{own->value, false}));

  // The recorded stream at its pace, again and again (each round a new stretch of RTP time), until the
  // viewer's leg counted a few keyframes' worth of packets.
  std::uint32_t base = 0;
  // Goes by packets received on a watched stream, not by decoded pictures.
  auto decoded = [&] {
    auto s = viewer.handle.status.get();
    return std::ranges::any_of(s.watching, [](const WatchedStream& w) { return w.packets > 150; });
  };
  const auto limit = std::chrono::steady_clock::now() + 30s;
  // Three rounds, about 15 s of video, are sent in any case, so the clip has material even if the
  // count is reached early. The time limit is checked only between rounds, so a round that has
  // begun is finished.
  for (int round = 0; round < 3 || (!decoded() && std::chrono::steady_clock::now() < limit); ++round) {
    std::optional<std::uint32_t> previous;
    for (const auto& raw : encoded) {
      auto p = tavimo::testing::parsed_rtp(raw, {});
      if (!p) continue;
      // Packets of one frame share a timestamp and go out together; the pause comes only when it
      // changes, which gives roughly 30 frames per second.
      if (previous && *previous != p->rtp_timestamp) std::this_thread::sleep_for(33ms);
      previous = p->rtp_timestamp;
      OutgoingPacket out;
      out.payload = p->payload;
      // Moves the recording to start at base: with a first timestamp of 1000, a packet at 4000 is
      // sent as 3000 in the first round and 453000 in the second.
      out.rtp_time = base + p->rtp_timestamp - tavimo::testing::rtp_timestamp(encoded.front());
      out.marker = p->marker;
      (void)publisher_side.push({std::move(out)});
    }
    // At 90 kHz and 30 frames per second a frame lasts 3000 ticks. The last frame of a round is at
    // 447000, so the next round begins at 450000, exactly one frame later.
    base += 150 * 3000;
  }
  ASSERT_TRUE(decoded());

  ASSERT_TRUE(viewer.handle.commands.try_send(command::SaveClip{command::ClipOfStream{own->value}}));
  std::optional<std::string> saved;
  ASSERT_TRUE(viewer.wait_for(
      [&](const SessionStatus& s) {
        saved = clip_line_starting(s, "clipe salvo: ");
        // The failure line ends the wait as well, leaving saved empty, so the assertion below
        // prints the log at once instead of after 40 s.
        return saved || clip_line_starting(s, "não foi possível salvar o clipe: ");
      },
      40s));
  ASSERT_TRUE(saved) << ::testing::PrintToString(viewer.handle.status.get().log);
  const std::filesystem::path path = saved->substr(std::string_view("clipe salvo: ").size());
  EXPECT_EQ(path.parent_path(), folder);
  // Labelled by the publisher's name as the viewer's member list has it.
  std::string name;
  for (const auto& m : viewer.handle.status.get().members)
    if (m.session == *own) name = m.name;
  EXPECT_TRUE(path.filename().string().ends_with("_" + app::sanitize_clip_label(name) + ".mp4")) << path;
  std::string error;
  auto found = tavimo::testing::discover_clip(path, &error);
  ASSERT_TRUE(found) << error;
  ASSERT_EQ(found->video_caps.size(), 1u);
  EXPECT_NE(found->video_caps[0].find("video/x-h264"), std::string::npos);
  // No audio while the mixer sends none; an Opus track once it does.
  for (const auto& a : found->audio_caps) EXPECT_NE(a.find("audio/x-opus"), std::string::npos) << a;
  EXPECT_GT(found->seconds, 1.0);
}

}  // namespace
}  // namespace tavimo::session
