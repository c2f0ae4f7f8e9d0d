// Losing the connection during a visit: the delay, the attempts on the manual clock, the commands taken
// meanwhile and what is resumed after the rejoin.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/session/reconnect.hpp"
#include "app/session/session.hpp"
#include "core/log.hpp"
#include "fake_sides.hpp"
#include "script_server.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;
using testing::Journal;
using testing::ScriptConnection;
using testing::ScriptServer;

TEST(ReconnectDelay, Table) {
  // Attempts 0 and 1 share the one second; from there the delay doubles until 15 s cuts it off, so
  // attempt 5 gets 15 s and not 16 s.
  const double seconds[] = {1, 1, 2, 4, 8, 15, 15, 15};
  for (std::uint32_t attempt = 0; attempt < 8; ++attempt) {
    EXPECT_EQ(reconnect_delay(attempt, 0), std::chrono::duration_cast<core::Duration>(
                                               std::chrono::duration<double>(seconds[attempt])))
        << attempt;
    // 0.24975 is the upper bound that JitterStaysOnItsGrid sets for jitter_fraction. Jitter only
    // lengthens a delay: attempt 3 goes from 4 s to 4 * 1.24975 = 4.999 s. The comparison has a
    // tolerance because the delay is rounded to the ticks of core::Duration.
    auto longest = std::chrono::duration<double>(reconnect_delay(attempt, 0.24975)).count();
    EXPECT_NEAR(longest, seconds[attempt] * 1.24975, 1e-6) << attempt;
  }
  EXPECT_EQ(reconnect_delay(3, 1.0), reconnect_delay(3, 0.25));  // jitter clamped
  // A negative jitter counts as zero, so the delay stays at or above its table value, here 4 s.
  EXPECT_EQ(reconnect_delay(3, -1.0), reconnect_delay(3, 0));
  // A high attempt number has to reach the cap without the doubling overflowing on the way.
  EXPECT_EQ(reconnect_delay(400, 0), 15s);
}

TEST(ReconnectDelay, JitterStaysOnItsGrid) {
  for (int i = 0; i < 2000; ++i) {
    auto j = jitter_fraction();
    ASSERT_GE(j, 0.0);
    ASSERT_LE(j, 0.24975);
    // The fraction is a whole number of 1/4000 steps. The upper bound 0.24975 is step 999, which
    // leaves 1000 possible values from 0 to 999.
    auto steps = j * 4000;
    ASSERT_NEAR(steps, std::round(steps), 1e-9) << j;
  }
}

