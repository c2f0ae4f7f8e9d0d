// The room's messages during a visit, against a scripted server, with the recording sides.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/session/server_messages.hpp"
#include "app/session/session.hpp"
#include "app/session/web_links.hpp"
#include "core/log.hpp"
#include "fake_sides.hpp"
#include "script_server.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;
using testing::Journal;
using testing::ScriptConnection;
using testing::ScriptServer;

// Ana (4) is this session; Bia (7) publishes stream 7 from device "pc1".
constexpr std::string_view kJoinedMessages =
    R"({"type":"joined","room_id":"sala","session_id":4,"name":"Ana","streams":[7],"members":[)"
    R"({"session":4,"name":"Ana"},{"session":7,"name":"Bia","device_tag":"pc1","client":"app"}]})";
// The closing message of each script that runs to its end. The session logs it as kEndLine, so
// once that line shows, the messages the script sent before it were handled. No script step should
// send this same error itself.
constexpr std::string_view kEnd = R"({"type":"error","code":"not_watching","message":"fim"})";
constexpr std::string_view kEndLine = "erro do servidor NotWatching: fim";

// What the script does, step by step: send a text, read until a message holds a text, or wait for the
// test to open a gate.
struct Step {
  // Send needs no answer from the client; Expect and Gate hold the script back until the session
  // or the test has got somewhere, which is how the tests fix the order of events on the two
  // sides.
  enum Kind { Send, Expect, Gate } kind;
  std::string text;
  // The lowest value of Room::gates that lets this step pass. Gates are compared with a counter,
  // so setting gates to 2 opens both gate(1) and gate(2); number them upwards along the script.
  int gate = 0;
};
Step send(std::string_view t) { return {Step::Send, std::string(t)}; }
Step expect(std::string_view t) { return {Step::Expect, std::string(t)}; }
Step gate(int n) { return {Step::Gate, {}, n}; }

// What a test changes on the sides before the session starts.
struct Tuning {
  // Called on the new side before the session receives it, so hooks set here are in place for its
  // first call. May be empty.
  std::function<void(testing::FakeTransmitSide&)> transmit;
  GamepadReaderStart gamepad;
};

// One session joined to one scripted server. The script works through `steps` and `gates` of this
// object, while the test drives the session through `handle` and watches the status and the
// journal. A test calls join() first, then commands and gates in turn, then finished().
struct Room {
  // Time for the session moves only through advance(). The session keeps a pointer to this clock,
  // so the clock has to outlive it; the destructor waits for the session's end before the members
  // go.
  core::ManualClock clock;
  // Shared with the fake sides, which note here what the session asks of them. Each factory lambda
  // holds its own reference.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  // Atomic because the test raises it while the script polls it.
  std::atomic<int> gates{0};
  std::vector<Step> steps;
  std::unique_ptr<ScriptServer> server;
  SessionHandle handle;

