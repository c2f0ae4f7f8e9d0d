/*
 * Exercises the loop that turns peer state into sends, events and timeouts, using a scripted stack
 * and relay in place of real ones. Drive repeats next_drive_step, collects each send and stops at
 * the first output or error. A closed stack is reported before anything else; otherwise TURN
 * requests go first, then queued datagrams, and the stack is polled only once those are gone. The
 * tests then look at what was sent and at the fields left in PeerState. The last test covers the
 * separate rule for setting a timer again.
 */
#include "client/peer/output_drive.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/clock.hpp"
#include "tests/client/peer/peer_support.hpp"

namespace tavimo::client {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using test::addr;
using test::bytes;

// Deadlines in the tests are offsets from this fixed instant, so expected times can be compared
// exactly.
const Instant kNow = Instant{} + 10s;
const rtc::SocketAddress kLocal = addr("192.168.1.2:4000");
const rtc::SocketAddress kRemote = addr("203.0.113.9:6000");
const rtc::SocketAddress kServer = addr("198.51.100.1:3478");
// Shares its IP with kServer but not its port: this one marks a datagram's source as relayed,
// while wrapped bytes travel to kServer.
const rtc::SocketAddress kRelayed = addr("198.51.100.1:50000");

// A stack that answers polls from a script, then times out an hour later.
struct ScriptedStack {
  bool alive = true;
  std::deque<std::expected<rtc::Output, rtc::RtcError>> script;
  // Lets a test prove that the stack was not asked while something else was pending.
  int polls = 0;
  bool is_alive() const { return alive; }
  std::expected<rtc::Output, rtc::RtcError> poll_output() {
    ++polls;
    // Besides ending a script, this ends Drive::run, which would otherwise keep looping for as
    // long as sends came back.
    if (script.empty()) return rtc::Output{rtc::Timeout{kNow + 1h}};
    auto out = std::move(script.front());
    script.pop_front();
    return out;
  }
};

// A relay whose channels are bound for the peers in `bound`; binding for every other peer.
struct ScriptedRelay final : PeerRelay {
  std::optional<rtc::SocketAddress> relayed_addr = kRelayed;
  std::map<rtc::SocketAddress, bool> bound;
  // When unset, the relay asks for no wake-up and the stack's timeout stands alone.
  std::optional<Instant> deadline;
  rtc::SocketAddress server() const override { return kServer; }
  std::optional<rtc::SocketAddress> relayed() const override { return relayed_addr; }
  RelayInput handle_datagram(std::span<const std::uint8_t>, Instant) override { return {}; }
  // An empty result means the channel is not ready yet, and the datagram is then dropped. The
  // "CD:" prefix makes wrapped bytes easy to tell from direct ones.
  Bytes wrap(const rtc::SocketAddress& peer, std::span<const std::uint8_t> payload, Instant) override {
    if (!bound[peer]) return {};
    Bytes out = bytes("CD:");
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
  // Yields nothing, so the TURN requests seen in a test are the ones it queued itself.
  std::vector<Bytes> tick(Instant) override { return {}; }
  std::optional<Instant> next_deadline() const override { return deadline; }
  std::optional<Bytes> release_request() override { return std::nullopt; }
};

rtc::Output transmit(rtc::SocketAddress from, rtc::SocketAddress to, std::string_view b) {
  return rtc::Transmit{from, to, bytes(b)};
}

// Runs steps until an output or an error, recording every send.
struct Drive {
  PeerState state;
  ScriptedStack stack;
  // Keeps growing over repeated runs, so later counts include earlier sends.
  std::vector<SendStep> sent;