// SipHash with c compression and d finalisation rounds, written out from the published algorithm.
std::uint64_t reference_siphash(int c, int d, const std::uint8_t (&key)[16], std::span<const std::uint8_t> m) {
  // Builds the word byte by byte, lowest address in the lowest bits, so the result does not depend
  // on the byte order of the machine.
  auto le = [](const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  };
  // b must lie between 1 and 63, since a shift by 64 is undefined for a 64-bit value. The rounds
  // use 13, 16, 17, 21 and 32.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t k0 = le(key), k1 = le(key + 8);
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
  // Works on v0 to v3 by reference, so each call continues from the state the previous one left.
  // The order of the statements is part of the algorithm.
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  // Bytes covered by full 8-byte words. A 15-byte message gives 8 here, which leaves 7 bytes for
  // the last word.
  std::size_t whole = m.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    auto w = le(m.data() + i);
    // Each word enters v3 before the compression rounds and v0 after them; both halves are needed
    // for the hash to match.
    v3 ^= w;
    for (int r = 0; r < c; ++r) round();
    v0 ^= w;
  }
  // The last word exists even for an empty message. Its top byte is the length modulo 256 and the
  // leftover bytes fill the rest from the bottom: for the bytes 00 to 0e it becomes
  // 0x0f0e0d0c0b0a0908. At most 7 bytes are left over, so they cannot reach the length.
  std::uint64_t last = static_cast<std::uint64_t>(m.size() & 0xff) << 56;
  for (std::size_t i = whole; i < m.size(); ++i) last |= static_cast<std::uint64_t>(m[i]) << (8 * (i - whole));
  v3 ^= last;
  for (int r = 0; r < c; ++r) round();
  v0 ^= last;
  // Separates finalisation from compression; it must come after the last word is absorbed and
  // before the d rounds.
  v2 ^= 0xff;
  for (int r = 0; r < d; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Checks the local reference against a published value first, and only then uses it with 1 and 3
// rounds to judge siphash13. A mistake in the reference thus shows up as its own failure.
TEST(ReconnectDelay, SipHashOneThreeReferenceVector) {
  std::uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  // The reference itself: the published SipHash-2-4 vector of the empty message under key 00..0f.
  ASSERT_EQ(reference_siphash(2, 4, key, {}), 0x726fdb47dd0e0e31ull);
  // Fifteen bytes take both paths of the reference: one full word and a tail of seven bytes.
  std::vector<std::uint8_t> message(15);
  for (int i = 0; i < 15; ++i) message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  auto expected = reference_siphash(1, 3, key, message);
  // Makes sure the round counts change the result for this message. Without it, a siphash13 that
  // ran 2 and 4 rounds could not be told apart from a correct one.
  EXPECT_NE(expected, reference_siphash(2, 4, key, message));
  EXPECT_EQ(siphash13(key, message), expected);
  EXPECT_EQ(siphash13(key, {}), reference_siphash(1, 3, key, {}));
}

// Ana (4) is this session; Bia (7) publishes from device "pc1".
std::string joined(std::string_view members_after_ana = R"(,{"session":7,"name":"Bia","device_tag":"pc1","client":"app"})",
                   std::string_view streams = "[7]") {
  // members_after_ana follows Ana's entry directly and therefore brings its own leading comma. An
  // empty string leaves Ana as the only member and the JSON still well formed.
  return std::string(R"({"type":"joined","room_id":"sala","session_id":4,"name":"Ana","streams":)") + std::string(streams) +
         R"(,"members":[{"session":4,"name":"Ana"})" + std::string(members_after_ana) + "]}";
}
// Sent right after `joined`. It makes the session log that the room has no media server, and the
// tests wait for that line to know that the loop is handling messages.
constexpr std::string_view kMark = R"({"type":"room_updated","capabilities":{"sfu":false,"whip":false}})";

using Script = std::function<void(ScriptConnection&)>;

// Connection n plays scripts[n]; later connections are dropped at once.
struct ReconnectVisit {
  core::ManualClock clock;
  // Shared by the test and the fake sides, which record their calls in it; the factories keep
  // their own reference.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::vector<Script> scripts;
  // Counts connections as they arrive. The server's handler raises it while the test thread reads
  // it, hence the atomic.
  std::atomic<int> accepted{0};
  // Guards clips, which the clip writer fills while the test looks at it.
  std::mutex mutex;
  std::vector<std::string> clips;
  // Declared after the scripts and the counter that its handler uses, so it is destroyed before
  // them.
  std::unique_ptr<ScriptServer> server;
  SessionHandle handle;

  explicit ReconnectVisit(std::vector<Script> s, int connections = 64) : scripts(std::move(s)) {
    server = std::make_unique<ScriptServer>(
        [this](ScriptConnection& c) {
          // The old value is the index of this connection: the first one gets scripts[0]. Once the
          // scripts run out, each further attempt meets a dropped connection.
          auto n = accepted++;
          if (n < static_cast<int>(scripts.size())) scripts[static_cast<std::size_t>(n)](c);
          else c.drop();
        },
        connections);
    SessionStart start;
    start.clock = &clock;
    auto j = journal;
    start.make_transmit_side = [j](TransmitHost& host) { return std::make_unique<testing::FakeTransmitSide>(host, j); };
    start.make_reception = [j](WatchHost& host) { return std::make_unique<testing::FakeReception>(host, j); };
    // Stands in for the real clip writer. It notes folder, label and either the word "snapshot" or
    // the error text, joined by "|", and reports success without writing a file.
    start.start_clip_writer = [this](std::expected<decode::ClipSnapshot, std::string> snapshot, std::string label,
                                     std::filesystem::path folder, LinePoster) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      clips.push_back(folder.string() + "|" + label + "|" + (snapshot ? "snapshot" : snapshot.error()));
      return {};
    };
    handle = start_session(std::move(start));
  }
  // Dropping both senders ends the session. The clock has to keep moving meanwhile, because the
  // session may be waiting on it and no test is advancing it any more. Ten real seconds bound the
  // wait, and the pause at the end gives the session thread time to finish before the clock is
  // destroyed.
  ~ReconnectVisit() {
    auto reader = handle.status;
    handle.commands.reset();
    handle.input.reset();
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!reader.closed() && std::chrono::steady_clock::now() < until) {
      clock.advance(1s);
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(20ms);
  }
  // A failed ASSERT returns from this helper only; the test is marked as failed but runs on.
  void command(SessionCommand c) { ASSERT_TRUE(handle.commands.try_send(std::move(c))); }
  void join() { command(command::Join{server->url(), "sala", "", std::nullopt, std::nullopt}); }
  // Polls in real time and leaves the manual clock alone, so timers of the session do not fall due
  // while a test waits here.
  bool wait_for(const std::function<bool(const SessionStatus&)>& done, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done(handle.status.get())) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  bool wait_line(std::string_view line, std::chrono::milliseconds limit = 10s) {
    return wait_for([&](const SessionStatus& s) { return std::find(s.log.begin(), s.log.end(), line) != s.log.end(); },
                    limit);
  }
  // next_try holds a value while the delay runs and is empty while an attempt is under way. After
  // true, and until the clock moves, a test can read next_try.
  bool wait_reconnecting() {
    return wait_for([](const SessionStatus& s) {
      return s.phase == SessionPhase::Reconnecting && s.reconnect && s.reconnect->next_try.has_value();
    });
  }
  // Moves the clock in steps until the line shows; false after `max`.
  bool advance_until_line(std::string_view line, core::Duration step, core::Duration max) {
    // Both ends count: a step of 250 ms and a maximum of 10 s give 41 rounds. Each round looks for
    // the line for 20 real ms before moving the clock, so the session can fail an attempt and set
    // its next delay between steps.
    for (core::Duration moved{}; moved <= max; moved += step) {
      if (wait_line(line, 20ms)) return true;
      clock.advance(step);
    }
    return wait_line(line, 20ms);
  }
};