  explicit Room(std::vector<Step> script, Tuning tuning = {}) : steps(std::move(script)) {
    server = std::make_unique<ScriptServer>([this](ScriptConnection& c) {
      // Whatever the client sends first counts as the join and is answered with kJoinedMessages.
      // Until join() is called the script stays on this read and no step runs.
      if (!c.read()) return;
      c.send(std::string(kJoinedMessages));
      for (const auto& s : steps) {
        if (s.kind == Step::Send) c.send(s.text);
        // This loop looks only at the counter, not at the connection, so a gate that is never
        // opened would hold the script forever. The destructor relies on this when it raises
        // `gates`.
        if (s.kind == Step::Gate)
          while (gates < s.gate) std::this_thread::sleep_for(1ms);
        // Messages that do not match are dropped, and a matching one is used up, so two equal
        // Expect steps need two messages. If the client goes first, the script ends here without
        // kEnd and finished() runs into its limit.
        if (s.kind == Step::Expect)
          for (;;) {
            auto m = c.read();
            if (!m) return;
            if (m->find(s.text) != std::string::npos) break;
          }
      }
      c.send(std::string(kEnd));
      // Reads on until the client goes, so the connection stays up while the test looks at the
      // status after kEnd.
      while (c.read()) {
      }
    });
    SessionStart start;
    start.clock = &clock;
    auto j = journal;
    // Captures copies of the journal pointer and the hook, not `this` or `tuning`: `tuning` is a
    // parameter of the constructor and is gone by the time a later call could use it.
    start.make_transmit_side = [j, tune = tuning.transmit](TransmitHost& host) {
      auto side = std::make_unique<testing::FakeTransmitSide>(host, j);
      if (tune) tune(*side);
      return side;
    };
    start.start_gamepad_reader = std::move(tuning.gamepad);
    start.make_reception = [j](WatchHost& host) {
      auto side = std::make_unique<testing::FakeReception>(host, j);
      side->on_watch = [](WatchHost&, WatchLegCore& leg) { leg.epoch = 1; };  // as a media-server route of epoch 1
      return side;
    };
    handle = start_session(std::move(start));
  }
  // The order matters: free the script, let go of the session, wait until it has ended, and only
  // then take the server down.
  ~Room() {
    // Above every gate number in use, so a script still waiting when an ASSERT left the test early
    // can run on and end.
    gates = 1000;
    // The reader is copied before the senders are dropped, because closed() on it is what tells
    // that the session is over.
    auto reader = handle.status;
    handle.commands.reset();
    handle.input.reset();
    // Real time, since the manual clock does not move by itself. After 10 s the teardown goes on
    // even if the session has not ended.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!reader.closed() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    // The script reads `steps` and `gates` through `this`, so the server is destroyed here, while
    // both still exist.
    server.reset();
  }
  // A failed ASSERT returns only from this helper: the test is marked as failed but carries on
  // with its next line.
  void command(SessionCommand c) { ASSERT_TRUE(handle.commands.try_send(std::move(c))); }
  void join() { command(command::Join{server->url(), "sala", "", std::nullopt, std::nullopt}); }
  // Compares whole lines, so the beginning of a line is not enough.
  bool has_line(std::string_view line) {
    for (const auto& l : handle.status.get().log)
      if (l == line) return true;
    return false;
  }
  // Polls the status log in real time. A line that is already there counts at once, so this cannot
  // wait for a second posting of the same text.
  bool wait_line(std::string_view line, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (has_line(line)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  bool finished() { return wait_line(kEndLine); }
  // Moves the clock on in steps until the line is posted.
  bool advance_until_line(std::string_view line, core::Duration step, core::Duration max) {
    // Looks for up to 20 ms of real time before each move, which gives the session time to act on
    // the previous one. With a step of 250 ms and a max of 5 s the loop runs 21 times (0 to 5000
    // ms), moves the clock 5.25 s in all and then looks once more.
    for (core::Duration moved{}; moved <= max; moved += step) {
      if (wait_line(line, 20ms)) return true;
      clock.advance(step);
    }
    return wait_line(line, 20ms);
  }
  // Journal entries that start with one of the prefixes, in order.
  std::vector<std::string> journal_of(std::initializer_list<std::string_view> prefixes) {
    // An entry is added once per prefix it matches, so prefixes that overlap would list it twice.
    std::vector<std::string> out;
    for (const auto& e : journal->snapshot())
      for (auto p : prefixes)
        if (e.starts_with(p)) out.push_back(e);
    return out;
  }
  // For effects that reach a side without leaving a line in the log, such as a watch being
  // started. The last look after the loop decides the result, also when the limit ran out.
  bool wait_journal(const std::string& entry) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!journal->has(entry) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return journal->has(entry);
  }
  // Calls `done` on each watched stream of a fresh status until one call returns true. It can see
  // the same stream many times, so it must cope with being repeated.
  bool wait_watch(const std::function<bool(const WatchedStream&)>& done) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& w : handle.status.get().watching)
        if (done(w)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // The lines after "na sala como", without the closing one.
  std::vector<std::string> room_lines() {
    auto log = handle.status.get().log;
    std::vector<std::string> out;
    // Set only after the push below has been passed, so the "na sala como" line itself is left out
    // and collecting starts with the line after it.
    bool in = false;
    for (const auto& l : log) {
      if (l == kEndLine) break;
      if (in) out.push_back(l);
      if (l.starts_with("na sala como")) in = true;
    }
    return out;
  }
};

// Eight messages give six lines. A repeated room_updated posts its line again, a member who is not
// listed is shown by number (9), and watcher lists post a line only for the own stream 4, not for
// stream 7.
TEST(ServerMessages, RoomAndMemberLines) {
  Room r({send(R"({"type":"room_updated","capabilities":{"sfu":true,"whip":true}})"),
          send(R"({"type":"room_updated","capabilities":{"sfu":true,"whip":true}})"),
          send(R"({"type":"room_updated","capabilities":{"sfu":false,"whip":true}})"),
          send(R"({"type":"member_joined","session":7,"name":"Bia Souza"})"),
          send(R"({"type":"member_left","session":9})"),
          send(R"({"type":"stream_watchers","stream":7,"watchers":[4,9]})"),
          send(R"({"type":"stream_watchers","stream":4,"watchers":[7,9]})"),
          send(R"({"type":"stream_watchers","stream":7,"watchers":[]})")});
  r.join();
  ASSERT_TRUE(r.finished());
  EXPECT_EQ(r.room_lines(), (std::vector<std::string>{
                                "esta sala voltou a ter servidor de mídia",
                                "esta sala voltou a ter servidor de mídia",
                                "esta sala está sem servidor de mídia: só conexão direta",
                                "Bia Souza (7) entrou",
                                "membro 9 saiu",
                                "2 assistindo a minha transmissão",
                            }));
  auto s = r.handle.status.get();
  ASSERT_EQ(s.members.size(), 2u);  // the listed member was replaced
  // The new entry for session 7 takes the place of the old one as a whole: its message had no
  // device_tag, so the earlier "pc1" is gone instead of being carried over.
  EXPECT_EQ(s.members[1].name, "Bia Souza");
  EXPECT_EQ(s.members[1].device_tag, std::nullopt);
  // The empty list removed stream 7's entry; the own stream keeps its watchers.
  ASSERT_EQ(s.watchers.size(), 1u);
  EXPECT_EQ(s.watchers[0].stream, 4u);
  EXPECT_EQ(s.watchers[0].watchers, (std::vector<SessionId>{SessionId{7}, SessionId{9}}));
  EXPECT_FALSE(s.sfu_available);
}

// The own stream 4 posts no line. Heights are listed only when there are several layers, from high
// to low whatever the order in the message: 360, 1080, 720 becomes (1080/720/360). The text after
// "sinal " is left unchecked.
TEST(ServerMessages, StreamStartedLines) {
  Room r({send(R"({"type":"stream_started","stream":4,"layers":[]})"),
          send(R"({"type":"stream_started","stream":10,"layers":[]})"),
          send(R"({"type":"stream_started","stream":8,"layers":[{"rid":"h","width":1280,"height":720,"kbps":2500}]})"),
          send(R"({"type":"stream_started","stream":9,"layers":[{"rid":"l","width":640,"height":360,"kbps":500},{"rid":"h","width":1920,"height":1080,"kbps":6000},)"
               R"({"rid":"m","width":1280,"height":720,"kbps":2500}]})")});
  r.join();
  ASSERT_TRUE(r.finished());
  auto lines = r.room_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("membro 10 começou a transmitir, sinal ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("membro 8 começou a transmitir, sinal ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("membro 9 começou a transmitir (1080/720/360), sinal ")) << lines[2];
  auto streams = r.handle.status.get().streams;
  // The own stream is kept out of the list of streams as well as out of the log.
  EXPECT_EQ(std::count(streams.begin(), streams.end(), 4u), 0);
}

TEST(ServerMessages, AWatchWhosePublisherLeftIsParkedAndResumedUnderANewSession) {
  Room r({gate(1),
          send(R"({"type":"member_left","session":7})"),
          send(R"({"type":"stream_stopped","stream":7})"),
          send(R"({"type":"member_joined","session":11,"name":"Bia","device_tag":"pc1","client":"app"})"),
          send(R"({"type":"stream_started","stream":11,"layers":[]})")});
  r.join();
  ASSERT_TRUE(r.wait_line("na sala como Ana (4)"));
  // The watch is given a volume, a mute and a height limit before gate 1 opens. All three have to
  // be in the status by then, because they are what the parked watch must bring back when Bia
  // returns as session 11.
  r.command(command::Watch{7, false});
  r.command(command::SetVolume{7, 0.5f});
  r.command(command::SetMuted{7, true});
  r.command(command::SetLayer{720u, 7});
  ASSERT_TRUE(r.wait_watch([](const WatchedStream& w) { return w.muted && w.volume == 0.5f && w.max_height == 720u; }));
  r.gates = 1;
  ASSERT_TRUE(r.finished());
  EXPECT_TRUE(r.has_line("Bia saiu da sala: o bloco espera 150 s por ele"));
  // The settings made for stream 7 come back on stream 11: volume 0.5 is noted as 50, with the
  // mute and the 720 limit.
  EXPECT_TRUE(r.journal->has("resume_watching 11 volume 50 muted up to 720")) << r.journal->snapshot().back();
}

// Gate 1 lets the publisher leave once the watch has started, which turns it into a waiting one.
// Gate 2 keeps kEnd back until the user has given up the wait.
TEST(SessionCommands, StopWatchingAPendingWatchDropsOnlyItAndSendsNothing) {
  Room r({gate(1), send(R"({"type":"member_left","session":7})"), send(R"({"type":"stream_stopped","stream":7})"),
          gate(2)});
  r.join();
  ASSERT_TRUE(r.wait_line("na sala como Ana (4)"));
  r.command(command::Watch{7, false});
  ASSERT_TRUE(r.wait_journal("start_watching 7"));
  r.gates = 1;
  ASSERT_TRUE(r.wait_line("Bia saiu da sala: o bloco espera 150 s por ele"));
  // The waiting watch is still listed under its old stream number, and that number is what
  // StopWatching has to name.
  ASSERT_TRUE(r.wait_watch([](const WatchedStream& w) { return w.stream == 7; }));
  r.command(command::StopWatching{7});
  ASSERT_TRUE(r.wait_line("parou de esperar Bia"));
  r.gates = 2;
  ASSERT_TRUE(r.finished());
  EXPECT_TRUE(r.handle.status.get().watching.empty());
  // This entry would mean that the stop was treated as one of a running watch, with an unwatch to
  // the server.
  EXPECT_FALSE(r.journal->has("stop_watching 7 unwatch"));
}

TEST(ServerMessages, ReceptionStateAndLayersOfAWatchedStream) {
  // Builds a report for stream 7 at epoch 1; only the attempt and the state differ. Doubled braces
  // are how fmt writes a literal one.
  auto reception = [](int attempt, std::string_view state) {
    return fmt::format(R"({{"type":"reception_state","stream":7,"epoch":1,"watch_attempt":{},"state":"{}",)"
                       R"("codec":{{"name":"AV1","clock_rate":90000,"fmtp":""}}}})",
                       attempt, state);
  };
  // `current` is a whole JSON member with its trailing comma, or empty to leave the member out of
  // the message.
  auto layer = [](std::string_view current) {
    return R"({"type":"stream_layer","stream":7,)" + std::string(current) +
           R"("available":[{"rid":"l","width":640,"height":360,"kbps":500},{"rid":"h","width":1280,"height":720,"kbps":2500}]})";
  };
  // The leg is on attempt 1: attempt 0's report is stale.
  Room r({gate(1), send(reception(0, "codec_unsupported")), send(layer(R"("current":"+720",)")), gate(2),
          send(reception(1, "codec_unsupported")), send(layer("")), gate(3), send(reception(1, "compatible")),
          send(layer(R"("current":"720",)")), gate(4), send(layer(R"("current":"x",)"))});
  r.join();
  ASSERT_TRUE(r.wait_line("na sala como Ana (4)"));
  r.command(command::Watch{7, false});
  ASSERT_TRUE(r.wait_journal("start_watching 7"));
  // Returns a copy of stream 7's entry. On a timeout the EXPECT fails and a default entry comes
  // back, so the checks that follow still run.
  auto watch = [&] {
    std::optional<WatchedStream> out;
    EXPECT_TRUE(r.wait_watch([&](const WatchedStream& w) {
      if (w.stream != 7) return false;
      out = w;
      return true;
    }));
    return out.value_or(WatchedStream{});
  };

  r.gates = 1;
  // The stale report was sent before this layer message, so once the height shows, the report has
  // been handled too. Without this wait the check that the state is unchanged could pass too
  // early.
  ASSERT_TRUE(r.wait_watch([](const WatchedStream& w) { return w.layer_height == 720u; }));
  auto w = watch();
  EXPECT_NE(w.state.name(), "UnsupportedCodec");
  // Highest first, although the message lists 360 before 720.
  EXPECT_EQ(w.layer_heights, (std::vector<std::uint32_t>{720, 360}));

  r.gates = 2;
  ASSERT_TRUE(r.wait_watch([](const WatchedStream& w) { return w.state.name() == "UnsupportedCodec"; }));
  ASSERT_TRUE(r.wait_watch([](const WatchedStream& w) { return !w.layer_height; }));  // `current` absent
  EXPECT_EQ(watch().state.debug_text(), "UnsupportedCodec(\"AV1\")");

  r.gates = 3;
  // A "compatible" report for the same attempt takes the watch out of UnsupportedCodec and back to
  // Connecting.
  ASSERT_TRUE(r.wait_watch([](const WatchedStream& w) { return w.state.name() == "Connecting" && w.layer_height == 720u; }));
  r.gates = 4;
  ASSERT_TRUE(r.finished());
  // A `current` that is no number clears the height, just as a missing one does.
  EXPECT_EQ(watch().layer_height, std::nullopt);  // "x"
}

TEST(ServerMessagesHelpers, LayerHeightTextAndRefusals) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint32_t> height;
  };
  // One leading plus is allowed. 4294967295 is the largest value of 32 bits and is kept; one more
  // is refused instead of wrapping to 0. A stray character refuses the whole text: "72o" does not
  // become 72.
  const Case cases[] = {{std::nullopt, std::nullopt}, {"720", 720u},       {"+720", 720u},
                        {"x", std::nullopt},          {"", std::nullopt},   {"4294967296", std::nullopt},
                        {"4294967295", 4294967295u},  {"-1", std::nullopt}, {"72o", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_layer_height(c.text), c.height) << c.text.value_or("(none)");
  std::vector<protocol::Layer> layers{{"l", 640, 360, 500}, {"h", 1920, 1080, 6000}, {"m", 1280, 720, 2500}};
  EXPECT_EQ(layer_heights(layers), (std::vector<std::uint32_t>{1080, 720, 360}));
  EXPECT_TRUE(watch_refusal_message("p2p_failed")->starts_with("Não foi possível conectar direto"));
  EXPECT_TRUE(watch_refusal_message("watcher_limit")->starts_with("O transmissor usa uma versão antiga"));
  // A code without a text of its own gives no message, which leaves the choice of wording to the
  // caller.
  EXPECT_FALSE(watch_refusal_message("outro"));
}

