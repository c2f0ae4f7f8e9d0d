/*
 * Checks which packets a reorder buffer hands back, in what order and at what moment, for a
 * low-latency and a jitter-buffer mode. The table cases are scripts of pushes and releases run
 * against one buffer each, so a step depends on the steps before it. The single tests after them
 * look at the expected number, the held count, the hold and the deadline directly. Time is an
 * argument of each push and release, so nothing sleeps and the millisecond limits can be tested
 * exactly.
 */
#include "app/decode/common/reorder_buffer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/decode/common/rtp_packet.hpp"

namespace tavimo::decode {
namespace {

using std::chrono::milliseconds;

constexpr std::uint32_t kA = 0x1111'1111;
constexpr std::uint32_t kB = 0x2222'2222;

// One RTP packet whose payload names the copy, so a duplicate can be told from the first.
RtpBytes packet(std::uint16_t seq, std::uint32_t ssrc = kA, std::uint8_t copy = 0) {
  // The copy number lands at byte 12, right after the fixed header, where the duplicate test reads
  // it back.
  const std::uint8_t payload[] = {copy, 0xAB};
  return build_rtp_packet(96, false, seq, 1000, ssrc, payload);
}

// A packet too short for a sequence number is shown as its negated size, so a 3-byte packet
// becomes -3 instead of dereferencing an empty optional.
std::vector<int> sequences(const std::vector<RtpBytes>& packets) {
  std::vector<int> out;
  for (const auto& p : packets) out.push_back(p.size() >= 4 ? *rtp_sequence_number(p) : -static_cast<int>(p.size()));
  return out;
}

enum class Op { Push, Release };

// at_ms counts from the start of the case, not from the previous step, and out lists what this
// step alone must hand back. A Release step ignores seq and ssrc.
struct Step {
  int at_ms;
  Op op;
  std::uint16_t seq = 0;
  std::vector<int> out;
  std::uint32_t ssrc = kA;
};

struct Case {
  std::string name;
  bool low_latency;
  std::vector<Step> steps;
};

Step push(int at, std::uint16_t seq, std::vector<int> out, std::uint32_t ssrc = kA) {
  return Step{at, Op::Push, seq, std::move(out), ssrc};
}
Step release(int at, std::vector<int> out) { return Step{at, Op::Release, 0, std::move(out)}; }

std::vector<Case> cases() {
  std::vector<Case> all;
  for (bool ll : {true, false}) {
    const std::string mode = ll ? "LowLatency" : "JitterBuffer";
    // The longest a gap may block with no round trip set. Timed steps are written relative to it,
    // so one script serves both modes.
    const int hold = ll ? 8 : 200;
    all.push_back({"WrapIsInOrder" + mode, ll, {push(0, 65535, {65535}), push(0, 0, {0}), push(0, 1, {1})}});
    all.push_back({"DuplicateOfReleasedIsLate" + mode, ll, {push(0, 7, {7}), push(1, 7, {}), push(2, 8, {8})}});
    // After 10 the buffer expects 11. 4108 is 4097 ahead of that, one past the limit, so 12 and 13
    // are flushed before it without waiting for 11.
    all.push_back({"ForwardJumpFlushesInOrder" + mode,
                   ll,
                   {push(0, 10, {10}), push(0, 13, {}), push(0, 12, {}), push(1, 10 + 1 + 4097, {12, 13, 4108}),
                    push(1, 4109, {4109})}});
    // 4107 is exactly 4096 ahead of the expected 11. That is still an ordinary gap, so it waits
    // for the full hold.
    all.push_back({"StepOf4096IsNoJump" + mode,
                   ll,
                   {push(0, 10, {10}), push(0, 11 + 4096, {}), release(hold - 1, {}), release(hold, {4107})}});
    // 5002 is 4999 behind the expected 10001, too far to be a late packet, so numbering restarts
    // there after the held 10002 is flushed. The restarted numbering has normal gaps again: 5005
    // waits for 5004.
    all.push_back({"BackwardJumpPlaysOnAtOnce" + mode,
                   ll,
                   {push(0, 10000, {10000}), push(0, 10002, {}), push(1, 5002, {10002, 5002}), push(1, 5003, {5003}),
                    push(2, 5005, {}), release(2 + hold, {5005})}});
    // 5905 is exactly 4096 behind the expected 10001, the furthest distance that still counts as
    // late.
    all.push_back({"LateBy4096IsDiscarded" + mode, ll, {push(0, 10000, {10000}), push(0, 10001 - 4096, {})}});
    // The new SSRC flushes 102 and 103 before its own 7. The missing 101 of the left stream then
    // comes too late and must not switch the buffer back.
    all.push_back({"SsrcChangeFlushesInOrder" + mode,
                   ll,
                   {push(0, 100, {100}), push(0, 103, {}), push(0, 102, {}), push(1, 7, {102, 103, 7}, kB),
                    push(2, 101, {}, kA), push(2, 8, {8}, kB), push(3, 10, {}, kB)}});
    // The left stream stopped at 100, so its 99 is a straggler, while its 101 is new and counts as
    // a real switch back.
    all.push_back({"SwitchBackToLeftSsrcPlays" + mode,
                   ll,
                   {push(0, 100, {100}), push(1, 7, {7}, kB), push(2, 99, {}, kA), push(2, 101, {101}, kA),
                    push(3, 102, {102}, kA), push(3, 8, {8}, kB)}});
    // 40100 minus 101 is 39999, or -25537 as a signed 16-bit difference. It looks older, but lies
    // far beyond 4096, so it plays instead of being dropped as a straggler.
    all.push_back({"SwitchBackFarFromLeftNumberPlays" + mode,
                   ll,
                   {push(0, 100, {100}), push(1, 7, {7}, kB), push(2, 100 + 40000, {40100}, kA),
                    push(3, 40101, {40101}, kA)}});
    // 3 is the packet next in line, but 5 has waited since 0, so its age ends the hold for both.
    all.push_back({"OldestArrivalDecidesTheSkip" + mode,
                   ll,
                   {push(0, 1, {1}), push(0, 5, {}), push(hold / 2, 3, {}), release(hold - 1, {}), release(hold, {3, 5}),
                    push(hold, 6, {6})}});
  }
  // The release at 8 ms gives up on 2. When 2 arrives at 9 ms it is dropped, and 4 still follows 3
  // directly.
  all.push_back({"LateAfterSkipIsDroppedInLowLatency",
                 true,
                 {push(0, 1, {1}), push(0, 3, {}), release(7, {}), release(8, {3}), push(9, 2, {}), push(9, 4, {4})}});
  // Here the skipped 2 may still leave, out of order, but only once: its second copy is dropped.
  all.push_back({"LateAfterSkipPassesOnceOutsideLowLatency",
                 false,
                 {push(0, 1, {1}), push(0, 3, {}), release(199, {}), release(200, {3}), push(201, 2, {2}),
                  push(202, 2, {}), push(203, 4, {4})}});
  // Skipping to 5 leaves 2, 3 and 4 outstanding. Each passes alone in whatever order it comes, and
  // the expected number stays 6 meanwhile.
  all.push_back({"SkippedRangeLeavesOneByOne",
                 false,
                 {push(0, 1, {1}), push(0, 5, {}), release(200, {5}), push(201, 3, {3}), push(201, 2, {2}),
                  push(201, 4, {4}), push(201, 3, {}), push(201, 6, {6})}});
  all.push_back({"SkipLeavesNoGapWaitWhenNextIsHeld",
                 true,
                 {push(0, 1, {1}), push(0, 3, {}), push(0, 4, {}), release(8, {3, 4}), push(8, 5, {5})}});
  // 5003 is 4999 ahead of the expected 4. Next, 2 is 5002 behind 5004, and 5004 is 5001 ahead of
  // 3, so each of them is beyond the limit and leaves at once.
  all.push_back({"JumpForgetsSkipped",
                 false,
                 {push(0, 1, {1}), push(0, 3, {}), release(200, {3}), push(200, 3 + 5000, {5003}), push(201, 2, {2}),
                  push(201, 5004, {5004})}});
  return all;
}

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReorderTable : public ::testing::TestWithParam<Case> {};

TEST_P(ReorderTable, ReleasesAsExpected) {
  const Case& c = GetParam();
  ReorderBuffer buffer(c.low_latency);
  const core::Instant start{std::chrono::seconds{10}};
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    const core::Instant now = start + milliseconds{s.at_ms};
    std::vector<RtpBytes> out;
    if (s.op == Op::Push) {
      out = buffer.push(packet(s.seq, s.ssrc), now);
    } else {
      buffer.release(now, out);
    }
    EXPECT_EQ(sequences(out), s.out) << "step " << i;
    // A deadline must exist exactly while something is held. Without one a caller would never wake
    // for the held packet, and a leftover one would wake it for nothing.
    EXPECT_EQ(buffer.next_deadline().has_value(), buffer.held_count() > 0) << "step " << i;
  }
}

// GoogleTest needs these names to be unique and free of spaces and punctuation, which is why the
// shared cases carry a mode suffix.
INSTANTIATE_TEST_SUITE_P(Cases, ReorderTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The counter starts at a large base plus the sequence number, so numbers older than the first
// packet do not fall below zero.
TEST(ReorderBuffer, FirstPacketNumbersFromTwoToThe32) {
  ReorderBuffer buffer(true);
  EXPECT_FALSE(buffer.expected());
  buffer.push(packet(5), core::Instant{});
  EXPECT_EQ(buffer.expected(), ReorderBuffer::kFirstBase + 6);
  // 5 behind the first packet is still representable (and late).
  EXPECT_TRUE(buffer.push(packet(0), core::Instant{}).empty());
  EXPECT_EQ(buffer.expected(), ReorderBuffer::kFirstBase + 6);
}

// The second copy comes 5 ms later and must not restart the hold: the deadline stays at 8 ms, not
// 13.
TEST(ReorderBuffer, DuplicateOfHeldKeepsFirstCopyAndArrival) {
  ReorderBuffer buffer(true);
  const core::Instant t0{std::chrono::seconds{1}};
  buffer.push(packet(1), t0);
  EXPECT_TRUE(buffer.push(packet(3, kA, 1), t0).empty());
  EXPECT_TRUE(buffer.push(packet(3, kA, 2), t0 + milliseconds{5}).empty());
  EXPECT_EQ(buffer.held_count(), 1u);
  EXPECT_EQ(buffer.next_deadline(), t0 + milliseconds{8});
  std::vector<RtpBytes> out;
  buffer.release(t0 + milliseconds{8}, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][12], 1) << "the first copy is kept";
}

// On a longer path a low-latency gap waits for the retransmission the stack asks for at once, instead
// of being skipped after 8 ms (which costs a keyframe round); with the jitter buffer the hold stays.
TEST(ReorderBuffer, LowLatencyWaitsARoundTripForARetransmission) {
  // Pairs of round trip and resulting hold. Short trips keep the 8 ms minimum, 200 ms is cut to
  // 100, and in between the hold is longer than the trip itself.
  const std::pair<int, int> holds[] = {{0, 8}, {2, 8}, {20, 30}, {60, 80}, {200, 100}};
  for (auto [rtt, hold] : holds) {
    ReorderBuffer buffer(true);
    buffer.set_round_trip(milliseconds{rtt});
    EXPECT_EQ(buffer.hold(), milliseconds{hold}) << rtt;
  }
  ReorderBuffer jitter(false);
  jitter.set_round_trip(milliseconds{60});
  EXPECT_EQ(jitter.hold(), ReorderBuffer::kJitterBufferHold);

  ReorderBuffer buffer(true);
  buffer.set_round_trip(milliseconds{60});
  const core::Instant t0{std::chrono::seconds{1}};
  EXPECT_EQ(sequences(buffer.push(packet(1), t0)), std::vector<int>{1});
  EXPECT_TRUE(buffer.push(packet(3), t0).empty());
  EXPECT_TRUE(buffer.release(t0 + milliseconds{8}).empty()) << "the repair of 2 is still on its way";
  // 65 ms is inside the 80 ms hold, so the repair frees 3 as well. Then 5 arrives at 70 ms and is
  // due at 150.
  EXPECT_EQ(sequences(buffer.push(packet(2), t0 + milliseconds{65})), (std::vector<int>{2, 3}));
  EXPECT_TRUE(buffer.push(packet(5), t0 + milliseconds{70}).empty());
  EXPECT_EQ(sequences(buffer.release(t0 + milliseconds{150})), std::vector<int>{5}) << "no repair came: skipped";
}

TEST(ReorderBuffer, ShortPacketBypassesEverything) {
  ReorderBuffer buffer(false);
  const core::Instant t0{};
  buffer.push(packet(1), t0);
  buffer.push(packet(3), t0);
  // At 500 ms packet 3 is long overdue, yet a packet without a full sequence number passes through
  // without triggering its release.
  auto out = buffer.push(RtpBytes{0x80, 0x60, 0x00}, t0 + milliseconds{500});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (RtpBytes{0x80, 0x60, 0x00}));
  EXPECT_EQ(buffer.held_count(), 1u) << "no release happened";
  EXPECT_EQ(buffer.expected(), ReorderBuffer::kFirstBase + 2);
  // A 4-byte packet has a sequence number and is ordered.
  EXPECT_TRUE(buffer.push(RtpBytes{0x80, 0x60, 0x00, 0x05}, t0).empty());
  EXPECT_EQ(buffer.held_count(), 2u);
}