  // Uses the same instant and backlog for every step, so no time passes between the sends of one
  // run.
  DriveStep run(Instant now = kNow, SendBacklog backlog = {}) {
    for (;;) {
      auto step = next_drive_step(state, stack, now, backlog);
      if (auto* s = std::get_if<SendStep>(&step)) {
        sent.push_back(std::move(*s));
        continue;
      }
      return step;
    }
  }
  // Shows the actual destination, which for a wrapped datagram is the relay server and not the
  // peer.
  std::vector<std::string> sent_texts() const {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.destination.to_string() + " " + std::string(s.bytes.begin(), s.bytes.end()));
    return out;
  }
};

// The reference points into the step, so the step must outlive it. On a wrong alternative the
// expectation is recorded and std::get then throws, which ends the test.
const PeerOutput& output_of(const DriveStep& step) {
  EXPECT_TRUE(std::holds_alternative<PeerOutput>(step));
  return std::get<PeerOutput>(step);
}

TEST(OutputDrive, TurnRequestsThenQueuedDatagramsThenTheStack) {
  Drive d;
  d.state.turn = std::make_unique<ScriptedRelay>();
  d.state.turn_requests = {bytes("\x01" "R1"), bytes("\x01" "R2")};
  // The literal is split because D is a hex digit and would otherwise be read as part of the \x
  // escape.
  d.state.outgoing.push_back({kLocal, kRemote, bytes("\x80" "D1")});
  d.stack.script.push_back(transmit(kLocal, kRemote, "\x80" "D2"));
  d.stack.script.push_back(rtc::Output{rtc::Event{rtc::events::Connected{}}});

  auto step = d.run();
  const auto& out = output_of(step);
  ASSERT_EQ(out.kind, PeerOutput::Kind::Event);
  EXPECT_TRUE(std::holds_alternative<rtc::events::Connected>(*out.event));
  EXPECT_TRUE(d.state.connected);
  EXPECT_EQ(d.sent_texts(), (std::vector<std::string>{"198.51.100.1:3478 \x01R1", "198.51.100.1:3478 \x01R2",
                                                      "203.0.113.9:6000 \x80" "D1", "203.0.113.9:6000 \x80" "D2"}));
  // One poll gave D2 and one gave the event; the three queued sends before them did not touch the
  // stack.
  EXPECT_EQ(d.stack.polls, 2);
  EXPECT_FALSE(d.state.via_own_relay);
}

// With no relay client there is no server to send the requests to. They are cleared rather than
// kept, and the direct datagram behind them still leaves.
TEST(OutputDrive, TurnRequestsWithoutAClientAreDropped) {
  Drive d;
  d.state.turn_requests = {bytes("\x01" "R1")};
  d.state.outgoing.push_back({kLocal, kRemote, bytes("\x80" "D1")});
  auto out = d.run();
  EXPECT_EQ(output_of(out).kind, PeerOutput::Kind::Timeout);
  EXPECT_EQ(d.sent_texts(), std::vector<std::string>{"203.0.113.9:6000 \x80" "D1"});
  EXPECT_TRUE(d.state.turn_requests.empty());
}

// Both queues are filled so that sending first would show up. The second pass checks that Closed
// is repeated, not reported once.
TEST(OutputDrive, ClosedBeforeAnythingIsSentAndOnEveryPoll) {
  Drive d;
  d.stack.alive = false;
  d.state.turn = std::make_unique<ScriptedRelay>();
  d.state.turn_requests = {bytes("\x01" "R1")};
  d.state.outgoing.push_back({kLocal, kRemote, bytes("\x80" "D1")});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(output_of(d.run()).kind, PeerOutput::Kind::Closed);
  EXPECT_TRUE(d.sent.empty());
  EXPECT_EQ(d.stack.polls, 0);
}

// The stack's error comes back as a PeerError, whose text gains the "rtc: " prefix.
TEST(OutputDrive, StackErrorEndsThePoll) {
  Drive d;
  d.stack.script.push_back(std::unexpected(rtc::RtcError{"dtls: handshake failed"}));
  auto step = d.run();
  ASSERT_TRUE(std::holds_alternative<PeerError>(step));
  EXPECT_EQ(std::get<PeerError>(step).to_string(), "rtc: dtls: handshake failed");
}

TEST(OutputDrive, PacerHoldsTheFirstDatagramUntilItsReleaseTime) {
  Drive d;
  d.state.pacer = Pacer::from_config({8'000'000, 1000}, kNow);  // 1 MB/s, 1000-byte bucket
  d.state.outgoing.push_back({kLocal, kRemote, Bytes(800, 0x80)});
  d.state.outgoing.push_back({kLocal, kRemote, Bytes(800, 0x81)});
  auto held = d.run();
  ASSERT_EQ(output_of(held).kind, PeerOutput::Kind::Timeout);
  // 8,000,000 bits per second is one byte per microsecond. The first 800 bytes leave 200 in the
  // bucket, so the second datagram lacks 600 bytes and waits 600 us.
  EXPECT_EQ(output_of(held).at, kNow + 600us);
  ASSERT_EQ(d.sent.size(), 1u);
  ASSERT_EQ(d.state.outgoing.size(), 1u);
  // The held datagram stays at the front of the queue, which preserves the sending order.
  EXPECT_EQ(d.state.outgoing.front().bytes[0], 0x81);
  EXPECT_EQ(d.stack.polls, 0);  // the stack is not asked while a datagram waits

  auto released = d.run(kNow + 600us);
  EXPECT_EQ(output_of(released).kind, PeerOutput::Kind::Timeout);
  EXPECT_EQ(d.sent.size(), 2u);

  // Without a pacer everything leaves at once.
  d.state.pacer.reset();
  for (int i = 0; i < 5; ++i) d.state.outgoing.push_back({kLocal, kRemote, Bytes(1200, 0x80)});
  d.run(kNow + 600us);
  // Two sends from the paced part plus the five just queued.
  EXPECT_EQ(d.sent.size(), 7u);
}

// The source address decides the path: a relayed source is wrapped and sent to the server, any
// other goes straight to the peer even if a channel is bound. The flag follows the source of
// non-STUN datagrams, and it is set even when the unbound channel makes the datagram drop.
TEST(OutputDrive, RelayedSourceIsWrappedDroppedWhileBindingAndCountsAsOwnRelay) {
  struct Row {
    std::string name;
    rtc::SocketAddress source;
    bool bound;
    char first_byte;
    std::vector<std::string> sent;
    bool via_own_relay;  // after the datagram
  };
  const std::vector<Row> rows = {
      {"bound_channel", kRelayed, true, '\x80', {"198.51.100.1:3478 CD:\x80x"}, true},
      {"channel_binding", kRelayed, false, '\x80', {}, true},
      {"direct", kLocal, true, '\x80', {"203.0.113.9:6000 \x80x"}, false},
      {"stun_keeps_flag_when_wrapped", kRelayed, true, '\x01', {"198.51.100.1:3478 CD:\x01x"}, false},
      {"stun_keeps_flag_when_direct", kLocal, true, '\0', {std::string("203.0.113.9:6000 ") + '\0' + "x"}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Drive d;
    auto relay = std::make_unique<ScriptedRelay>();
    relay->bound[kRemote] = r.bound;
    d.state.turn = std::move(relay);
    // STUN messages begin with a byte from 0 to 3. Both bounds are needed because char may be
    // signed, which makes '\x80' negative and thus less than 4.
    bool stun = r.first_byte < 4 && r.first_byte >= 0;
    // A STUN datagram must leave the flag as it was: start from the opposite of the direct answer.
    d.state.via_own_relay = stun ? r.via_own_relay : !r.via_own_relay;
    // Built by length so that the row starting with a zero byte keeps it; a C string would end
    // there.
    auto payload = std::string(1, r.first_byte) + "x";
    d.state.outgoing.push_back({r.source, kRemote, bytes(payload)});
    d.run();
    EXPECT_EQ(d.sent_texts(), r.sent);
    EXPECT_EQ(d.state.via_own_relay, r.via_own_relay);
  }
}

// The stack asks for 100 ms in every row. A relay deadline of 50 ms replaces it, one of 150 ms
// does not, and a relay without a deadline behaves like no relay.
TEST(OutputDrive, TimeoutIsTheEarlierOfStackAndTurnDeadlines) {
  struct Row {
    std::string name;
    bool relay;
    std::optional<Duration> turn;
    Duration want;
  };
  const std::vector<Row> rows = {
      {"no_turn_client", false, std::nullopt, 100ms},
      {"turn_without_deadline", true, std::nullopt, 100ms},
      {"turn_earlier", true, 50ms, 50ms},
      {"turn_later", true, 150ms, 100ms},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Drive d;
    if (r.relay) {
      auto relay = std::make_unique<ScriptedRelay>();
      if (r.turn) relay->deadline = kNow + *r.turn;
      d.state.turn = std::move(relay);
    }
    d.stack.script.push_back(rtc::Output{rtc::Timeout{kNow + 100ms}});
    auto out = d.run();
    ASSERT_EQ(output_of(out).kind, PeerOutput::Kind::Timeout);
    EXPECT_EQ(output_of(out).at, kNow + r.want);
  }
}

rtc::events::MediaAdded added(const char* mid, rtc::MediaKind kind) {
  rtc::events::MediaAdded e;
  e.mid = mid;
  e.kind = kind;
  return e;
}

// The first mid of each kind is kept, so "2" and "3" do not replace "0" and "1". Channel 3 opens
// and then closes, which leaves slot 1 with no open id. The Checking state does not count as
// connected.
TEST(OutputDrive, EventBookkeeping) {
  Drive d;
  d.state.channels.assign(1, 3);
  namespace ev = rtc::events;
  std::vector<rtc::Event> events = {
      added("0", rtc::MediaKind::Video),           added("1", rtc::MediaKind::Audio),
      added("2", rtc::MediaKind::Video),           added("3", rtc::MediaKind::Audio),
      ev::ChannelOpen{1, "control"},               ev::ChannelOpen{3, "control-lossy"},
      ev::ChannelClose{3},                          ev::PeerStats{kNow, 1234, 5678, std::nullopt},
      ev::IceConnectionStateChange{rtc::IceState::Checking},
  };
  // The script receives copies, so the originals remain for the comparison below.
  for (auto& e : events) d.stack.script.push_back(rtc::Output{e});
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto step = d.run();
    ASSERT_EQ(output_of(step).kind, PeerOutput::Kind::Event);
    // Compares which kind of event came out, not its fields.
    EXPECT_EQ(output_of(step).event->index(), events[i].index());  // passed on unchanged
  }
  EXPECT_EQ(d.state.video_mid, std::optional<rtc::Mid>("0"));
  EXPECT_EQ(d.state.audio_mid, std::optional<rtc::Mid>("1"));
  EXPECT_EQ(d.state.channels.open_id(0), std::optional<std::uint16_t>(1));
  EXPECT_EQ(d.state.channels.open_id(1), std::nullopt);
  EXPECT_EQ(d.state.stats_bytes_sent, 1234u);
  EXPECT_EQ(d.state.stats_bytes_received, 5678u);
  EXPECT_FALSE(d.state.connected);
}

// A timer already set to fire sooner is left alone when the deadline moves later. Setting it again
// is needed when none is armed, when the new deadline is earlier, or once the clock has reached
// the armed instant, equality included.
TEST(DeadlineRearm, OnlyAnEarlierDeadlineOrAPassedOneSetsTheTimerAgain) {
  core::ManualClock clock;
  clock.advance_to(kNow);
  const Instant armed = kNow + 20ms;
  struct Case {
    const char* name;
    std::optional<Instant> armed;
    Instant deadline;
    Duration elapsed;  // on the clock before the wait (the cases go forward in time)
    bool rearm;
  };
  const Case cases[] = {
      {"nothing armed", std::nullopt, kNow + 20ms, 0ms, true},
      {"the same deadline", armed, armed, 0ms, false},
      {"a later deadline keeps the armed one", armed, kNow + 500ms, 0ms, false},
      {"an earlier deadline", armed, kNow + 5ms, 0ms, true},
      {"the armed instant has come", armed, kNow + 500ms, 20ms, true},
      {"the armed instant has passed", armed, kNow + 500ms, 30ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Measured from kNow and not from the previous case, so 20 ms followed by 30 ms moves the
    // clock by 10 ms.
    clock.advance_to(kNow + c.elapsed);
    EXPECT_EQ(rearm_needed(c.armed, c.deadline, clock.now()), c.rearm);
  }
}

}  // namespace
}  // namespace tavimo::client