// The web address takes its scheme from the socket's: wss or no scheme gives https, ws gives http.
// Host and port stay, the path and outer spaces go. In the share link a space becomes a plus and
// other special characters are percent-encoded; without a token the parameter is left out.
TEST(ServerMessagesHelpers, WebLinks) {
  EXPECT_EQ(web_base_url("wss://sala.example:8443/base/"), "https://sala.example:8443");
  EXPECT_EQ(web_base_url(" ws://127.0.0.1:9000 "), "http://127.0.0.1:9000");
  EXPECT_EQ(web_base_url("sala.example/x"), "https://sala.example");
  EXPECT_EQ(whip_endpoint("wss://sala.example"), "https://sala.example/whip");
  EXPECT_EQ(whip_endpoint("ws://sala.example"), "http://sala.example/whip");
  EXPECT_EQ(share_link("wss://s.example", "sala 1", std::string("a b/c"), "pc1.app"),
            "https://s.example/?room=sala+1&token=a+b%2Fc&obs=1&watch=pc1.app");
  EXPECT_EQ(share_link("ws://s.example", "sala", std::nullopt, "nome:Bia Souza"),
            "http://s.example/?room=sala&obs=1&watch=nome%3ABia+Souza");
}

// The same error code has two meanings, told apart by the time since the own request. At 9 s it is
// taken as the host's answer to that request; at 10 s the request is too old and the error is read
// as being about a person who was to be given control.
TEST(ServerMessages, ControlUnsupportedNineAndTenSecondsAfterARequest) {
  for (int seconds : {9, 10}) {
    Room r({expect(R"("type":"control_request")"), gate(1),
            send(R"({"type":"error","code":"control_unsupported","message":"velho"})")});
    r.join();
    ASSERT_TRUE(r.wait_line("na sala como Ana (4)"));
    r.command(command::RequestControl{7, protocol::ControlKind::Control});
    // Waiting for this line places the request before the clock moves. If the advance came first,
    // the error would arrive 0 s after the request in both runs.
    ASSERT_TRUE(r.wait_line("pedido enviado a Bia (7): controle"));
    r.clock.advance(std::chrono::seconds(seconds));
    r.gates = 1;
    ASSERT_TRUE(r.finished());
    auto lines = r.room_lines();
    auto host_text = "não foi possível pedir o controle: o host usa uma versão sem controle remoto; peça para ele atualizar";
    auto viewer_text =
        "não foi possível permitir o controle: a versão do app dessa pessoa não tem controle remoto; peça para ela atualizar";
    EXPECT_EQ(lines.back(), seconds == 9 ? host_text : viewer_text);
    // Taken as the answer, the error also ends the pending request.
    if (seconds == 9) {
      EXPECT_TRUE(r.handle.status.get().own_control_requests.empty());
    }
  }
}

