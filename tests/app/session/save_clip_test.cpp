// save_clip over the session's own record with recording sides: what the clip writer is handed, the
// session lines of a writer that cannot start, and the line poster after the session.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/session/commands.hpp"
#include "app/session/session_state.hpp"
#include "core/log.hpp"
#include "fake_sides.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;

// Only arrival, sequence and keyframe flag vary. The timestamp follows the sequence, so sequence 2
// gets 6000, and the payload is three bytes of 0x41 (a count and a value, not a two-element list).
decode::BufferedPacket clip_packet(core::Instant at, std::uint16_t seq, bool key) {
  decode::BufferedPacket p;
  p.arrival = at;
  p.sequence = seq;
  p.rtp_timestamp = seq * 3000u;
  p.keyframe_start = key;
  p.payload = std::make_shared<const std::vector<std::uint8_t>>(3, std::uint8_t{0x41});
  return p;
}

// One call of the recording clip writer. The poster is kept with it so a test can still use it
// after the call, or after the session is gone.
struct ClipCall {
  std::string outcome;  // "codec <n>, <video> video" or the error text
  std::string label;
  std::filesystem::path folder;
  LinePoster post_line;
};

// A session state without its thread: work posted to `io` waits until a test runs it. `state` is
// declared last so that it is destroyed first, while the executor, clock and call list it refers
// to still exist.
struct SaveClipState {
  boost::asio::io_context io;
  core::ManualClock clock;
  std::shared_ptr<testing::Journal> journal = std::make_shared<testing::Journal>();
  std::vector<ClipCall> calls;
  std::optional<std::string> start_error;
  StatusReader reader;
  std::unique_ptr<SessionState> state;

  SaveClipState() {
    auto [writer, r] = make_status_cell();
    reader = r;
    auto [input_tx, input_rx] = core::make_channel<RemoteInputBatch>(64);
    SessionStart start;
    start.clock = &clock;
    start.make_transmit_side = [j = journal](TransmitHost& host) { return std::make_unique<testing::FakeTransmitSide>(host, j); };
    start.make_reception = [j = journal](WatchHost& host) { return std::make_unique<testing::FakeReception>(host, j); };
    start.start_clip_writer = [this](const std::expected<decode::ClipSnapshot, std::string>& snapshot, std::string label,
                                     std::filesystem::path folder, LinePoster post) -> std::expected<void, std::string> {
      // Flattens the snapshot to one comparable text: two packets under codec 2 give "codec 2, 2
      // video", and a missing snapshot gives its error text.
      auto outcome = snapshot ? fmt::format("codec {}, {} video", static_cast<int>(snapshot->codec), snapshot->video.size())
                              : snapshot.error();
      // Recorded before the failure is returned, so a start that fails still leaves its label,
      // folder and poster to check.
      calls.push_back({std::move(outcome), std::move(label), std::move(folder), std::move(post)});
      if (start_error) return std::unexpected(*start_error);
      return {};
    };
    state = std::make_unique<SessionState>(io.get_executor(), std::move(start), std::move(writer), std::move(input_rx),
                                           std::move(input_tx), LoopTimer::make_wake_state());
    state->clip_folder = "/srv/clipes";
    MemberStatus bia;
    bia.name = "Bia / Casa";
    bia.session = SessionId{7};
    // No join happens here, so the member goes straight into the status, where the label for
    // stream 7 can find a name. Its slash is expected to reach the writer unchanged.
    state->status.update([&](SessionStatus& s) { s.members.push_back(bia); });
  }
  // The downcasts hold because the factories above create nothing but the fake sides.
  testing::FakeReception& reception() { return static_cast<testing::FakeReception&>(*state->reception); }
  testing::FakeTransmitSide& transmit() { return static_cast<testing::FakeTransmitSide&>(*state->transmit); }
};