// The first connection: joined, the mark, then whatever `then` does (by default: it drops).
Script first(std::function<void(ScriptConnection&)> then = [](ScriptConnection& c) { c.drop(); }) {
  return [then](ScriptConnection& c) {
    // The first message read is the join. The script answers only after it and gives up if the
    // connection ended before.
    if (!c.read()) return;
    c.send(joined());
    c.send(std::string(kMark));
    then(c);
  };
}
Script answer(std::string reply) {
  return [reply](ScriptConnection& c) {
    if (!c.read()) return;
    c.send(reply);
    // Keeps the connection open after the reply by reading until the client's side ends it;
    // returning at once would let the script finish during the visit.
    while (c.read()) {
    }
  };
}

// Until the loop handled the mark, the drop is not yet due: the script waits for the test.
struct Gate {
  std::atomic<bool> open{false};
  void wait() {
    while (!open) std::this_thread::sleep_for(1ms);
  }
};

TEST(Reconnect, ADropDuringAVisitRejoinsWithinAQuarterOverOneSecond) {
  Gate gate;
  // The script holds gate by reference, so gate is declared before the visit and outlives it.
  ReconnectVisit v({first([&](ScriptConnection& c) {
             gate.wait();
             c.drop();
           }),
           answer(joined())});
  v.join();
  ASSERT_TRUE(v.wait_line("esta sala está sem servidor de mídia: só conexão direta"));
  v.command(command::Watch{7, false});
  ASSERT_TRUE(v.wait_for([&](const SessionStatus&) { return v.journal->has("start_watching 7"); }));
  // The manual clock stands still from here until the first advance, so next_try minus this moment
  // is exactly the delay that was chosen.
  auto dropped_at = v.clock.now();
  gate.open = true;
  ASSERT_TRUE(v.wait_reconnecting());
  auto s = v.handle.status.get();
  EXPECT_TRUE(v.wait_line("conexão perdida (websocket fechado pelo servidor (a conexão terminou sem quadro de fechamento)): "
                          "reconectando"));
  auto wait = *s.reconnect->next_try - dropped_at;
  EXPECT_GE(wait, 1s);
  EXPECT_LE(wait, 1250ms);
  EXPECT_EQ(s.reconnect->attempt, 1u);
  ASSERT_EQ(s.watching.size(), 1u);  // the watch waits for the resume
  // 999 ms is just short of the shortest delay. The 251 ms below bring the total to 1250 ms, past
  // the longest one of 1249.75 ms, so the attempt is due whatever the jitter.
  v.clock.advance(999ms);
  EXPECT_FALSE(v.wait_line("de volta à sala como Ana (4)", 50ms));
  v.clock.advance(251ms);
  ASSERT_TRUE(v.wait_line("de volta à sala como Ana (4)"));
  ASSERT_TRUE(v.wait_for([&](const SessionStatus& st) { return st.phase == SessionPhase::InRoom; }));
  // The watch is started again after the rejoin.
  EXPECT_TRUE(v.wait_for([&](const SessionStatus&) {
    auto starts = v.journal->snapshot();
    return std::count(starts.begin(), starts.end(), "start_watching 7") == 2;
  }));
}