// Two errors become lines: one code has a text of its own, the other falls back to the general
// form with the code's name. The other four messages, a second `joined` among them, leave only a
// debug record.
TEST(ServerMessages, ServerErrorsAndKindsNotActedOn) {
  core::log::Capture capture;
  Room r({send(R"({"type":"error","code":"whip_disabled","message":"não"})"),
          send(R"({"type":"error","code":"not_controller","message":"só o host"})"),
          send(R"({"type":"reception_restarted","stream":7,"epoch":2,"watch_attempt":3,"request_id":4})"),
          send(R"({"type":"ice_candidate","candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host","sdp_mid":null,)"
               R"("sdp_m_line_index":null})"),
          send(R"({"type":"direct_layer","stream":7,"epoch":1,"max_height":360})"),  // not the own stream
          send(std::string(kJoinedMessages))});
  r.join();
  ASSERT_TRUE(r.finished());
  EXPECT_EQ(r.room_lines(), (std::vector<std::string>{
                                "erro: o servidor não aceita transmissões pelo OBS (WHIP desligado)",
                                "erro do servidor NotController: só o host",
                            }));
  auto ignored = capture.find("mensagem ignorada");
  // An ASSERT, since the loop below uses the index of each record to read from `kinds`, which has
  // four entries. The records are expected in the order of sending.
  ASSERT_EQ(ignored.size(), 4u);
  const char* kinds[] = {"ReceptionRestarted", "IceCandidate", "DirectLayer", "Joined"};
  for (std::size_t i = 0; i < ignored.size(); ++i) {
    EXPECT_EQ(ignored[i].level, core::log::Level::Debug);
    ASSERT_NE(ignored[i].field("other"), nullptr);
    EXPECT_NE(ignored[i].field("other")->find(kinds[i]), std::string::npos) << *ignored[i].field("other");
  }
}

