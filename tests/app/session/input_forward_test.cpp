// Remote input on its way to a watched host: numbering, channels, what is kept for the host's
// acknowledgements and its telemetry; and the two-rate gate of refusal notices.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/session/commands.hpp"
#include "app/session/rate_gate.hpp"
#include "fake_sides.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;
using CMsg = protocol::ControlMessage;

// The channels' side: what was written where, and whether the channel is open.
struct Channels {
  bool open = true;
  int fail_at = -1;  // the write with this index fails
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> written;
  int writes = 0;

  ControlWriter writer() {
    return [this](std::size_t channel, std::span<const std::uint8_t> bytes) -> std::expected<bool, client::PeerError> {
      if (writes++ == fail_at) return std::unexpected(client::PeerError::rtc("kaputt"));
      if (!open) return false;
      written.emplace_back(channel, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      return true;
    };
  }
  std::vector<CMsg> messages() const {
    std::vector<CMsg> out;
    for (const auto& [channel, bytes] : written)
      if (auto m = CMsg::decode(bytes)) out.push_back(*m);
    return out;
  }
};

struct Forward {
  WatchControlRecord control;
  Channels channels;
  std::vector<std::string> telemetry;
  core::Instant at{5s};

  void send(std::vector<CMsg> events, std::uint64_t sent_us = 1'700'000'000'000'000) {
    write_input_events(control, 7, events, channels.writer(), at, sent_us,
                       [this](std::string_view r) { telemetry.emplace_back(r); });
  }
};

CMsg key(std::uint32_t seq = 99) { return CMsg{CMsg::KeyDown{seq, 0x1E, false}}; }
CMsg move(std::uint32_t seq = 99) { return CMsg{CMsg::MouseMove{seq, 1, -1}}; }

TEST(InputForward, NumbersFromZeroAndPicksTheChannelPerKind) {
  Forward f;
  f.send({key(), move(), CMsg{CMsg::Text{42, "olá"}}});
  auto m = f.channels.messages();
  ASSERT_EQ(m.size(), 3u);
  // The sender's numbers are overwritten: 0, 1, 2 from the grant on.
  EXPECT_EQ(std::get<CMsg::KeyDown>(m[0].body).seq, 0u);
  EXPECT_EQ(std::get<CMsg::MouseMove>(m[1].body).seq, 1u);
  EXPECT_EQ(std::get<CMsg::Text>(m[2].body).seq, 2u);
  EXPECT_EQ(f.channels.written[0].first, client::kControlChannel);
  EXPECT_EQ(f.channels.written[1].first, client::kControlLossyChannel);
  EXPECT_EQ(f.channels.written[2].first, client::kControlChannel);
  EXPECT_EQ(f.control.next_input_seq, 3u);
  EXPECT_EQ(f.control.inputs_sent, 3u);
  // The key and the text are kept; the move has seq 1 and is not.
  ASSERT_EQ(f.control.sent_inputs.size(), 2u);
  EXPECT_EQ(f.control.sent_inputs[0].seq, 0u);
  EXPECT_EQ(f.control.sent_inputs[0].at, f.at);
  EXPECT_EQ(f.control.sent_inputs[1].seq, 2u);
  ASSERT_EQ(f.telemetry.size(), 2u);
  EXPECT_EQ(f.telemetry[0], R"({"kind":"input_tx","msg":"key_down","seq":0,"stream":7,"t_sent_us":1700000000000000})");
}

TEST(InputForward, AClosedChannelStillAdvancesTheCounterAndAWriteErrorSkipsOnlyItsMessage) {
  Forward f;
  f.channels.open = false;
  f.send({key(), key(), key()});
  EXPECT_EQ(f.control.next_input_seq, 3u);
  EXPECT_EQ(f.control.inputs_sent, 0u);
  EXPECT_TRUE(f.control.sent_inputs.empty());
  EXPECT_TRUE(f.telemetry.empty());

  f.channels.open = true;
  f.channels.fail_at = f.channels.writes + 1;
  f.send({key(), key(), key()});
  auto m = f.channels.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(std::get<CMsg::KeyDown>(m[0].body).seq, 3u);
  EXPECT_EQ(std::get<CMsg::KeyDown>(m[1].body).seq, 5u);
  EXPECT_EQ(f.control.inputs_sent, 2u);
}

TEST(InputForward, EveryEighthMoveIsKeptAndTheRingHoldsTheLast512) {
  Forward f;
  f.control.next_input_seq = 8;
  f.send({move(), move()});  // seq 8 kept, 9 not
  ASSERT_EQ(f.control.sent_inputs.size(), 1u);
  EXPECT_EQ(f.control.sent_inputs[0].seq, 8u);

  Forward ring;
  std::vector<CMsg> keys(600, key());
  ring.send(std::move(keys));
  ASSERT_EQ(ring.control.sent_inputs.size(), kSentInputsKept);
  EXPECT_EQ(ring.control.sent_inputs.front().seq, 600u - 512u);
  EXPECT_EQ(ring.control.sent_inputs.back().seq, 599u);
  EXPECT_EQ(ring.telemetry.size(), 600u);
}

TEST(InputForward, SequenceNumbersWrap) {
  Forward f;
  f.control.next_input_seq = 0xFFFFFFFFu;
  f.send({key(), key()});
  auto m = f.channels.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(std::get<CMsg::KeyDown>(m[0].body).seq, 0xFFFFFFFFu);
  EXPECT_EQ(std::get<CMsg::KeyDown>(m[1].body).seq, 0u);
}

// forward_input_batch over the session's own record: only a watched stream under control takes input.
TEST(InputForward, ABatchReachesOnlyAControlledWatch) {
  boost::asio::io_context io;
  core::ManualClock clock;
  auto [writer, reader] = make_status_cell();
  auto [input_tx, input_rx] = core::make_channel<RemoteInputBatch>(64);
  auto journal = std::make_shared<testing::Journal>();
  SessionStart start;
  start.clock = &clock;
  start.make_reception = [journal](WatchHost& host) { return std::make_unique<testing::FakeReception>(host, journal); };
  SessionState state(io.get_executor(), std::move(start), std::move(writer), std::move(input_rx), std::move(input_tx),
                     LoopTimer::make_wake_state());
  auto& reception = static_cast<testing::FakeReception&>(*state.reception);
  reception.legs[7].stream = 7;

  forward_input_batch(state, RemoteInputBatch{{key(), key()}, 7});  // watched, not controlled
  forward_input_batch(state, RemoteInputBatch{{key()}, 8});         // not watched
  reception.legs[7].control.emplace();
  // Controlled, but the leg has no peer yet: numbered, nothing written.
  forward_input_batch(state, RemoteInputBatch{{key(), move()}, 7});
  EXPECT_EQ(reception.legs[7].control->next_input_seq, 2u);
  EXPECT_EQ(reception.legs[7].control->inputs_sent, 0u);
  reception.legs[7].control.reset();  // control ended
  forward_input_batch(state, RemoteInputBatch{{key()}, 7});
  EXPECT_FALSE(reception.legs[7].control);
}

TEST(TwoRateGate, FastOncePerSecondSlowOncePerThirtySeconds) {
  struct Step {
    core::Duration after_first;
    bool fast;
    bool slow;
  };
  const Step steps[] = {
      {0ms, true, true},      // a new gate passes both
      {999ms, false, false},  // within a second
      {2s, true, false},      // a second after the last fast pass
      {2500ms, false, false},
      {30s, true, true},      // 30 s after the first slow pass
      {31s, true, false},
      {60s, true, true},
  };
  TwoRateGate gate;
  const core::Instant t0{100s};
  for (const auto& s : steps) {
    EXPECT_EQ(two_rate_gate(gate, t0 + s.after_first), std::make_pair(s.fast, s.slow))
        << std::chrono::duration_cast<std::chrono::milliseconds>(s.after_first).count();
  }
}

}  // namespace
}  // namespace tavimo::session
