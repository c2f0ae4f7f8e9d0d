/*
 * Runs the viewer driver against the stub session and checks what it asks for, what input it sends
 * once it has control, and what it prints. The scripts are built in layers: room_with answers the
 * join and creates the watched entries, controlled_stream adds pongs and a grant on top, and
 * single tests wrap either one with their own changes. Each driver sleep runs the script, so the
 * driver meets the new status on its next look. Commands end up in received and input in batches,
 * and both are examined after the run. The clock is manual, so durations and event counts follow
 * from the driver's own step sizes.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>

#include <chrono>

#include "app/decode/common/frame_slot.hpp"
#include "app/headless.hpp"
#include "core/log.hpp"
#include "stub_session.hpp"

namespace tavimo::app {
namespace {

using namespace std::chrono_literals;
using namespace session::command;
using protocol::ControlMessage;
using session::SessionPhase;
using session::SessionStatus;
using testing::StubSession;

// Joins at the first look; every stream the room lists has a status entry, as if it were watched.
void room_with(StubSession& s, std::vector<std::uint64_t> streams) {
  // The list is copied into the script. The phase check lets the join be answered once, so a test
  // may change status.streams afterwards without having it overwritten.
  s.on_tick = [streams](StubSession& st) {
    if (st.got<Join>() && st.reader.get().phase == SessionPhase::Idle)
      st.set([&](SessionStatus& status) {
        status.phase = SessionPhase::InRoom;
        status.streams = streams;
      });
    st.set([&](SessionStatus& status) {
      for (auto stream : status.streams) {
        // An entry that already exists is left alone, so values a test has written into it survive
        // later ticks.
        if (std::ranges::any_of(status.watching, [&](const auto& w) { return w.stream == stream; })) continue;
        session::WatchedStream w;
        w.stream = stream;
        status.watching.push_back(w);
      }
    });
  };
}

// The search resumes one character after each match, so overlapping matches would count as well.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(HeadlessViewer, EmptyRoomGivesUpAtTheJoinDeadlineThenSummarises) {
  StubSession s;
  room_with(s, {});
  auto deps = s.deps();
  run_headless_viewer({"ws://h/ws", "demo", std::nullopt, 15, std::nullopt, false, false, false}, deps);
  EXPECT_EQ(s.err_text(), "ninguém transmitindo na sala\n");
  EXPECT_EQ(s.out_text(), "resumo: nada assistido\n");
  // 15 s to the deadline, then the half second after leave.
  EXPECT_EQ(s.elapsed(), 15s + 500ms);
  ASSERT_EQ(s.sent<Join>().size(), 1u);
  EXPECT_EQ(s.sent<Join>()[0], (Join{"ws://h/ws", "demo", "", std::nullopt, std::nullopt}));
  EXPECT_TRUE(s.got<Leave>());
  // Nobody was streaming, so there was nothing to ask for.
  EXPECT_FALSE(s.got<Watch>());
}

TEST(HeadlessViewer, RunTimeCountsFromTheWatchRequest) {
  struct Case {
    std::uint64_t seconds;
    core::Duration stream_at;  // when the room first lists a stream
    core::Duration elapsed;
  };
  // The first look comes after 200 ms. With a stream already there, 3 s of run give 0.2 + 3 + 0.5
  // = 3.7 s. A stream that appears at 5 s moves the start there and gives 8.5 s.
  const Case cases[] = {
      {0, 0s, 200ms + 500ms},            // summary at once after the watch
      {3, 0s, 200ms + 3s + 500ms},       // not 15 s + 3 s
      {3, 5s, 5s + 3s + 500ms},          // the stream shows up late
  };
  for (const auto& c : cases) {
    StubSession s;
    room_with(s, {});
    auto joined = s.on_tick;
    // The first call answers the join, and the second creates entries for streams added in
    // between. Without the second, the driver would see a listed stream with no entry for one
    // tick.
    s.on_tick = [&, joined](StubSession& st) {
      joined(st);
      if (st.elapsed() >= c.stream_at && st.reader.get().streams.empty())
        st.set([](SessionStatus& status) { status.streams = {7, 9}; });
      joined(st);  // the new streams' entries
    };
    auto deps = s.deps();
    run_headless_viewer({"s", "r", std::nullopt, c.seconds, std::nullopt, false, false, false}, deps);
    EXPECT_EQ(s.elapsed(), c.elapsed) << c.seconds;
    // Two streams are listed and just the first is watched, with a single request in the whole
    // run.
    EXPECT_EQ(s.sent<Watch>(), std::vector<Watch>{(Watch{7, false})});
    EXPECT_EQ(s.err_text(), "");
    const auto out = s.out_text();
    EXPECT_NE(out.find("resumo: estado=Connecting recepção=com jitter buffer codec=? 0x0 quadros decodificados=0 "
                       "fps=0.0                  bitrate=0 kb/s pacotes=0 perda=0.0% jitter=0.0 ms rtt=None nacks=0 plis=0\n"),
              std::string::npos)
        << out;
  }
}

TEST(HeadlessViewer, StillIdleAtTheDeadlineEndsWithoutSummary) {
  StubSession s;
  s.on_tick = [](StubSession& st) {
    // The phase stays Idle throughout. The driver can tell a failed join from one not yet begun by
    // the posted line, which is posted once.
    if (st.reader.get().lines_posted == 0) st.post_line("erro: conexão: recusada");
  };
  auto deps = s.deps();
  EXPECT_EQ(run_headless_viewer({"s", "r", std::nullopt, 15, std::nullopt, false, false, false}, deps), 1);
  EXPECT_EQ(s.err_text(), "não entrou na sala\n");
  EXPECT_EQ(s.out_text(), "erro: conexão: recusada\n");
  EXPECT_EQ(s.elapsed(), 200ms) << "the failed join ends the run at once";
  // The room was never entered, so there is nothing to leave, and the half second that follows a
  // leave is missing from the elapsed time as well.
  EXPECT_FALSE(s.got<Leave>());
}

TEST(HeadlessViewer, AnEndedVisitSummarisesAtOnceAndTheExitSaysWhetherMediaCame) {
  struct Case {
    const char* name;
    std::uint64_t packets;  // of the watched stream before the visit ends
    int exit;
  };
  for (Case c : {Case{"removed before any media", 0, 1}, Case{"removed after media", 40, 0}}) {
    StubSession s;
    room_with(s, {7});
    auto joined = s.on_tick;
    // Three stages: in the room with the given packet count until 1 s, then one tick that ends the
    // visit, then nothing more. The phase check in the second branch keeps the removal line from
    // being posted again.
    s.on_tick = [&, joined](StubSession& st) {
      if (st.elapsed() < 1s) {
        joined(st);
        st.set([&](SessionStatus& status) {
          for (auto& w : status.watching) w.packets = c.packets;
        });
      } else if (st.reader.get().phase != SessionPhase::Idle) {
        st.set([](SessionStatus& status) {
          status.phase = SessionPhase::Idle;
          // The entry disappears together with the visit, so the summary has nothing to show in
          // either case. Exit code 0 after 40 packets therefore depends on the driver remembering
          // media from an earlier look.
          status.watching.clear();
        });
        st.post_line("você foi removido da sala pela moderação: spam");
      }
    };
    auto deps = s.deps();
    EXPECT_EQ(run_headless_viewer({"s", "r", std::nullopt, 30, std::nullopt, false, false, false}, deps), c.exit)
        << c.name;
    EXPECT_EQ(s.err_text(), "") << c.name;
    EXPECT_NE(s.out_text().find("você foi removido da sala pela moderação: spam\nresumo: nada assistido\n"),
              std::string::npos)
        << c.name;
    EXPECT_EQ(s.elapsed(), 1s + 500ms) << c.name;
  }
}

TEST(HeadlessViewer, AJoinOrReconnectUnderWayKeepsTheRunToItsEnd) {
  for (auto phase : {SessionPhase::Connecting, SessionPhase::Reconnecting}) {
    StubSession s;
    s.on_tick = [phase](StubSession& st) {
      // The phase never gets to InRoom. The driver still waits out the 15 s allowance and the 4 s
      // of run, since an attempt under way may yet succeed.
      if (st.reader.get().phase != phase) st.set([&](SessionStatus& status) { status.phase = phase; });
    };
    auto deps = s.deps();
    run_headless_viewer({"s", "r", std::nullopt, 4, std::nullopt, false, false, false}, deps);
    EXPECT_EQ(s.err_text(), "");
    EXPECT_EQ(s.out_text(), "resumo: nada assistido\n");
    EXPECT_EQ(s.elapsed(), 15s + 4s + 500ms);
  }
}

// A stall after the first frame is said once when it reaches 2 s, and its end once frames come back.
TEST(HeadlessViewer, AStallAfterTheFirstFrameAndItsEndAreLines) {
  StubSession s;
  room_with(s, {7});
  auto slot = std::make_shared<decode::FrameSlot>();
  auto joined = s.on_tick;
  s.on_tick = [&, joined](StubSession& st) {
    joined(st);
    st.set([&](SessionStatus& status) {
      for (auto& w : status.watching) w.frame_slot = slot;
    });
    // Frames until 1 s, none until 5 s, then again.
    if (st.elapsed() <= 1s || st.elapsed() > 5s) slot->store(decode::DecodedFrame{}, st.clock.now());
  };
  auto deps = s.deps();
  // Seven seconds of run reach past 5.2 s, so the return of the frames falls inside it.
  run_headless_viewer({"s", "r", std::nullopt, 7, std::nullopt, false, false, false}, deps);
  const auto out = s.out_text();
  EXPECT_EQ(count(out, "nenhum quadro novo há 2.0 s\n"), 1u) << out;
  EXPECT_EQ(count(out, "quadros de volta após 4.2 s\n"), 1u) << out;
}

TEST(HeadlessViewer, SessionThatTakesNoCommand) {
  StubSession s;
  s.close_commands = true;
  auto deps = s.deps();
  run_headless_viewer({}, deps);
  EXPECT_EQ(s.err_text(), "sessão indisponível\n");
  EXPECT_EQ(s.out_text(), "");
  // The refused command ends the run before its first sleep.
  EXPECT_EQ(s.elapsed(), 0s);
}

TEST(HeadlessViewer, WatchRequestsByWords) {
  struct Case {
    ViewerArgs args;
    std::map<std::string, std::string> env;
    std::vector<session::SessionCommand> after_join;
  };
  // after_join lists the exact commands expected between the join and the leave. A stream given by
  // number (9) is used although the room lists only 7, and without one the listed 7 is taken. The
  // synthetic controller turns the control request from Control into Play.
  const Case cases[] = {
      {{"s", "r", 9, 0, "Bia", true, true, false}, {}, {Watch{9, true}, SetVolume{9, 0.0001f}}},
      {{"s", "r", std::nullopt, 0, std::nullopt, false, false, true}, {}, {Watch{7, false}, RequestControl{7, protocol::ControlKind::Control}}},
      {{"s", "r", std::nullopt, 0, std::nullopt, false, false, true}, {{"TAVIMO_TEST_SYNTH_PAD", "2"}},
       {Watch{7, false}, RequestControl{7, protocol::ControlKind::Play}}},
      // Request-only: a control request in place of the watch.
      {{"s", "r", std::nullopt, 0, std::nullopt, false, true, true}, {{"TAVIMO_TEST_REQUEST_ONLY", "1"}},
       {RequestControl{7, protocol::ControlKind::Control}}},
  };
  for (const auto& c : cases) {
    StubSession s;
    s.env = c.env;
    room_with(s, {7});
    auto deps = s.deps();
    run_headless_viewer(c.args, deps);
    // Two more than the middle part, for the join and the leave. Checking this first keeps the
    // iterator range below valid.
    ASSERT_GE(s.received.size(), c.after_join.size() + 2);
    std::vector<session::SessionCommand> middle(s.received.begin() + 1, s.received.end() - 1);
    EXPECT_EQ(middle, c.after_join);
    EXPECT_TRUE(std::holds_alternative<Leave>(s.received.back()));
  }
}

// A watched stream with a pong every second and, from `grant_at`, control granted.
void controlled_stream(StubSession& s, std::optional<core::Duration> grant_at) {
  room_with(s, {7});
  auto base = s.on_tick;
  s.on_tick = [base, grant_at](StubSession& st) {
    base(st);
    auto status = st.reader.get();
    // Before the first entry exists there is no stream to carry the control figures, and index 0
    // below would be out of range.
    if (status.watching.empty()) return;
    // Cut down to whole seconds, so the value changes once a second however short the driver's
    // steps are.
    const auto second = std::chrono::duration_cast<std::chrono::seconds>(st.elapsed()).count();
    st.set([&](SessionStatus& x) {
      auto& c = x.watching[0].control_status;
      // True once per second. At 1 s it gives 2 pings, 1 pong and 11 ms, at 2 s 12 ms, and at 3 s
      // 4 pings, 3 pongs and 13 ms. The ping count stays one ahead, like a ping still waiting for
      // its answer.
      if (static_cast<std::uint64_t>(second) > c.pongs_received) {
        c.pings_sent = second + 1;
        c.pongs_received = second;
        c.ping_rtt_ms = 10.0f + static_cast<float>(second);
        c.clock_offset_us = -250;
      }
      // Written again on each tick from the grant on, so control is not withdrawn during a run.
      if (grant_at && st.elapsed() >= *grant_at) x.watching[0].control = session::ControlMode::Control;
    });
  };
}

TEST(HeadlessViewer, ControlWithoutAGrantSendsNoInputAndReportsRoundTrips) {
  StubSession s;
  controlled_stream(s, std::nullopt);
  auto deps = s.deps();
  run_headless_viewer({"s", "r", std::nullopt, 3, std::nullopt, false, false, true}, deps);
  // Control was asked for but not granted, and until it is the driver may not send any input.
  EXPECT_TRUE(s.batches.empty());
  const auto out = s.out_text();
  EXPECT_NE(out.find("controle: rtt=11.00 ms relógio=-250 µs pings=2 pongs=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("controle: rtt=13.00 ms relógio=-250 µs pings=4 pongs=3\n"), std::string::npos) << out;
  // One line per new pong and not per look. The samples 11, 12 and 13 ms then give a median of 12
  // and a 95th percentile of 13.
  EXPECT_EQ(count(out, "controle: rtt="), 3u) << out;
  EXPECT_NE(out.find("controle rtt p50=12.00 ms p95=13.00 ms n=3\n"), std::string::npos) << out;
}

TEST(HeadlessViewer, NoPongAtAll) {
  StubSession s;
  // Plain room_with leaves the pong count at zero, so the driver has no sample and must say so
  // instead of printing percentiles.
  room_with(s, {7});
  auto deps = s.deps();
  run_headless_viewer({"s", "r", std::nullopt, 1, std::nullopt, false, false, true}, deps);
  EXPECT_NE(s.out_text().find("controle: nenhum pong recebido\n"), std::string::npos);
}

// Flattens the batches into one list in sending order and checks on the way that each batch was
// meant for stream 7.
std::vector<ControlMessage::Body> events_of(const std::vector<session::RemoteInputBatch>& batches) {
  std::vector<ControlMessage::Body> out;
  for (const auto& b : batches) {
    EXPECT_EQ(b.stream, 7u);
    for (const auto& e : b.events) out.push_back(e.body);
  }
  return out;
}

TEST(HeadlessViewer, GrantedControlTapsAKeyAndNudgesTheMouse) {
  StubSession s;
  controlled_stream(s, 1s);
  auto deps = s.deps();
  run_headless_viewer({"s", "r", std::nullopt, 3, std::nullopt, false, false, true}, deps);
  const auto events = events_of(s.batches);
  int taps = 0, nudges = 0, direction = 1;
  for (const auto& e : events) {
    if (auto* down = std::get_if<ControlMessage::KeyDown>(&e)) {
      EXPECT_EQ(down->scan, 102);
      ++taps;
    } else if (auto* move = std::get_if<ControlMessage::MouseMove>(&e)) {
      // The nudges must alternate +1, -1, +1 and so on, beginning with +1, so the pointer is never
      // more than one step from where it was.
      EXPECT_EQ(move->dx, direction);
      EXPECT_EQ(move->dy, 0);
      direction = -direction;
      ++nudges;
    } else if (!std::holds_alternative<ControlMessage::KeyUp>(e)) {
      ADD_FAILURE() << "unexpected event " << e.index();
    }
  }
  // Control from about 1.1 s to 3.2 s: a tap at once and one 2 s later, a nudge every 100 ms.
  EXPECT_EQ(taps, 2);
  // About 2.1 s at one nudge per 100 ms is 21, and one either way is allowed for where the grant
  // and the end fall within a cycle.
  EXPECT_GE(nudges, 20);
  EXPECT_LE(nudges, 22);
}

TEST(HeadlessViewer, SyntheticControllerReplacesTapsAndNudges) {
  StubSession s;
  // Controller number 2 and a monitor switch due one second in. Control is granted from the first
  // tick, so the whole run is available for sending.
  s.env = {{"TAVIMO_TEST_SYNTH_PAD", "2"}, {"TAVIMO_TEST_SWITCH_MONITOR_AT", "1"}};
  controlled_stream(s, 0s);
  auto deps = s.deps();
  run_headless_viewer({"s", "r", std::nullopt, 2, std::nullopt, false, false, true}, deps);
  std::size_t pads = 0, switches = 0;
  for (const auto& e : events_of(s.batches)) {
    if (auto* pad = std::get_if<ControlMessage::Gamepad>(&e)) {
      EXPECT_EQ(pad->pad, 0);
      EXPECT_EQ(pad->report.buttons, 0x2000);
      EXPECT_EQ(pad->report.left_trigger, 2);
      EXPECT_EQ(pad->report.right_trigger, 0);
      EXPECT_EQ(pad->report.thumb_rx, 0);
      ++pads;
    } else if (auto* sw = std::get_if<ControlMessage::SwitchMonitor>(&e)) {
      EXPECT_EQ(sw->step, 1);
      ++switches;
    } else {
      // Key or mouse events would end up here: with the synthetic controller on, the usual taps
      // and nudges must stop.
      ADD_FAILURE() << "unexpected event " << e.index();
    }
  }
  // The condition stays true for the rest of the run after its second is reached, yet the switch
  // must be sent a single time.
  EXPECT_EQ(switches, 1u);
  // 20 ms cycles over the 2 s after the watch.
  EXPECT_GE(pads, 99u);
  // The number printed must equal the number of reports that really arrived in the input channel.
  EXPECT_NE(s.out_text().find(fmt::format("controle sintético 2: {} estados enviados\n", pads)), std::string::npos);
}

TEST(HeadlessViewer, SelfAttackPattern) {
  StubSession s;
  s.env = {{"TAVIMO_TEST_SELF_ATTACK", "1"}};
  controlled_stream(s, 0s);
  auto deps = s.deps();
  run_headless_viewer({"s", "r", std::nullopt, 2, std::nullopt, false, false, true}, deps);
  using M = ControlMessage;
  // The order matters: the pointer is placed before the click, and each press is followed by its
  // release, so no button or key stays down when the pattern ends.
  const std::vector<M::Body> cycle{M::MouseAbs{0, 32768, 32768}, M::Button{0, 1, true}, M::Button{0, 1, false},
                                   M::Wheel{0, 0, 120},          M::KeyDown{0, 102, false}, M::KeyUp{0, 102, false},
                                   M::MouseAbs{0, 32768, 32768}, M::Button{0, 1, true}, M::Button{0, 1, false}};
  const auto events = events_of(s.batches);
  // Twenty cycles of 100 ms: exactly one pattern, and no taps or nudges beside it.
  EXPECT_EQ(events, cycle);
}

TEST(HeadlessViewer, FullInputQueueDropsTheBatch) {
  StubSession s;
  // Nothing empties the input channel, so the nudges and taps of 8 s pile up until it is full.
  s.drain_input = false;
  controlled_stream(s, 0s);
  auto deps = s.deps();
  run_headless_viewer({"s", "r", std::nullopt, 8, std::nullopt, false, false, true}, deps);
  const auto err = s.err_text();
  EXPECT_GE(count(err, "fila de entrada cheia: lote descartado\n"), 1u) << err;
  // The channel is exactly full after the run: batches beyond its capacity were dropped, not
  // queued and not waited for. The summary below shows that the run still came to its normal end.
  EXPECT_EQ(s.input.size(), session::kRemoteInputQueue);
  EXPECT_NE(s.out_text().find("resumo: estado="), std::string::npos);
}

TEST(HeadlessViewer, SummaryOfAPlayingStream) {
  StubSession s;
  room_with(s, {7});
  auto slot = std::make_shared<decode::FrameSlot>();
  decode::DecodedFrame frame;
  // Two pixels of four bytes each. The expected brightness is the plain mean of the first three
  // bytes of both: (10+20+30+40+50+60) / 6 = 35.0. Counting the 255s as well would give 90.
  frame.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255});
  frame.width = 2;
  frame.height = 1;
  // Stored once, before the run, so the summary reports one decoded frame however many ticks
  // follow.
  slot->store(frame, s.clock.now());
  auto base = s.on_tick;
  s.on_tick = [&, base](StubSession& st) {
    base(st);
    // Posted on each tick, to show that lines are printed both before the summary and after it.
    // The expected text has it at both ends, the last one from the time after leave.
    st.post_line("assistindo Bia (7)");
    st.set([&](SessionStatus& x) {
      if (x.watching.empty()) return;
      auto& w = x.watching[0];
      w.state.value = session::ViewerState::Playing{};
      w.low_latency = true;
      w.codec = "H.264";
      w.width = 1280;
      w.height = 720;
      // Rounded to one decimal, so 29.96 is printed as 30.0.
      w.decoded_fps = 29.96f;
      w.video_bitrate_bps = 2'500'000;
      w.packets = 1234;
      w.video_loss_pct = 0.0f;  // the last interval had no gap; the run lost 2%
      // The summary divides the totals of the run: 25 / 1250 = 2.0%. The interval figure of 0 just
      // above must not be used. Audio works the same way, with 3 / 200 = 1.5%.
      w.video_lost_packets = 25;
      w.video_expected_packets = 1250;
      w.audio_lost_packets = 3;
      w.audio_expected_packets = 200;
      w.video_jitter_ms = 1.5f;
      w.rtt_ms = 2.5f;
      w.nacks = 3;
      w.plis = 1;
      w.layer_height = 720;
      w.layer_heights = {360, 720};
      w.audio_started = true;
      w.audio_bitrate_bps = 96'000;
      w.audio_level = session::AudioLevel{-20.5f, -3.0f};
      w.frame_slot = slot;
    });
  };
  auto deps = s.deps();
  run_headless_viewer({"s", "r", std::nullopt, 0, std::nullopt, false, false, false}, deps);
  // Compared as a whole, so a change to the wording, the order or the padding of any summary line
  // fails here.
  const std::string want =
      "assistindo Bia (7)\n"
      "último quadro: brilho médio 35.0/255\n"
      "resumo: estado=Playing recepção=controle remoto (sem jitter buffer) codec=H.264 1280x720 quadros decodificados=1 "
      "fps=30.0                  bitrate=2500 kb/s pacotes=1234 perda=2.0% jitter=1.5 ms rtt=2.5 nacks=3 plis=1\n"
      "camada: 720p (disponíveis: 360p/720p)\n"
      "áudio: sim (96 kb/s)\n"
      "nível: -20.5 dB (pico -3 dB)\n"
      "áudio: perda=1.5% jitter=0.0 ms nacks=None tocados=None perdidos=None atrasados=None\n"
      "assistindo Bia (7)\n";
  EXPECT_EQ(s.out_text(), want);
}

}  // namespace
}  // namespace tavimo::app

namespace tavimo::app {
namespace {

// Records each arming of the viewer's test hook.
class RecordingKeyHook final : public HeadlessKeyHook {
public:
  // Keeps a reference to the caller's vector, so the records are still there when the driver has
  // destroyed the hook. The vector must outlive it.
  explicit RecordingKeyHook(std::vector<std::uint64_t>& armed) : armed_(armed) {}
  void arm(session::LoopSender<session::RemoteInputBatch> input, std::uint64_t stream) override {
    // The sender has to be connected at the time of arming, since the hook would send its input
    // through it.
    EXPECT_TRUE(static_cast<bool>(input));
    armed_.push_back(stream);
  }

private:
  std::vector<std::uint64_t>& armed_;
};

TEST(HeadlessViewer, TestKeyHookIsArmedOnceControlIsGranted) {
  // One capture covers both runs below, so the single warning counted at the end can only come
  // from the second.
  core::log::Capture log;
  testing::StubSession s;
  s.env = {{"TAVIMO_TEST_KEYHOOK", "1"}};
  controlled_stream(s, 1s);
  auto deps = s.deps();
  std::vector<std::uint64_t> armed;
  int started = 0;
  deps.start_keyhook = [&]() -> std::unique_ptr<HeadlessKeyHook> {
    ++started;
    EXPECT_TRUE(s.started) << "started once the session runs";
    return std::make_unique<RecordingKeyHook>(armed);
  };
  run_headless_viewer({"s", "r", std::nullopt, 2, std::nullopt, false, false, true}, deps);
  EXPECT_EQ(started, 1);
  ASSERT_FALSE(armed.empty());
  EXPECT_TRUE(std::all_of(armed.begin(), armed.end(), [](std::uint64_t st) { return st == 7; }));
  // One arming per 100 ms cycle while controlled.
  EXPECT_GE(armed.size(), 8u);
  EXPECT_LE(armed.size(), 22u);
  EXPECT_TRUE(log.find("gancho de teclado de teste").empty());

  // Without a hook the warning stays.
  testing::StubSession none;
  none.env = {{"TAVIMO_TEST_KEYHOOK", "1"}};
  controlled_stream(none, 1s);
  auto deps2 = none.deps();
  run_headless_viewer({"s", "r", std::nullopt, 1, std::nullopt, false, false, true}, deps2);
  // start_keyhook is left unset here. The warning comes once for the run and not on every cycle
  // under control.
  EXPECT_EQ(log.find("gancho de teclado de teste").size(), 1u);
}

}  // namespace
}  // namespace tavimo::app