// Lines come from comparing each state with the one before. A new player "controla" or "joga"
// depending on the permissions, a changed set posts "pode usar", an equal state posts nothing, and
// the last player's leaving posts a second line saying that nobody controls.
TEST(ServerMessages, ControlStateLinesOnTheHost) {
  auto state = [](std::string players) {
    return R"({"type":"control_state","stream":4,"grant":1,"players":[)" + players + "]}";
  };
  const std::string all = R"("permissions":{"keyboard":true,"mouse":true,"gamepad":true})";
  const std::string pad = R"("permissions":{"keyboard":false,"mouse":false,"gamepad":true})";
  // Both grants must have reached the server before the first state is sent, as the host passes
  // over players it has not granted. Each Expect uses up one grant message.
  Room r({expect("control_grant"), expect("control_grant"),
          send(state(R"({"session":7,)" + all + "}")),
          send(state(R"({"session":7,)" + all + R"(},{"session":9,)" + pad + "}")),
          send(state(R"({"session":7,)" + pad + R"(},{"session":9,)" + pad + "}")),
          send(state(R"({"session":7,)" + pad + R"(},{"session":9,)" + pad + "}")),
          send(state(R"({"session":9,)" + pad + "}")),
          send(state(""))});
  r.join();
  ASSERT_TRUE(r.wait_line("na sala como Ana (4)"));
  r.command(command::GrantControl{SessionId{7}, {true, true, true}});
  r.command(command::GrantControl{SessionId{9}, {false, false, true}});
  ASSERT_TRUE(r.finished());
  EXPECT_EQ(r.room_lines(), (std::vector<std::string>{
                                "Bia (7) controla a sua tela",
                                "membro 9 joga na sua tela (controle de jogo)",
                                "Bia (7) pode usar: joystick",
                                "Bia (7) não joga mais na sua tela",
                                "membro 9 não joga mais na sua tela",
                                "ninguém controla a sua tela",
                            }));
}

constexpr std::string_view kNotGranted = "controle não concedido por este host ignorado";

// `players` is the inside of the JSON array: entries joined with commas, or empty for a state
// without players.
std::string own_state(int grant, std::string players) {
  return fmt::format(R"({{"type":"control_state","stream":4,"grant":{},"players":[{}]}})", grant, players);
}
std::string player(int session, bool keyboard, bool mouse, bool gamepad) {
  return fmt::format(R"({{"session":{},"permissions":{{"keyboard":{},"mouse":{},"gamepad":{}}}}})", session, keyboard,
                     mouse, gamepad);
}

// Players of the own stream in the status, as (session, permissions).
std::vector<protocol::Player> own_players_of(const SessionStatus& s) {
  // No entry for the stream and an entry without players give the same empty result.
  for (const auto& e : s.players)
    if (e.stream == 4) return e.players;
  return {};
}