TEST(Reconnect, RoomClosedOnAnAttemptIsRetried) {
  ReconnectVisit v({first(), answer(R"({"type":"error","code":"room_closed","message":"x"})"), answer(joined())});
  v.join();
  ASSERT_TRUE(v.wait_reconnecting());
  ASSERT_TRUE(v.advance_until_line("de volta à sala como Ana (4)", 250ms, 10s));
  // The first visit, the refused rejoin and the one that was let in.
  EXPECT_EQ(v.accepted, 3);
}

TEST(Reconnect, GivesUpAfterTwoMinutesWithTheLastError) {
  ReconnectVisit v({first()});
  v.join();
  ASSERT_TRUE(v.wait_reconnecting());
  auto began = v.clock.now();
  auto line = "erro: websocket fechado pelo servidor (a conexão terminou sem quadro de fechamento)";
  ASSERT_TRUE(v.advance_until_line(line, 500ms, 180s));
  // The limit is measured on the manual clock from the first loss; the last error then becomes the
  // closing line of the visit.
  EXPECT_GE(v.clock.now() - began, 120s);
  EXPECT_TRUE(v.wait_for([](const SessionStatus& s) { return s.phase == SessionPhase::Idle && !s.reconnect; }));
  // Even with the longest jitter the first nine delays add up to about 112.5 s: 18.75 s for the
  // first four and 18.75 s for each of the next five. With the initial connection that is ten, so
  // nine leaves some room.
  EXPECT_GE(v.accepted, 9);
}

