// The watch-leg table: starting, resuming and stopping legs against the recording host.
#include "app/decode/reception_side.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "core/log.hpp"
#include "tests/app/decode/fakes/reception_fixture.hpp"

namespace tavimo::decode {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using fakes::run_on;

// The table tests below declare their own io and host, which hide the fixture's, so that no row
// sees lines, messages or legs left by the row before it. The clock and the options still come
// from the fixture.
class ReceptionLegs : public fakes::ReceptionFixture {};

// Success and the presence of a leg are separate columns because neither follows from the other:
// watching one's own stream succeeds without a leg, while a failed watch send returns an error and
// still leaves the leg in place.
TEST_F(ReceptionLegs, StartScripts) {
  struct Case {
    const char* name;
    // Empty means that this side is not in a room. When the value equals the stream number, the
    // request is for one's own stream and nothing is sent.
    std::optional<session::SessionId> own;
    std::uint64_t stream;
    bool remote_control;
    bool announced_low_latency;
    bool watch_send_fails;
    bool expect_ok;
    bool expect_leg;
    Strings lines;
    Strings sent;
    bool low_latency;
  } cases[] = {
      {"own stream", session::SessionId{7}, 7, false, false, false, true, false,
       {"não dá para assistir a própria transmissão"}, {}, false},
      {"not in a room", std::nullopt, 7, false, false, false, false, false, {}, {}, false},
      {"plain", session::SessionId{1}, 7, false, false, false, true, true, {"pedindo para assistir Ana"}, {"watch"},
       false},
      {"remote control on a buffered stream", session::SessionId{1}, 7, true, false, false, true, true,
       {"pedindo para assistir Ana (com jitter buffer: a transmissão não anuncia baixa latência)"}, {"watch"}, false},
      {"remote control in low latency", session::SessionId{1}, 7, true, true, false, true, true,
       {"pedindo para assistir Ana (modo controle remoto)"}, {"watch"}, true},
      {"low latency announced but not asked", session::SessionId{1}, 7, false, true, false, true, true,
       {"pedindo para assistir Ana"}, {"watch"}, false},
      {"failed watch send keeps the leg", session::SessionId{1}, 7, false, false, true, false, true, {}, {"watch"},
       false},
      {"unknown member, largest id", session::SessionId{1}, std::numeric_limits<std::uint64_t>::max(), false, false,
       false, true, true, {"pedindo para assistir membro 18446744073709551615"}, {"watch"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    // Declared after io and before the reception made from it, so destruction runs the other way
    // round and the host outlives what uses it.
    fakes::FakeWatchHost host(io, clock);
    host.members[7] = "Ana";
    host.own = c.own;
    // Low latency needs two conditions, the stream announcing it and the caller asking for remote
    // control. The rows try each condition alone and both together; just the row with both expects
    // low_latency.
    if (c.announced_low_latency) host.low_latency_streams.insert(c.stream);
    if (c.watch_send_fails)
      host.failing_sends.emplace("watch", session::SessionError::with_text(session::SessionError::Kind::Timeout, "x"));
    auto reception = make_reception(host, options);
    auto r = fakes::run_on(io, reception->start_watching(c.stream, c.remote_control));
    EXPECT_EQ(r.has_value(), c.expect_ok);
    // The error text is read just where the table expects a failure caused by the missing room,
    // since reading the error of a successful result is not allowed. The other failing row is
    // checked by its flag alone.
    if (!c.own) {
      EXPECT_EQ(r.error().to_string(), "websocket fechado pelo servidor");
    }
    EXPECT_EQ(host.lines, c.lines);
    EXPECT_EQ(host.sent_tags(), c.sent);
    auto* core = reception->leg(c.stream);
    ASSERT_EQ(core != nullptr, c.expect_leg);
    // Rows that expect no leg end here, because the checks below dereference it and read the first
    // sent message.
    if (!core) continue;
    auto& leg = *find_watch_leg(*reception, c.stream);
    EXPECT_EQ(leg.low_latency(), c.low_latency);
    // The two delays change together: a low-latency leg has a 20 ms jitter setting and holds
    // packets for reordering for 8 ms, and a buffered leg uses 200 ms for both. The buffered row
    // that asked for remote control must land on the 200 ms side.
    EXPECT_EQ(leg.media.clock.jitter_ms, c.low_latency ? 20u : 200u);
    EXPECT_EQ(leg.media.reorder.hold(), c.low_latency ? core::Duration{8ms} : core::Duration{200ms});
    EXPECT_EQ(core->status.state.name(), "Connecting");
    EXPECT_EQ(core->status.volume, 1.0f);
    EXPECT_FALSE(core->status.muted);
    EXPECT_EQ(host.publications, 1);
    // Element 0 exists even in the row whose send fails, because the host records a message under
    // its tag before the failure is seen. That row therefore checks the contents of the request
    // too.
    const auto& watch = std::get<protocol::ClientMessage::Watch>(host.sent.at(0).kind);
    EXPECT_EQ(watch.stream.value, c.stream);
    EXPECT_FALSE(watch.max_height);
    EXPECT_FALSE(watch.watch_attempt);  // the room sends no reception updates
  }
}

TEST_F(ReceptionLegs, WatchingTwiceKeepsTheFirstLeg) {
  ASSERT_TRUE(watch(7));
  auto* first = reception().leg(7);
  // A value other than the starting 1.0 marks this leg. Comparing pointers alone could miss a leg
  // that was destroyed and rebuilt at the same address; the volume would then be back at its
  // default.
  first->volume = 0.25f;
  ASSERT_TRUE(watch(7));
  EXPECT_EQ(reception().leg(7), first);
  EXPECT_EQ(first->volume, 0.25f);
  EXPECT_EQ(host.lines, (Strings{"pedindo para assistir Ana", "já está assistindo Ana"}));
  EXPECT_EQ(host.sent_tags(), Strings{"watch"});
}

TEST_F(ReceptionLegs, AttemptsCountWhileTheRoomSendsReceptionUpdates) {
  // Must come before the watches: the attempt number goes out inside the watch message, and
  // without this flag the field stays empty.
  host.status().update([](session::SessionStatus& s) { s.reception_updates = true; });
  ASSERT_TRUE(watch(7));
  ASSERT_TRUE(watch(8));
  auto a = std::get<protocol::ClientMessage::Watch>(host.sent.at(0).kind).watch_attempt;
  auto b = std::get<protocol::ClientMessage::Watch>(host.sent.at(1).kind).watch_attempt;
  ASSERT_TRUE(a && b);
  // Compares the two numbers with each other and not with fixed values, as the count runs on
  // through the process and earlier tests may have moved it.
  EXPECT_EQ(*b, *a + 1);
  EXPECT_EQ(reception().leg(7)->attempt, a);
}

TEST_F(ReceptionLegs, TheFirstAttemptOfAProcessIsOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whatever ran before
  // In the threadsafe style the child process runs this test again from its start, so its count
  // has not been used. Expectations failing in the child would not reach the parent, so the result
  // travels as the exit code; an empty attempt also compares unequal to 1 and exits with 1.
  EXPECT_EXIT(
      {
        host.status().update([](session::SessionStatus& s) { s.reception_updates = true; });
        (void)watch(7);
        auto attempt = std::get<protocol::ClientMessage::Watch>(host.sent.at(0).kind).watch_attempt;
        std::exit(attempt == 1u ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Whatever happens to the unwatch message, the leg must be gone afterwards and the closing line
// must appear. The rows differ in whether a message is tried and whether a failure is reported
// before that line.
TEST_F(ReceptionLegs, StopScripts) {
  struct Case {
    const char* name;
    bool watched;
    bool send_unwatch;
    // With a closed websocket the message is skipped without a complaint, unlike a send that is
    // tried and fails, which adds a line.
    bool ws_open;
    bool unwatch_fails;
    Strings lines_after_start;
    Strings sent_after_start;
  } cases[] = {
      {"not watched", false, true, true, false, {}, {}},
      {"with unwatch", true, true, true, false, {"parou de assistir Ana"}, {"unwatch"}},
      {"without unwatch", true, false, true, false, {"parou de assistir Ana"}, {}},
      {"websocket closed", true, true, false, false, {"parou de assistir Ana"}, {}},
      {"unwatch fails", true, true, true, true,
       {"unwatch não enviado: websocket fechado pelo servidor", "parou de assistir Ana"}, {"unwatch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    fakes::FakeWatchHost host(io, clock);
    host.members[7] = "Ana";
    auto reception = make_reception(host, options);
    if (c.watched) {
      ASSERT_TRUE(fakes::run_on(io, reception->start_watching(7, false)));
    }
    // Sizes taken after the start let the checks below look at what the stop added, leaving out
    // the line and the watch message of the start.
    const auto lines = host.lines.size();
    const auto sent = host.sent.size();
    // Set after the start, so that the leg is built against a working connection and the row tests
    // the stop alone.
    host.ws_open = c.ws_open;
    if (c.unwatch_fails)
      host.failing_sends.emplace("unwatch", session::SessionError::with_text(session::SessionError::Kind::WsClosed, {}));
    fakes::run_on(io, reception->stop_watching(7, c.send_unwatch));
    EXPECT_EQ(Strings(host.lines.begin() + lines, host.lines.end()), c.lines_after_start);
    EXPECT_EQ(host.sent_tags().size() - sent, c.sent_after_start.size());
    // Calling back() on an empty list is undefined, so the tag is compared just for rows that
    // expect a message.
    if (!c.sent_after_start.empty()) {
      EXPECT_EQ(host.sent_tags().back(), c.sent_after_start.back());
    }
    EXPECT_EQ(reception->leg(7), nullptr);
  }
}

TEST_F(ReceptionLegs, StopAllSendsNoUnwatch) {
  ASSERT_TRUE(watch(7));
  ASSERT_TRUE(watch(8));
  // Drops the two watch messages, so an empty list at the end proves that stopping sent nothing.
  host.sent.clear();
  run_on(io, reception().stop_all_watching());
  EXPECT_TRUE(reception().streams().empty());
  EXPECT_TRUE(host.sent.empty());
  EXPECT_EQ(std::count(host.lines.begin(), host.lines.end(), "parou de assistir Ana"), 1);
}

// Builds the record from which a leg is resumed. Volume, mute and height differ from a new leg's
// values, so a lost choice shows up, and the publisher name is the label kept for when the host no
// longer knows the member. The previous stream id is left unset.
session::PendingWatch pending_of(std::uint64_t stream, core::Instant began) {
  session::PendingWatch p;
  p.stream = stream;
  p.status.stream = stream;
  p.status.publisher = "Ana";
  p.status.max_height = 720;
  p.began = began;
  p.volume = 0.4f;
  p.muted = true;
  return p;
}

TEST_F(ReceptionLegs, ResumeKeepsTheUsersChoicesAndElapsedTime) {
  const auto began = clock.now();
  clock.advance(90s);
  // Makes the second message of the resume fail. The failure is logged and the leg still stands,
  // with its height choice kept in the status.
  host.failing_sends.emplace("set_layer", session::SessionError::with_text(session::SessionError::Kind::Timeout, "x"));
  core::log::Capture logs;
  run_on(io, reception().resume_watching(pending_of(7, began)));
  auto* core = reception().leg(7);
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->volume, 0.4f);
  EXPECT_TRUE(core->muted);
  EXPECT_EQ(core->status.volume, 0.4f);
  EXPECT_TRUE(core->status.muted);
  EXPECT_EQ(core->status.max_height, 720u);
  // The order matters: the layer is chosen for a stream that has already been asked for.
  EXPECT_EQ(host.sent_tags(), (Strings{"watch", "set_layer"}));
  EXPECT_EQ(std::get<protocol::ClientMessage::SetLayer>(host.sent.at(1).kind).max_height, 720u);
  EXPECT_EQ(logs.find("set_layer na retomada").size(), 1u);
  EXPECT_EQ(host.lines.back(), "voltando a assistir Ana");
  EXPECT_EQ(host.resume_events, 1u);
  auto resumes = host.status().read([](const session::SessionStatus& s) { return s.watch_resumes; });
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0].seq, 1u);
  EXPECT_EQ(resumes[0].stream, 7u);
  // The clock has not moved since the resume, so the 90 seconds come wholly from the start time
  // kept in the pending record. A leg that counted from its own creation would show 0.
  run_on(io, reception().tick(clock.now()));
  EXPECT_EQ(reception().leg(7)->status.seconds_watched, 90u);
}

TEST_F(ReceptionLegs, ResumeNamesTheIdTheStreamHadBefore) {
  auto pending = pending_of(7, clock.now());
  pending.previous_stream = 3;  // the publisher came back under a new stream id
  run_on(io, reception().resume_watching(pending));
  ASSERT_NE(reception().leg(7), nullptr);
  // Resumes while the leg for stream 7 is already there. The event is still added, with the next
  // sequence number.
  run_on(io, reception().resume_watching(pending_of(7, clock.now())));
  auto resumes = host.status().read([](const session::SessionStatus& s) { return s.watch_resumes; });
  ASSERT_EQ(resumes.size(), 2u);
  // The fields are sequence, earlier id and current id, so {1, 3, 7} tells a reader who was
  // following stream 3 to move to 7.
  EXPECT_EQ(resumes[0], (session::WatchResume{1, 3, 7}));
  EXPECT_EQ(resumes[1], (session::WatchResume{2, 7, 7})) << "a resume under the same id names that id";
}

TEST_F(ReceptionLegs, ResumeThatCannotStartSaysSoAndBuildsNothing) {
  // Without an own id the start fails as it does outside a room, which makes this a resume with no
  // leg and no message. In the next test the own id stays, and the request goes out.
  host.own.reset();
  host.members.erase(7);  // the publisher has gone: the kept label names it
  run_on(io, reception().resume_watching(pending_of(7, clock.now())));
  EXPECT_EQ(reception().leg(7), nullptr);
  EXPECT_EQ(host.lines, Strings{"não foi possível voltar a assistir Ana: websocket fechado pelo servidor"});
  EXPECT_TRUE(host.sent.empty());
}

TEST_F(ReceptionLegs, ResumeOfAStreamThatHasGoneAsksForItUnderTheKeptLabel) {
  host.members.erase(7);  // still in the room, but the stream's publisher left meanwhile
  run_on(io, reception().resume_watching(pending_of(7, clock.now())));
  ASSERT_NE(reception().leg(7), nullptr) << "the server answers for a stream it no longer has";
  EXPECT_EQ(host.sent_tags(), (Strings{"watch", "set_layer"}));
  // The two labels have different sources: the request line looks the member up in the host and
  // falls back to the number, while the resume line uses the name kept in the pending record. The
  // stop line below looks it up again and so shows the number.
  EXPECT_EQ(host.lines, (Strings{"pedindo para assistir membro 7", "voltando a assistir Ana"}));
  run_on(io, reception().stop_watching(7, true));
  EXPECT_EQ(reception().leg(7), nullptr);
  EXPECT_EQ(host.lines.back(), "parou de assistir membro 7");
}

}  // namespace
}  // namespace tavimo::decode
