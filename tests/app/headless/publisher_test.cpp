/*
 * Runs the publisher driver against the stub session and checks the commands it sends, the text it
 * prints, its exit code and the manual time it took. A test sets the stub's fields and its on_tick
 * script first, then takes deps() and runs the driver, whose sleeps move the clock and call the
 * script. The script plays the session's part: it answers the commands seen so far by writing a
 * new status, which the driver reads on its next look. Since no real time is involved, elapsed
 * times can be compared exactly.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/headless.hpp"
#include "stub_session.hpp"

namespace tavimo::app {
namespace {

using namespace std::chrono_literals;
using namespace session::command;
using session::SessionPhase;
using session::SessionStatus;
using testing::StubSession;

// The smallest set of arguments. The other fields keep their defaults, which the tests below rely
// on.
PublisherArgs publisher(std::uint64_t seconds) {
  PublisherArgs a;
  a.server = "ws://h/ws";
  a.room = "demo";
  a.seconds = seconds;
  return a;
}

// Joins own session 4 at the first look; a start request makes the phase Transmitting.
void joined_room(StubSession& s) {
  // Received commands are never forgotten, so got() stays true after the first match. The phase
  // checks are what make each change happen once: Idle to InRoom, then InRoom to Transmitting.
  s.on_tick = [](StubSession& st) {
    if (st.got<Join>() && st.reader.get().phase == SessionPhase::Idle)
      st.set([](SessionStatus& x) {
        x.phase = SessionPhase::InRoom;
        x.own_session = session::SessionId{4};
      });
    if (st.got<StartTransmission>() && st.reader.get().phase == SessionPhase::InRoom)
      st.set([](SessionStatus& x) { x.phase = SessionPhase::Transmitting; });
  };
}

TEST(HeadlessPublisher, NoMonitorEndsBeforeAnySession) {
  StubSession s;
  // A window is a capture target but not a monitor, so the list is not empty and the driver must
  // still refuse it.
  s.targets = {session::WindowTarget{"Editor", "ed", 5, 77}};
  auto deps = s.deps();
  run_headless_publisher(publisher(1), deps);
  EXPECT_EQ(s.err_text(), "nenhum monitor encontrado\n");
  EXPECT_FALSE(s.started);
}

TEST(HeadlessPublisher, TransmitsTheFirstMonitorOnceWithTheArguments) {
  StubSession s;
  const session::MonitorTarget second{"Tela 2", 1, 1920, 1080, 1280, 0};
  // The window comes first and the wanted monitor has index 1, so taking simply the first entry,
  // or looking for index 0, would fail the comparison below.
  s.targets = {session::WindowTarget{"Editor", "ed", 5, 77}, second, session::MonitorTarget{"Tela 3", 2, 800, 600, 0, 0}};
  joined_room(s);
  auto args = publisher(2);
  args.name = "Ana";
  args.codec = settings::VideoCodec::Vp9;
  args.audio = false;
  args.kbps = 9000;
  args.layers = false;
  args.fps = 144;
  args.controle = true;
  args.hdr = true;
  auto deps = s.deps();
  run_headless_publisher(args, deps);
  EXPECT_EQ(s.sent<Join>(), std::vector<Join>{(Join{"ws://h/ws", "demo", "", "Ana", std::nullopt})});
  const auto starts = s.sent<StartTransmission>();
  ASSERT_EQ(starts.size(), 1u);
  // Starts from a default request and changes only what the arguments name, so the comparison also
  // proves that the other fields were left at their defaults.
  session::TransmitRequest want;
  want.target = second;
  want.preset.codec = settings::VideoCodec::Vp9;
  want.preset.fps = 144;
  want.preset.kbps = 9000;
  want.preset.audio = false;
  want.preset.layers = false;
  want.preset.mode = settings::TransmitMode::RemoteControl;
  want.preset.color = settings::ColorPolicy::PreserveHdr;
  EXPECT_EQ(starts[0].request, want);
  EXPECT_EQ(starts[0].request.preset.audio_kbps, 96u);
  EXPECT_TRUE(std::holds_alternative<Leave>(s.received.back()));
  // The run time counts from the start, not from the transmission.
  EXPECT_EQ(s.elapsed(), 15s + 2s + 500ms);
}

TEST(HeadlessPublisher, Summary) {
  StubSession s;
  joined_room(s);
  // Assigning on_tick replaces the joining script, so it is copied first and called from the new
  // one. The call comes first so that the phase is settled before the other fields are written.
  auto base = s.on_tick;
  s.on_tick = [base](StubSession& st) {
    base(st);
    st.set([&](SessionStatus& x) {
      // The peak is the highest rate any snapshot showed.
      x.bitrate_bps = st.elapsed() == 1s ? 7'800'000 : 5'100'000;
      x.route_text = "sfu";
      x.media_connected = true;
      x.packets = 4321;
      x.local_drops = 2;
      x.keyframe_requests = 3;
      // Printed with one decimal, so 29.94 becomes 29.9.
      x.fps = 29.94f;
      x.audio_enabled = true;
      x.audio_bitrate_bps = 64'000;
      x.layers = {protocol::Layer{"h", 1920, 1080, 6000}, protocol::Layer{"l", 640, 360, 600}};
      x.uplink = 4500;
      // Only the entry keyed by the own session 4 counts, and it holds 7 and 8, hence two viewers.
      // Adding the entry for 9 would give three.
      x.watchers = {{9, {session::SessionId{4}}}, {4, {session::SessionId{7}, session::SessionId{8}}}};
    });
  };
  auto deps = s.deps();
  EXPECT_EQ(run_headless_publisher(publisher(0), deps), 0);
  EXPECT_EQ(s.out_text(),
            "resumo: rota=sfu conectado=true pacotes=4321 descartados=2 keyframes=3 fps=29.9 bitrate=5100 kb/s "
            "pico=7800 kb/s audio=sim (64 kb/s)\n"
            "camadas: 1080p 6.0 Mb/s · 360p 0.6 Mb/s uplink=limitado a 4500 kb/s\n"
            "espectadores: 2\n");
  EXPECT_EQ(s.err_text(), "");
}

TEST(HeadlessPublisher, SummaryBeforeAnyMedia) {
  StubSession s;
  joined_room(s);
  // The switch asks for a test window, but these deps have no function to create one, so the run
  // prints that it was not created and goes on.
  s.env = {{"TAVIMO_TEST_SELF_WINDOW", "1"}};
  auto deps = s.deps();
  EXPECT_EQ(run_headless_publisher(publisher(0), deps), 1) << "nothing went out";
  EXPECT_EQ(s.out_text(),
            "janela de teste: não criada\n"
            "resumo: rota=None conectado=false pacotes=0 descartados=0 keyframes=0 fps=0.0 bitrate=0 kb/s "
            "pico=0 kb/s audio=não (0 kb/s)\n"
            "camadas: - uplink=livre\n"
            "espectadores: 0\n");
}

TEST(HeadlessPublisher, AutoGrantGrantsEachRequestOnce) {
  StubSession s;
  s.env = {{"TAVIMO_TEST_AUTO_GRANT", "1"}};
  joined_room(s);
  auto base = s.on_tick;
  s.on_tick = [base](StubSession& st) {
    base(st);
    // Both requests stay listed for a while after the grant, as they would until the session takes it.
    if (st.elapsed() == 1s)
      st.set([](SessionStatus& x) {
        x.control_requests = {{session::SessionId{7}, protocol::ControlKind::Control},
                              {session::SessionId{8}, protocol::ControlKind::Play}};
      });
    if (st.elapsed() == 2s) st.set([](SessionStatus& x) { x.control_requests.clear(); });
  };
  auto deps = s.deps();
  run_headless_publisher(publisher(0), deps);
  const auto out = s.out_text();
  // Position 0 means that the output begins with these two lines, in the order in which the
  // requests were listed.
  EXPECT_EQ(out.find("pedido de controle de 7 (Control): concedido (TAVIMO_TEST_AUTO_GRANT)\n"
                     "pedido de controle de 8 (Play): concedido (TAVIMO_TEST_AUTO_GRANT)\n"),
            0u)
      << out;
  // A Control request gets all three permissions, a Play request only the last one.
  const std::vector<GrantControl> want{{session::SessionId{7}, {true, true, true}},
                                       {session::SessionId{8}, {false, false, true}}};
  EXPECT_EQ(s.sent<GrantControl>(), want);
}

TEST(HeadlessPublisher, WithoutTheSwitchNothingIsGranted) {
  StubSession s;
  joined_room(s);
  auto base = s.on_tick;
  s.on_tick = [base](StubSession& st) {
    base(st);
    // The request is written again on every tick, so the driver has many chances to grant it.
    // Without the environment switch it must let each of them pass.
    st.set([](SessionStatus& x) { x.control_requests = {{session::SessionId{7}, protocol::ControlKind::Control}}; });
  };
  auto deps = s.deps();
  run_headless_publisher(publisher(0), deps);
  EXPECT_TRUE(s.sent<GrantControl>().empty());
}

TEST(HeadlessPublisher, JoinDeadline) {
  struct Case {
    SessionPhase phase;
    std::string err;
    core::Duration elapsed;
  };
  // With a run time of 3 s, a session still idle ends at the 15 s deadline with no run and no half
  // second for a leave. One that is still connecting or reconnecting goes on: 15 s + 3 s + 0.5 s =
  // 18.5 s.
  const Case cases[] = {
      {SessionPhase::Idle, "não entrou na sala\n", 15s},
      {SessionPhase::Connecting, "", 15s + 3s + 500ms},
      {SessionPhase::Reconnecting, "", 15s + 3s + 500ms},
  };
  for (const auto& c : cases) {
    StubSession s;
    // The phase is forced on each tick whatever the driver sends, so the join never completes.
    s.on_tick = [&](StubSession& st) { st.set([&](SessionStatus& x) { x.phase = c.phase; }); };
    auto deps = s.deps();
    run_headless_publisher(publisher(3), deps);
    EXPECT_EQ(s.err_text(), c.err);
    EXPECT_EQ(s.elapsed(), c.elapsed);
    // The summary and the error exclude each other: a run prints one or the other.
    EXPECT_EQ(s.out_text().find("resumo: ") != std::string::npos, c.err.empty());
    EXPECT_FALSE(s.got<StartTransmission>());
  }
}

TEST(HeadlessPublisher, AFailedJoinOrAnEndedVisitEndsTheRunAtOnce) {
  struct Case {
    const char* name;
    bool joined_first;
    std::string err;
    bool summary;
  };
  const Case cases[] = {
      {"refused", false, "não entrou na sala\n", false},
      {"removed", true, "", true},
  };
  for (const auto& c : cases) {
    StubSession s;
    // The refused case goes to the second branch on its first tick. The removed case is in the
    // room until 1 s and then takes the same branch. Testing lines_posted lets that branch run
    // once, so the error is posted a single time.
    s.on_tick = [&](StubSession& st) {
      if (c.joined_first && st.elapsed() < 1s) {
        st.set([](SessionStatus& x) { x.phase = SessionPhase::InRoom; });
      } else if (st.reader.get().lines_posted == 0) {
        st.set([](SessionStatus& x) { x.phase = SessionPhase::Idle; });
        st.post_line("erro: conexão: recusada");
      }
    };
    auto deps = s.deps();
    EXPECT_EQ(run_headless_publisher(publisher(30), deps), 1) << c.name;
    EXPECT_EQ(s.err_text(), c.err) << c.name;
    // The run was asked for 30 s, so anything below 2 s proves that it was cut short. The limit
    // leaves room for the 1 s in the room and the half second after leave.
    EXPECT_LT(s.elapsed(), 2s) << c.name;
    EXPECT_EQ(s.out_text().find("resumo: ") != std::string::npos, c.summary) << c.name;
  }
}

TEST(HeadlessPublisher, AStopRequestEndsTheRunWithTheSummary) {
  StubSession s;
  joined_room(s);
  auto deps = s.deps();
  // Reads the manual clock, so the request appears at exactly 2 s of driver time, well before the
  // 15 s + 30 s the run would take.
  deps.stop_requested = [&] { return s.elapsed() >= 2s; };
  run_headless_publisher(publisher(30), deps);
  EXPECT_NE(s.out_text().find("resumo: rota="), std::string::npos);
  EXPECT_TRUE(s.got<Leave>());
  EXPECT_EQ(s.elapsed(), 2s + 500ms);
}

TEST(HeadlessPublisher, SessionThatTakesNoCommand) {
  StubSession s;
  // The receiving end is closed before the driver gets its handle, so its first command already
  // fails. It reports that and prints no summary.
  s.close_commands = true;
  auto deps = s.deps();
  run_headless_publisher(publisher(1), deps);
  EXPECT_EQ(s.err_text(), "sessão indisponível\n");
  EXPECT_EQ(s.out_text(), "");
}

}  // namespace
}  // namespace tavimo::app

namespace tavimo::app {
namespace {

TEST(HeadlessPublisher, SelfGuardTestWindowAndGuardLines) {
  testing::StubSession s;
  joined_room(s);
  s.env = {{"TAVIMO_TEST_SELF_WINDOW", "1"}};
  auto base = s.on_tick;
  s.on_tick = [base](testing::StubSession& st) {
    base(st);
    st.set([](session::SessionStatus& x) {
      // A fresh status is built on each tick with only the three guard counters set. They have
      // different values, so a mix-up between the printed fields would show.
      session::TransmissionStatus t;
      t.input_self_blocked = 6;
      t.input_self_filtered = 2;
      t.inputs_injected = 31;
      x.transmission = t;
    });
  };
  auto deps = s.deps();
  std::optional<session::MonitorTarget> window_on;
  // Keeps the monitor it was given, so the test can check that the window is placed on the
  // captured one.
  deps.start_test_window = [&](const session::MonitorTarget& m) {
    window_on = m;
    return true;
  };
  deps.test_window_foreground = [] { return true; };
  // Six different numbers in order, so the expected line also fixes which counter goes with which
  // word.
  deps.test_window_counters = [] { return std::optional(std::array<std::uint64_t, 6>{1, 2, 3, 4, 5, 6}); };
  run_headless_publisher(publisher(0), deps);
  EXPECT_EQ(window_on, std::get<session::MonitorTarget>(s.targets[0]));
  const std::string out = s.out_text();
  EXPECT_EQ(out.rfind("janela de teste no centro do monitor capturado; em primeiro plano: sim\n", 0), 0u) << out;
  EXPECT_NE(out.find("espectadores: 0\n"
                     "guarda: recusadas=6 filtradas=2 injetadas=31\n"
                     "janela de teste: cliques=1 rodas=2 teclas=3 filtradas_no_laço: cliques=4 rodas=5 teclas=6\n"),
            std::string::npos)
      << out;

  // A window that was not created, or is not ready: the old line and no counters.
  testing::StubSession none;
  joined_room(none);
  none.env = {{"TAVIMO_TEST_SELF_WINDOW", "1"}};
  auto deps2 = none.deps();
  deps2.start_test_window = [](const session::MonitorTarget&) { return false; };
  // No value stands for a window that is not ready, and the counter line must then be left out
  // entirely instead of showing zeros.
  deps2.test_window_counters = [] { return std::optional<std::array<std::uint64_t, 6>>(); };
  run_headless_publisher(publisher(0), deps2);
  EXPECT_EQ(none.out_text().rfind("janela de teste: não criada\n", 0), 0u);
  EXPECT_EQ(none.out_text().find("cliques="), std::string::npos);
}

}  // namespace
}  // namespace tavimo::app