// A server that takes every join and drops the connection at once: the rejoins follow one schedule
// (1, 2, 4, 8, 15 s, ...) and give up after two minutes instead of starting over at one second.
TEST(Reconnect, RejoinsThatDoNotHoldKeepTheScheduleAndGiveUp) {
  std::vector<Script> scripts(64, first());
  ReconnectVisit v(scripts);
  v.join();
  std::vector<std::uint32_t> attempts;
  std::vector<core::Duration> waits;
  auto began = v.clock.now();
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(v.wait_for([&](const SessionStatus& s) {
      // After an advance the status may still show the previous round. Asking for a different
      // attempt number keeps that stale state from being recorded twice.
      return s.phase == SessionPhase::Reconnecting && s.reconnect && s.reconnect->next_try &&
             (attempts.empty() || s.reconnect->attempt != attempts.back());
    })) << round;
    auto s = v.handle.status.get();
    attempts.push_back(s.reconnect->attempt);
    waits.push_back(*s.reconnect->next_try - v.clock.now());
    // Moves exactly to the planned moment, so one attempt falls due per round and the next delay
    // is measured from there.
    v.clock.advance(*s.reconnect->next_try - v.clock.now());
  }
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  // The fourth delay starts from 8 s. Had a short-lived rejoin reset the schedule, it would be at
  // most 1.25 s.
  EXPECT_GE(waits[3], 8s);
  EXPECT_TRUE(v.wait_line("conexão perdida de novo logo após voltar (websocket fechado pelo servidor (a conexão "
                          "terminou sem quadro de fechamento)): reconectando, tentativa 2"));
  auto line = "erro: websocket fechado pelo servidor (a conexão terminou sem quadro de fechamento)";
  ASSERT_TRUE(v.advance_until_line(line, 500ms, 180s));
  EXPECT_GE(v.clock.now() - began, 120s);
  // Starting over after each rejoin would give some 96 connections in two minutes at 1.25 s each;
  // the growing delays keep the count far below that.
  EXPECT_LT(v.accepted, 16);
  EXPECT_TRUE(v.wait_for([](const SessionStatus& s) { return s.phase == SessionPhase::Idle; }));
}