TEST(ReorderBuffer, MoreThanMaxHeldSkipsAtOnce) {
  for (bool ll : {true, false}) {
    ReorderBuffer buffer(ll);
    const core::Instant t0{};
    buffer.push(packet(0), t0);
    for (std::uint16_t s = 2; s < 2 + ReorderBuffer::kMaxHeld; ++s) ASSERT_TRUE(buffer.push(packet(s), t0).empty());
    EXPECT_EQ(buffer.held_count(), ReorderBuffer::kMaxHeld);
    // One packet more than the limit gives up on 1 at the same instant, so the whole run leaves
    // without any time passing.
    auto out = buffer.push(packet(2 + ReorderBuffer::kMaxHeld), t0);
    ASSERT_EQ(out.size(), ReorderBuffer::kMaxHeld + 1) << "low latency " << ll;
    EXPECT_EQ(*rtp_sequence_number(out.front()), 2);
    EXPECT_EQ(*rtp_sequence_number(out.back()), 2 + ReorderBuffer::kMaxHeld);
    EXPECT_EQ(buffer.held_count(), 0u);
    if (!ll) {
      EXPECT_EQ(buffer.push(packet(1), t0).size(), 1u) << "the skipped packet can still come";
    }
  }
}

TEST(ReorderBuffer, DeadlineIsOldestArrivalEvenIfNotBlocking) {
  ReorderBuffer buffer(false);
  const core::Instant t0{std::chrono::seconds{3}};
  EXPECT_FALSE(buffer.next_deadline());
  buffer.push(packet(0), t0);
  EXPECT_FALSE(buffer.next_deadline());
  buffer.push(packet(5), t0);
  buffer.push(packet(3), t0 + milliseconds{50});
  // Counted from 5, which arrived first, although 3 is the one that would leave first. Counting
  // from 3 would give 250 ms.
  EXPECT_EQ(buffer.next_deadline(), t0 + milliseconds{200});
  std::vector<RtpBytes> out;
  buffer.release(t0 + milliseconds{200}, out);
  EXPECT_EQ(sequences(out), (std::vector<int>{3, 5}));
  EXPECT_FALSE(buffer.next_deadline());
}