TEST(SaveClip, WhatTheWriterIsHandedForEachTarget) {
  SaveClipState s;
  const command::ClipTarget own = command::OwnTransmission{};
  save_clip(*s.state, own);
  save_clip(*s.state, command::ClipOfStream{7});

  // Indexing creates the leg. `leg` is used again after leg 9 is inserted, so the container must
  // keep references to its elements valid.
  auto& leg = s.reception().legs[7];
  leg.stream = 7;
  s.reception().legs[9].stream = 9;
  save_clip(*s.state, command::ClipOfStream{7});  // watched, no keyframe yet

  // Keyframes in both buffers: the watched leg's keyed by its codec, the own by the transmitted codec.
  leg.clip.layer = decode::codec_layer(decode::VideoCodec::Vp9);
  leg.clip.video = {clip_packet(core::Instant{1s}, 1, true), clip_packet(core::Instant{2s}, 2, false)};
  s.reception().legs[9].clip = leg.clip;
  s.transmit().running.emplace();
  s.transmit().running->codec = settings::VideoCodec::Av1;
  s.transmit().running->clip = leg.clip;
  // The copied clip still carries the Vp9 layer. Resetting it shows that the codec of the own clip
  // comes from `running->codec`: codec 3 is expected here, against 2 for the watched legs.
  s.transmit().running->clip.layer = 0;
  save_clip(*s.state, command::ClipOfStream{7});
  save_clip(*s.state, command::ClipOfStream{9});  // nobody of that id in the room
  save_clip(*s.state, own);
  // The transmission still runs, so the expected error is the missing keyframe and not the one for
  // no transmission.
  s.transmit().running->clip.video.clear();
  save_clip(*s.state, own);

  struct Expect {
    std::string outcome;
    std::string label;
  };
  // One row per save_clip call above, in call order. A call added or moved there needs its row
  // here.
  const Expect expected[] = {
      {"Você não está transmitindo", "minha-transmissao"},
      {"Nenhuma transmissão assistida", ""},
      {"Ainda não chegou um quadro-chave", "Bia / Casa"},
      {"codec 2, 2 video", "Bia / Casa"},
      {"codec 2, 2 video", "membro 9"},
      {"codec 3, 2 video", "minha-transmissao"},
      {"Ainda não chegou um quadro-chave", "minha-transmissao"},
  };
  ASSERT_EQ(s.calls.size(), std::size(expected));
  for (std::size_t i = 0; i < s.calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.calls[i].outcome, expected[i].outcome);
    EXPECT_EQ(s.calls[i].label, expected[i].label);
    EXPECT_EQ(s.calls[i].folder, std::filesystem::path("/srv/clipes"));
  }
  // Nothing was posted by the session itself.
  EXPECT_TRUE(s.reader.get().log.empty());
}

TEST(SaveClip, AWriterThatCannotStartIsALineAndPostsReachTheSessionThreadUntilItEnds) {
  core::log::Capture capture;
  SaveClipState s;
  s.start_error = "Resource temporarily unavailable";
  save_clip(*s.state, command::OwnTransmission{});
  // Nothing is being transmitted either, yet the only line is the writer's own start error.
  EXPECT_EQ(s.reader.get().log,
            (std::deque<std::string>{"não foi possível salvar o clipe: Resource temporarily unavailable"}));

  // A line from another thread is written on the session thread's loop.
  ASSERT_EQ(s.calls.size(), 1u);
  auto post = s.calls[0].post_line;
  // Joining first makes sure the post was made before the log is checked. The count stays at 1
  // because the loop has not run yet.
  std::thread([&] { post("clipe salvo: /srv/clipes/a.mp4"); }).join();
  EXPECT_EQ(s.reader.get().log.size(), 1u);
  s.io.run();
  EXPECT_EQ(s.reader.get().log.back(), "clipe salvo: /srv/clipes/a.mp4");

  // After the session: only logged.
  s.state.reset();
  std::thread([&] { post("clipe salvo: /srv/clipes/b.mp4"); }).join();
  // The earlier run() ran out of work and left the context stopped. Without the restart the next
  // run() would return at once, and a handler queued by the late post would go unnoticed.
  s.io.restart();
  s.io.run();
  EXPECT_EQ(capture.find("clipe salvo: /srv/clipes/b.mp4").size(), 1u);
}

}  // namespace
}  // namespace tavimo::session