TEST(Reconnect, LeaveWhileWaitingEndsTheVisit) {
  ReconnectVisit v({first(), answer(joined())});
  v.join();
  ASSERT_TRUE(v.wait_reconnecting());
  v.command(command::Leave{});
  ASSERT_TRUE(v.wait_line("saiu da sala"));
  ASSERT_TRUE(v.wait_for([](const SessionStatus& s) { return s.phase == SessionPhase::Idle; }));
  // Well past the longest first delay of 1.25 s. The second script would let the session in, so a
  // count that stays at 1 shows that Leave cancelled the planned attempt.
  v.clock.advance(5s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(v.accepted, 1);
}

TEST(Reconnect, CommandsDuringAnAttemptDoNotHoldItBack) {
  std::atomic<bool> answer_now{false};
  ReconnectVisit v({first(), [&](ScriptConnection& c) {
             if (!c.read()) return;
             while (!answer_now) std::this_thread::sleep_for(1ms);
             c.send(joined());
             while (c.read()) {
             }
           }});
  v.join();
  ASSERT_TRUE(v.wait_reconnecting());
  v.clock.advance(1250ms);
  // A reconnect without next_try means the delay is over and the attempt is running, which is the
  // state the commands below must not disturb.
  ASSERT_TRUE(v.wait_for([](const SessionStatus& s) { return s.reconnect && !s.reconnect->next_try; }));
  // Twenty mixer updates while the join waits for its answer.
  for (int i = 0; i < 20; ++i) {
    v.command(command::SetMixer{});
    // Spreads the updates over about 100 real ms, so they reach the session one after another
    // during the join instead of in a single batch.
    std::this_thread::sleep_for(5ms);
  }
  answer_now = true;
  ASSERT_TRUE(v.wait_line("de volta à sala como Ana (4)"));
  // One connection for the visit and one for the rejoin: no command made the attempt start over.
  EXPECT_EQ(v.accepted, 2);
}

TEST(Reconnect, CommandsWhileReconnectingChangeWhatResumes) {
  struct Case {
    std::vector<SessionCommand> during;
    int transmissions;  // start_transmission calls in all
    std::string clip;   // what the clip writer was handed
  };
  TransmitRequest request;
  const std::string no_keyframe = "/tmp/clipes-retomados|minha-transmissao|Ainda não chegou um quadro-chave";
  const Case cases[] = {
      {{}, 2, no_keyframe},
      {{command::StopTransmission{}}, 1, "/tmp/clipes-retomados|minha-transmissao|Você não está transmitindo"},
      {{command::StopTransmission{}, command::StartTransmission{request}}, 2, no_keyframe},
  };
  for (const auto& c : cases) {
    ReconnectVisit v({first([](ScriptConnection& conn) {
               // Reads past other messages until the token request arrives, which lets the test
               // choose the moment of the drop with a command.
               while (auto m = conn.read())
                 if (m->find("\"type\":\"whip_token\"") != std::string::npos) break;
               conn.drop();
             }),
             answer(joined())});
    v.join();
    ASSERT_TRUE(v.wait_line("esta sala está sem servidor de mídia: só conexão direta"));
    v.command(command::StartTransmission{request});
    ASSERT_TRUE(v.wait_for([&](const SessionStatus&) { return v.journal->has("start_transmission"); }));
    // The fake side sends nothing: end the first connection by the server's own hand.
    v.command(command::RequestWhipToken{});
    ASSERT_TRUE(v.wait_reconnecting()) << c.during.size();
    // The clock has not moved since the loss was seen, so these commands arrive while the session
    // still waits for its first attempt.
    for (const auto& command : c.during) v.command(command);
    // Also sent while disconnected: the folder must show up in the recorded clip text after the
    // rejoin.
    v.command(command::SetClipSettings{"/tmp/clipes-retomados", 20});
    ASSERT_TRUE(v.advance_until_line("de volta à sala como Ana (4)", 250ms, 10s));
    // The resumed transmission starts after the rejoin line: the clip is asked for once it has.
    ASSERT_TRUE(v.wait_for([&](const SessionStatus&) {
      auto started = v.journal->snapshot();
      return std::count(started.begin(), started.end(), "start_transmission") == c.transmissions;
    })) << c.during.size();
    v.command(command::SaveClip{command::OwnTransmission{}});
    ASSERT_TRUE(v.wait_for([&](const SessionStatus&) {
      std::lock_guard lock(v.mutex);
      return !v.clips.empty();
    }));
    auto journal = v.journal->snapshot();
    // Counted again after the clip, so a surplus start that came late is noticed too.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "start_transmission"), c.transmissions) << c.during.size();
    std::lock_guard lock(v.mutex);
    EXPECT_EQ(v.clips[0], c.clip);
  }
}

TEST(Reconnect, WatchesOfPublishersWhoCameBackOrNot) {
  struct Case {
    std::string rejoin;
    std::string expect;  // a journal entry or a status line
  };
  const Case cases[] = {
      {joined(R"(,{"session":12,"name":"Bia","device_tag":"pc1","client":"app"})", "[12]"), "resume_watching 12 volume 50"},
      {joined("", "[]"), "Bia ainda não voltou: o bloco espera 150 s"},
      {joined(R"(,{"session":7,"name":"Bia","device_tag":"pc1","client":"app"})", "[7]"), "start_watching 7"},
  };
  for (const auto& c : cases) {
    Gate gate;
    ReconnectVisit v({first([&](ScriptConnection& conn) {
               gate.wait();
               conn.drop();
             }),
             answer(c.rejoin)});
    v.join();
    ASSERT_TRUE(v.wait_line("esta sala está sem servidor de mídia: só conexão direta"));
    v.command(command::Watch{7, false});
    v.command(command::SetVolume{7, 0.5f});
    // Seeing the volume means that both commands were handled before the drop. The exact
    // comparison works because 0.5 has an exact float representation.
    ASSERT_TRUE(v.wait_for([](const SessionStatus& s) { return !s.watching.empty() && s.watching[0].volume == 0.5f; }));
    {
      // Removes the start_watching 7 of the first visit, which would otherwise satisfy the last
      // case without any resume. It has to happen before the gate opens.
      std::lock_guard lock(v.journal->mutex);
      v.journal->entries.clear();
    }
    gate.open = true;
    ASSERT_TRUE(v.wait_reconnecting());
    ASSERT_TRUE(v.advance_until_line("de volta à sala como Ana (4)", 250ms, 10s));
    EXPECT_TRUE(v.wait_for([&](const SessionStatus& s) {
      return v.journal->has(c.expect) || std::find(s.log.begin(), s.log.end(), c.expect) != s.log.end();
    }, 2s)) << c.expect;
  }
}

}  // namespace
}  // namespace tavimo::session