TEST(ReorderBuffer, DeadlineFollowsArrivalsOutOfClockOrder) {
  ReorderBuffer buffer(true);
  const core::Instant t0{std::chrono::seconds{3}};
  buffer.push(packet(0), t0);
  buffer.push(packet(5), t0 + milliseconds{5});
  buffer.push(packet(3), t0 + milliseconds{2});
  buffer.push(packet(7), t0 + milliseconds{1});
  // The earliest arrival is that of 7, at 1 ms, though it was pushed last and has the highest
  // number. Its release takes 3 and 5 along, since they must precede it.
  EXPECT_EQ(buffer.next_deadline(), t0 + milliseconds{9});
  std::vector<RtpBytes> out;
  buffer.release(t0 + milliseconds{9}, out);
  EXPECT_EQ(sequences(out), (std::vector<int>{3, 5, 7}));
}

TEST(ReorderBuffer, ArrivalInThePastStillWaits) {
  // A clock read before the packet arrived counts as no wait at all.
  ReorderBuffer buffer(true);
  const core::Instant t0{std::chrono::seconds{3}};
  buffer.push(packet(0), t0);
  buffer.push(packet(2), t0);
  std::vector<RtpBytes> out;
  buffer.release(t0 - std::chrono::seconds{1}, out);
  EXPECT_TRUE(out.empty());
}

struct Leg {
  ReorderBuffer reorder{true};
};

// The first leg holds nothing and adds no deadline. The others are due at 10 and 9 ms, so 9 wins
// until the loop's own deadline is earlier.
TEST(ReorderBuffer, NextReorderDeadlineTakesTheEarliest) {
  std::vector<Leg> legs(3);
  const core::Instant t0{std::chrono::seconds{3}};
  const core::Instant loop_deadline = t0 + std::chrono::seconds{1};
  EXPECT_EQ(next_reorder_deadline(legs, loop_deadline, &Leg::reorder), loop_deadline);
  legs[1].reorder.push(packet(0), t0);
  legs[1].reorder.push(packet(2), t0 + milliseconds{2});
  legs[2].reorder.push(packet(0), t0);
  legs[2].reorder.push(packet(2), t0 + milliseconds{1});
  EXPECT_EQ(next_reorder_deadline(legs, loop_deadline, &Leg::reorder), t0 + milliseconds{9});
  EXPECT_EQ(next_reorder_deadline(legs, t0, &Leg::reorder), t0);
}

}  // namespace
}  // namespace tavimo::decode