// The server's state is cut down to what this host granted. In each case it claims all permissions
// for its players, and what is kept is the overlap with the grants in force: granted the keyboard
// only, 7 ends up with k and not kmg.
TEST(ServerMessages, TheHostActsOnlyOnWhatItGranted) {
  using P = protocol::ControlPermissions;
  using command::GrantControl;
  using command::SetControlPermissions;
  const P all{true, true, true};
  struct Case {
    std::string name;
    std::vector<SessionCommand> commands;  // after the transmission started
    std::string players;                   // the server's state
    std::vector<protocol::Player> kept;    // in the status and handed to the injector
    std::string injector;
    std::vector<std::string> lines;
    // Counts players dropped altogether. One whose permissions are merely narrowed gives no
    // warning: with 7 not granted and 9 granted the gamepad, the count is 1.
    std::size_t warnings;
  };
  const Case cases[] = {
      {"never granted", {}, player(8, true, true, true), {}, "players_changed", {}, 1},
      {"keyboard only is not widened",
       {GrantControl{SessionId{7}, {true, false, false}}},
       player(7, true, true, true),
       {{SessionId{7}, {true, false, false}}},
       "players_changed 7:k since 0",
       {"Bia (7) controla a sua tela"},
       0},
      {"narrowed to the gamepad",
       {GrantControl{SessionId{7}, all}, SetControlPermissions{SessionId{7}, {false, false, true}}},
       player(7, true, true, true),
       {{SessionId{7}, {false, false, true}}},
       "players_changed 7:g",
       {"Bia (7) joga na sua tela (controle de jogo)"},
       0},
      {"one of two granted",
       {GrantControl{SessionId{9}, {false, false, true}}},
       player(7, true, true, true) + "," + player(9, true, true, true),
       {{SessionId{9}, {false, false, true}}},
       "players_changed 9:g",
       {"membro 9 joga na sua tela (controle de jogo)"},
       1},
      {"revoked", {GrantControl{SessionId{7}, all}, command::RevokeControl{SessionId{7}, 4}}, player(7, true, true, true), {},
       "players_changed", {}, 1},
      {"panic", {GrantControl{SessionId{7}, all}, command::PanicRevoke{}}, player(7, true, true, true), {}, "players_changed",
       {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and before the Room, so the count starts at zero and covers the
    // whole session.
    core::log::Capture capture;
    // The whip_token request marks that every command before it was handled.
    Room r({expect(R"("type":"whip_token")"), send(own_state(5, c.players))});
    r.join();
    ASSERT_TRUE(r.wait_line("na sala como Ana (4)"));
    r.command(command::StartTransmission{});
    for (const auto& cmd : c.commands) r.command(cmd);
    r.command(command::RequestWhipToken{});
    ASSERT_TRUE(r.finished());
    auto s = r.handle.status.get();
    EXPECT_EQ(own_players_of(s), c.kept);
    EXPECT_TRUE(r.journal->has(c.injector)) << r.journal_of({"players_changed"}).size();
    // One state from the server is handed on exactly once, also when no player is left in it.
    EXPECT_EQ(r.journal_of({"players_changed"}).size(), 1u);
    EXPECT_EQ(r.room_lines(), c.lines);
    EXPECT_EQ(capture.find(kNotGranted).size(), c.warnings);
    for (const auto& w : capture.find(kNotGranted)) EXPECT_EQ(w.level, core::log::Level::Warn);
  }
}

// The user's start goes through the side's adjustment to its target before it starts.
TEST(SessionCommands, AStartIsAdjustedToItsTargetFirst) {
  Tuning tuning;
  tuning.transmit = [](testing::FakeTransmitSide& side) {
    side.adjust = [](TransmitRequest request) {
      request.preset.audio = false;
      return request;
    };
    // Posts what the core's request holds at the start, so the line shows whether the adjusted
    // request or the user's own got that far. The user asked for audio and the hook above turned
    // it off.
    side.on_start = [](TransmitHost& host, TransmissionCore& core) {
      host.post_line(core.request.preset.audio ? "início com áudio" : "início sem áudio");
    };
  };
  // The end is held back until the token request arrives; it is sent after the start, so the start
  // has been handled by then.
  Room r({expect(R"("type":"whip_token")")}, std::move(tuning));
  r.join();
  ASSERT_TRUE(r.wait_line("na sala como Ana (4)"));
  TransmitRequest request;
  request.target = CameraTarget{};
  request.preset.audio = true;
  r.command(command::StartTransmission{request});
  r.command(command::RequestWhipToken{});
  ASSERT_TRUE(r.finished());
  EXPECT_TRUE(r.has_line("início sem áudio"));
}

// A live change's swap: the room loop writes the new pipeline's buffered packets first, in their order, and
// only then what its queue holds; a packet of the replaced pipeline goes nowhere.
TEST(RoomLoopLiveChange, TheSwapsBufferedPacketsAreWrittenBeforeTheQueuedOnes) {
  // The second payload byte is the id by which the test recognises a packet once it is in the
  // clip; the generation ties the packet to a pipeline.
  const auto idr = [](std::uint8_t id, std::uint64_t generation) {
    OutgoingPacket p;
    p.payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x65, id});
    p.generation = generation;
    p.marker = true;
    return p;
  };
  // Shared by the hooks, which are copied into the side: on_start puts the sending end here and
  // on_advance writes to it later.
  auto queue = std::make_shared<core::Sender<OutgoingPacket>>();
  auto passes = std::make_shared<int>(0);
  auto reported = std::make_shared<bool>(false);
  Tuning tuning;
  tuning.transmit = [=](testing::FakeTransmitSide& side) {
    side.on_start = [queue](TransmitHost&, TransmissionCore& core) {
      auto [tx, rx] = core::make_channel<OutgoingPacket>(16);
      core.packets = std::move(rx);
      *queue = std::move(tx);
    };
    side.on_advance = [=](TransmitHost& host, TransmissionCore& core) {
      std::vector<OutgoingPacket> buffered;
      // Only the first pass makes the swap. It moves the core to generation 1, queues 9
      // (generation 1) and 8 (generation 0), and hands back 1, 2 and 3. The expected order is 1 2
      // 3 9: the returned packets come before the queue, and 8 is dropped for its old generation.
      if ((*passes)++ == 0) {
        core.pipeline_generation = 1;  // the swap
        (void)queue->try_send(idr(9, 1));  // a later packet of the new pipeline, already waiting
        (void)queue->try_send(idr(8, 0));  // one of the replaced pipeline
        for (std::uint8_t id : {1, 2, 3}) buffered.push_back(idr(id, 1));
      } else if (!*reported && core.clip.video.size() >= 4) {
        *reported = true;
        std::string order = "escritos:";
        for (const auto& b : core.clip.video) order += " " + std::to_string((*b.payload)[1]);
        host.post_line(order);
      }
      return buffered;
    };
  };
  Room r({gate(1)}, std::move(tuning));
  r.join();
  ASSERT_TRUE(r.wait_line("na sala como Ana (4)"));
  TransmitRequest request;
  request.target = CameraTarget{};
  r.command(command::StartTransmission{request});
  bool seen = false;
  // At most 200 rounds of 500 ms, which is 100 s on the manual clock but only about 4 s of real
  // waiting.
  for (int i = 0; i < 200 && !seen; ++i) {
    r.clock.advance(500ms);  // the leg tick keeps rounds coming
    seen = r.wait_line("escritos: 1 2 3 9", 20ms);
  }
  EXPECT_TRUE(seen);
  r.gates = 1;
  ASSERT_TRUE(r.finished());
}

TEST(ServerMessages, AnIdleControllerLosesItsGrant) {
  // Set by the test and taken by the hook with exchange, so exactly one tick reports the idle
  // time.
  auto idle = std::make_shared<std::atomic<bool>>(false);
  Tuning tuning;
  tuning.transmit = [idle](testing::FakeTransmitSide& side) {
    side.on_tick = [idle](core::Instant) -> std::optional<core::Duration> {
      if (idle->exchange(false)) return std::chrono::minutes(10);
      return std::nullopt;
    };
  };
  core::log::Capture capture;
  // After the revoke the script lists player 7 once more with all permissions, as a server would
  // that had not caught up yet.
  Room r({expect("control_grant"), send(own_state(1, player(7, true, true, true))), expect("control_revoke"),
          send(own_state(2, player(7, true, true, true)))},
         tuning);
  r.join();
  ASSERT_TRUE(r.wait_line("na sala como Ana (4)"));
  r.command(command::StartTransmission{});
  r.command(command::GrantControl{SessionId{7}, {true, true, true}});
  // The control has to be in force before the idle report; otherwise there would be no controller
  // to revoke.
  ASSERT_TRUE(r.wait_line("Bia (7) controla a sua tela"));
  *idle = true;
  // The ten minutes come from the hook's return value, not from the clock, which moves only to
  // make the session's ticks happen.
  ASSERT_TRUE(r.advance_until_line("controle de Bia (7) revogado: 10 min sem entrada", 250ms, 5s));
  ASSERT_TRUE(r.finished());
  EXPECT_TRUE(r.journal->has("release_idle_controller"));
  // The server's later word does not bring the controller back.
  EXPECT_TRUE(own_players_of(r.handle.status.get()).empty());
  EXPECT_EQ(capture.find(kNotGranted).size(), 1u);
  EXPECT_TRUE(r.has_line("ninguém controla a sua tela"));
}

TEST(ServerMessages, TheTransmissionFollowsTheControllingPlayer) {
  // 7 and 9 hold every permission; the clock moves 5 s before each state after the first.
  const std::vector<std::string> states = {
      player(7, true, true, true),
      player(9, false, false, true) + "," + player(7, true, true, true),  // 9 only plays: 7 still controls
      player(9, true, true, true) + "," + player(7, true, true, true),    // 9 comes first: another controller
      player(9, false, false, true),                                      // nobody controls
      "",
  };
  std::vector<Step> script{expect(R"("type":"whip_token")")};
  // State 0 goes out once the token request shows that both grants were handled; state i waits
  // behind gate i.
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (i > 0) script.push_back(gate(static_cast<int>(i)));
    script.push_back(send(own_state(static_cast<int>(i) + 1, states[i])));
  }
  Room r(std::move(script));
  r.join();
  ASSERT_TRUE(r.wait_line("na sala como Ana (4)"));
  r.command(command::StartTransmission{});
  r.command(command::GrantControl{SessionId{7}, {true, true, true}});
  r.command(command::GrantControl{SessionId{9}, {true, true, true}});
  r.command(command::RequestWhipToken{});
  for (std::size_t i = 1; i < states.size(); ++i) {
    // Waiting for exactly i hand-overs before the clock moves gives each state a fixed time: 0, 5,
    // 10, 15 and 20 s.
    auto handled = [&] { return r.journal_of({"players_changed"}).size() == i; };
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!handled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(handled()) << i;
    r.clock.advance(5s);
    r.gates = static_cast<int>(i);
  }
  ASSERT_TRUE(r.finished());
  // "since" is when the present controller took over. At 5 s it stays 0 because 7 still controls;
  // at 10 s it becomes 10 because 9 now comes first with full permissions. With a controller the
  // remote flag is set before the cursor reader is ensured; without one the reader is stopped
  // before the flag is cleared.
  EXPECT_EQ(r.journal_of({"players_changed", "remote controlled", "ensure_cursor_reader", "stop_cursor_reader"}),
            (std::vector<std::string>{
                "players_changed 7:kmg since 0", "remote controlled 1", "ensure_cursor_reader",
                "players_changed 9:g 7:kmg since 0", "remote controlled 1", "ensure_cursor_reader",
                "players_changed 9:kmg 7:kmg since 10", "remote controlled 1", "ensure_cursor_reader",
                "players_changed 9:g", "stop_cursor_reader", "remote controlled 0",
                "players_changed", "stop_cursor_reader", "remote controlled 0",
            }));
}

TEST(ServerMessages, ControlStateLinesOnTheViewer) {
  auto state = [](std::string perms) {
    return R"({"type":"control_state","stream":7,"grant":1,"players":[{"session":4,"permissions":)" + perms + "}]}";
  };
  // The reader notes its start and, when its handle goes, its stop.
  Tuning tuning;
  // Kept apart from the Room's journal so that it holds nothing but the reader's starts and stops.
  std::shared_ptr<Journal> readers = std::make_shared<Journal>();
  tuning.gamepad = [readers](std::uint64_t stream, LoopSender<RemoteInputBatch>) -> std::shared_ptr<void> {
    readers->note("start " + std::to_string(stream));
    // A shared_ptr runs its deleter when the last owner lets go, even around a null pointer, so
    // the handle needs no object to report its end.
    return std::shared_ptr<void>(nullptr, [readers, stream](void*) { readers->note("stop " + std::to_string(stream)); });
  };
  // Narrowing the permissions from keyboard and mouse to the keyboard posts no line and keeps the
  // reader. The empty list ends the control, and the gamepad state after it starts a new one.
  Room r({expect("control_request"),
          send(state(R"({"keyboard":true,"mouse":true,"gamepad":false})")),
          send(state(R"({"keyboard":true,"mouse":false,"gamepad":false})")),
          send(state(R"({"keyboard":true,"mouse":false,"gamepad":false})")),
          send(R"({"type":"control_state","stream":7,"grant":1,"players":[]})"),
          send(state(R"({"keyboard":false,"mouse":false,"gamepad":true})"))},
         tuning);
  r.join();
  ASSERT_TRUE(r.wait_line("na sala como Ana (4)"));
  r.command(command::Watch{7, false});
  r.command(command::RequestControl{7, protocol::ControlKind::Control});
  ASSERT_TRUE(r.finished());
  auto lines = r.room_lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), (std::vector<std::string>{
                                                                        "você controla Bia (7)",
                                                                        "você não controla mais Bia (7)",
                                                                        "você joga em Bia (7) (controle de jogo)",
                                                                    }));
  // One reader while the control lasted (a change of permissions keeps it), a new one for the game.
  EXPECT_EQ(readers->snapshot(), (std::vector<std::string>{"start 7", "stop 7", "start 7"}));
}

TEST(ServerMessages, GrantedWithoutAskingShowsTheClickHint) {
  // The state names one `controller` with its permissions instead of a `players` list, and the
  // session takes this form too. The gate makes sure the watch exists when the control arrives.
  Room r({gate(1),
          send(R"({"type":"control_state","stream":7,"controller":4,"grant":1,)"
               R"("permissions":{"keyboard":true,"mouse":true,"gamepad":true}})")});
  r.join();
  ASSERT_TRUE(r.wait_line("na sala como Ana (4)"));
  core::log::Capture capture;
  r.command(command::Watch{7, false});
  ASSERT_TRUE(r.wait_journal("start_watching 7"));
  r.gates = 1;
  ASSERT_TRUE(r.finished());
  EXPECT_EQ(r.room_lines().back(), "Bia (7) deu o controle da tela a você: clique no vídeo para assumir");
  // Without a game-controller reader in this build the stand-in says so.
  EXPECT_EQ(capture.find("leitor de controle do espectador indisponível nesta versão").size(), 1u);
}

TEST(ServerMessages, WhipAndShareTokens) {
  core::log::Capture capture;
  // The first share token completes a link. The second one arrives after member 7 has left, so
  // that request ends in an error line instead.
  Room r({send(R"({"type":"whip_token","token":"segredo-whip","expires_in_secs":599})"),
          expect("share_token"), send(R"({"type":"share_token","token":"seg redo"})"),
          expect("share_token"), send(R"({"type":"member_left","session":7})"),
          send(R"({"type":"share_token","token":"seg redo"})")});
  r.join();
  ASSERT_TRUE(r.wait_line("na sala como Ana (4)"));
  r.command(command::RequestShareLink{7});
  r.command(command::RequestShareLink{7});
  ASSERT_TRUE(r.finished());
  auto s = r.handle.status.get();
  auto origin = "http://127.0.0.1:" + std::to_string(r.server->port());
  ASSERT_TRUE(s.whip_token);
  EXPECT_EQ(s.whip_token->endpoint, origin + "/whip");
  EXPECT_EQ(s.whip_token->token, "segredo-whip");
  // The manual clock was never moved, so the expiry is exactly 599 s from now. The log line rounds
  // down to whole minutes: 599 / 60 gives 9.
  EXPECT_EQ(s.whip_token->expires_at, r.clock.now() + 599s);
  EXPECT_EQ(s.share_link, origin + "/?room=sala&token=seg+redo&obs=1&watch=pc1.app");
  // Still 1, as the failed second request neither replaced the link nor counted up.
  EXPECT_EQ(s.share_link_serial, 1u);
  auto lines = r.room_lines();
  EXPECT_EQ(lines.front(), "token WHIP gerado: vale por 9 min até o primeiro uso");
  EXPECT_EQ(lines.back(), "erro: a transmissão saiu antes do link do OBS ficar pronto");
  // Tokens belong in the status fields only. The log shown to the user, the record messages and
  // their fields are each searched for both of them.
  for (const auto& line : s.log) {
    EXPECT_EQ(line.find("segredo"), std::string::npos) << line;
    EXPECT_EQ(line.find("seg redo"), std::string::npos) << line;
  }
  for (const auto& rec : capture.records()) {
    EXPECT_EQ(rec.message.find("segredo"), std::string::npos) << rec.message;
    EXPECT_EQ(rec.message.find("seg redo"), std::string::npos) << rec.message;
    for (const auto& [k, v] : rec.fields) {
      EXPECT_EQ(v.find("segredo"), std::string::npos) << k << "=" << v;
      EXPECT_EQ(v.find("seg redo"), std::string::npos) << k << "=" << v;
    }
  }
}

}  // namespace
}  // namespace tavimo::session
