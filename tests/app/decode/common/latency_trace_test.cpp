/*
 * Checks the per-frame latency traces of the sending and the receiving side, the flag that enables
 * them, the JSON records and the reader of a clock painted into the picture. A trace opens a
 * record at a frame's first stamp, fills it stage by stage and returns it at the last one;
 * finished frames feed a one-second summary, and frames pushed out of a full table are emitted as
 * incomplete records. Host frames are keyed by normalised PTS; received frames are keyed by RTP
 * timestamp until a complete jitter buffer output moves them to their PTS. Time is passed in by
 * the caller, so most tests use a manual clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/decode/common/latency_trace.hpp"
#include "core/clock.hpp"
#include "core/env.hpp"

using namespace tavimo::decode;
using namespace std::chrono_literals;
using tavimo::core::Duration;
using tavimo::core::Instant;
using tavimo::core::ManualClock;
using tavimo::core::WallTime;

namespace {

// Collects what a trace emits; safe to call from several threads.
struct Emitted {
  std::mutex mutex;
  std::vector<std::string> records;

  // The returned callback keeps a pointer to this object, so an Emitted has to outlive the trace
  // that uses it.
  TelemetryEmit fn() {
    return [this](std::string r) {
      std::lock_guard lock(mutex);
      records.push_back(std::move(r));
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Leaves the list empty, so each call returns only what was emitted since the one before.
    return std::exchange(records, {});
  }
};

// Plain substring search: a caller that needs a whole number includes the comma after it, as
// otherwise "rtp":1000 would also match 10000.
bool has(const std::string& json, const std::string& part) { return json.find(part) != std::string::npos; }

// The unsigned number after "key": in a record.
std::uint64_t number_field(const std::string& json, const std::string& key) {
  auto pos = json.find("\"" + key + "\":");
  EXPECT_NE(pos, std::string::npos) << key << " in " << json;
  // The 3 covers the two quotes and the colon around the key; parsing stops at the first character
  // that is no digit.
  return std::strtoull(json.c_str() + pos + key.size() + 3, nullptr, 10);
}

// Returns a pointer into the summary, so the summary must be a named object that lives on while
// the pointer is used. A stage that is absent gives null.
const StageSummary* stage(const LatencySummary& s, std::string_view name) {
  for (const auto& st : s.stages) {
    if (st.name == name) return &st;
  }
  return nullptr;
}

// Keeps the order of the summary, so comparing the result checks the order of the stages as well
// as their names.
std::vector<std::string_view> stage_names(const LatencySummary& s) {
  std::vector<std::string_view> names;
  for (const auto& st : s.stages) names.push_back(st.name);
  return names;
}

// --- The flag ----------------------------------------------------------------------------------

class LatencyFlag : public ::testing::Test {
protected:
  // The flag and the environment belong to the process, not to the test object, so they are
  // cleared on both sides of each test.
  void SetUp() override { use_env(std::nullopt); }
  void TearDown() override { use_env(std::nullopt); }
  // Clears the flag, then sets the variable (or leaves it unset).
  static void use_env(std::optional<const char*> value) {
    // The variable has to go before set_latency_trace(false), because that call leaves tracing on
    // while the variable is "1".
    unsetenv("TAVIMO_TRACE_LATENCY");
    tavimo::core::env_forget_for_tests();
    set_latency_trace(false);
    if (value) setenv("TAVIMO_TRACE_LATENCY", *value, 1);
    // Forgotten a second time, so that nothing remembered from before setenv hides the new value.
    tavimo::core::env_forget_for_tests();
  }
};

TEST_F(LatencyFlag, OnlyExactlyOneSwitchesItOnFromTheEnvironment) {
  struct Case {
    std::optional<const char*> value;
    bool on;
  };
  for (auto c : {Case{"1", true}, Case{"true", false}, Case{"01", false}, Case{" 1", false}, Case{"", false},
                 Case{std::nullopt, false}}) {
    use_env(c.value);
    // Setting the variable alone changes nothing; the flag moves only when the environment is
    // consulted by the next call.
    ASSERT_FALSE(latency_trace_enabled());
    latency_trace_from_env();
    EXPECT_EQ(latency_trace_enabled(), c.on) << (c.value ? *c.value : "(unset)");
  }
}

TEST_F(LatencyFlag, FromEnvironmentNeverSwitchesOff) {
  // SetUp left the variable unset, so the call that follows finds no "1" and must still leave the
  // preference alone.
  set_latency_trace(true);
  latency_trace_from_env();
  EXPECT_TRUE(latency_trace_enabled());
}

TEST_F(LatencyFlag, PreferenceOrEnvironment) {
  set_latency_trace(true);
  EXPECT_TRUE(latency_trace_enabled());
  set_latency_trace(false);
  EXPECT_FALSE(latency_trace_enabled());

  use_env("1");
  // The flag is still off at this point; passing false turns it on, because the result is the
  // preference or the variable.
  set_latency_trace(false);
  EXPECT_TRUE(latency_trace_enabled()) << "the variable keeps it on";
}

// --- Milliseconds and microseconds ------------------------------------------------------------

TEST(LatencyTime, SignedMillisecondsAndEpochMicros) {
  // Exact comparison works here because 1.5 and -0.25 are representable in a float.
  EXPECT_EQ(duration_ms(1500us), 1.5f);
  EXPECT_EQ(duration_ms(-250us), -0.25f);
  EXPECT_EQ(duration_ms(3s + 7ms), 3007.0f);
  EXPECT_EQ(ms_between(Instant{10ms}, Instant{12ms}), 2.0f);
  EXPECT_EQ(ms_between(Instant{12ms}, Instant{10ms}), -2.0f);
  EXPECT_EQ(ms_between(WallTime{5s}, WallTime{4s}), -1000.0f);
  // The full range of the clock: no overflow, and the sign follows the order.
  EXPECT_GT(ms_between(Instant::min(), Instant::max()), 1.8e13f);
  // The distance is close to 2^64 ns, about 1.8e13 ms, twice what a signed 64-bit difference can
  // hold.
  EXPECT_LT(ms_between(WallTime::max(), WallTime::min()), -1.8e13f);

  // Rounded down: 123456.789 microseconds become 123456.
  EXPECT_EQ(wall_micros(WallTime{1'700'000'000s + 123'456'789ns}), 1'700'000'000'123'456u);
  EXPECT_EQ(wall_micros(WallTime{999ns}), 0u);
  // Clamped to 0, as a negative count turned into an unsigned number would be enormous.
  EXPECT_EQ(wall_micros(WallTime{-1ns}), 0u) << "before the epoch";
  EXPECT_EQ(wall_micros(WallTime{-5s}), 0u);
}

// --- Host trace --------------------------------------------------------------------------------

TEST(HostLatencyTrace, PayloaderAndCompositorPtsMeetInOneRecord) {
  ManualClock clock;
  HostLatencyTrace trace;
  // The same frame as seen by two stages: this value is the compositor's 40 ms plus
  // kHostPtsOffset, 3.6e15 ns. Both must lead to one record.
  const std::uint64_t payloader_pts = 3'600'000'040'000'000;
  const std::uint64_t compositor_pts = 40'000'000;
  EXPECT_EQ(normalize_host_pts(payloader_pts), compositor_pts);
  // The offset is taken off only from values that reach it. One below it stays as it is, and the
  // offset itself becomes 0.
  EXPECT_EQ(normalize_host_pts(kHostPtsOffset - 1), kHostPtsOffset - 1);
  EXPECT_EQ(normalize_host_pts(kHostPtsOffset), 0u);

  trace.stamp_capture(clock.now());
  clock.advance(7ms);
  trace.stamp_compositor(compositor_pts, clock.now());
  clock.advance(5ms);
  // The age of 12 ms is the 7 ms of hold plus the 5 ms since; subtracted from the wall time it
  // gives back the moment of capture.
  trace.stamp_encoded(payloader_pts, 12ms, 9000, true, clock.now(), clock.wall_now());
  auto capture = trace.stamp_packetized(payloader_pts, clock.now());
  ASSERT_TRUE(capture);
  EXPECT_EQ(*capture, clock.wall_now() - 12ms);
  auto done = trace.stamp_sent(payloader_pts, 1200, true, clock.now(), clock.wall_now());
  ASSERT_TRUE(done);
  // Stamped with the payloader's value, but the record carries the normalised one.
  EXPECT_EQ(done->pts, compositor_pts);
  EXPECT_EQ(done->comp_hold, Duration{7ms}) << "the compositor's stamp is on the same record";
  EXPECT_EQ(done->encode_age, Duration{12ms});
  EXPECT_TRUE(done->keyframe);
  EXPECT_EQ(done->encoded_bytes, 9000u);
}

TEST(HostLatencyTrace, CompositorHoldIsZeroWhenCaptureIsLaterAndAbsentWithoutCapture) {
  HostLatencyTrace trace;
  // No capture has been stamped yet, so frame 1 has nothing to measure its hold from.
  trace.stamp_compositor(1, Instant{10ms});
  trace.stamp_capture(Instant{20ms});
  // The capture of 20 ms is later than this stamp at 15 ms; the difference of -5 ms is held at
  // zero.
  trace.stamp_compositor(2, Instant{15ms});
  for (std::uint64_t pts : {1u, 2u}) trace.stamp_encoded(pts, 0ms, 1, false, Instant{30ms}, WallTime{100s});
  auto first = trace.stamp_sent(1, 1, true, Instant{31ms}, WallTime{100s});
  auto second = trace.stamp_sent(2, 1, true, Instant{31ms}, WallTime{100s});
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->comp_hold);
  EXPECT_EQ(second->comp_hold, Duration::zero());
}

TEST(HostLatencyTrace, The257thOpenFrameEvictsTheSmallestPts) {
  Emitted emitted;
  HostLatencyTrace trace(emitted.fn());
  // Opened in descending order: the smallest PTS is the newest, not the oldest.
  for (std::uint64_t pts = 257; pts >= 2; --pts) trace.stamp_compositor(pts, Instant{1ms});
  EXPECT_TRUE(emitted.take().empty()) << "256 open frames fit";

  // Normalises to 1000 and opens the 257th frame. PTS 2 goes, although it was opened last, because
  // the choice is by PTS and not by age.
  trace.stamp_encoded(kHostPtsOffset + 1000, 3ms, 500, false, Instant{2ms}, WallTime{1000s});
  auto records = emitted.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(has(records[0], R"("kind":"frame_tx")"));
  EXPECT_TRUE(has(records[0], R"("pts_ns":2,)"));
  EXPECT_TRUE(has(records[0], R"("complete":false)"));
  EXPECT_TRUE(has(records[0], R"("t_written_us":null)"));

  EXPECT_FALSE(trace.stamp_sent(2, 100, true, Instant{3ms}, WallTime{1000s})) << "evicted frames are gone";
  EXPECT_TRUE(trace.stamp_sent(3, 100, true, Instant{3ms}, WallTime{1000s}));
  EXPECT_TRUE(trace.stamp_sent(kHostPtsOffset + 1000, 100, true, Instant{3ms}, WallTime{1000s}));
}

TEST(HostLatencyTrace, OnlyTheFirstPacketReturnsTheCaptureTime) {
  HostLatencyTrace trace;
  const WallTime wall{1'700'000'000s};
  // This stamp does not open a record; only the compositor's and the encoder's stamps have done so
  // in these tests.
  EXPECT_FALSE(trace.stamp_packetized(5, Instant{1ms})) << "no record";

  trace.stamp_encoded(5, 20ms, 3000, false, Instant{10ms}, wall);
  EXPECT_EQ(trace.stamp_packetized(5, Instant{11ms}), wall - 20ms);
  EXPECT_FALSE(trace.stamp_packetized(5, Instant{12ms}));
  EXPECT_FALSE(trace.stamp_packetized(5, Instant{13ms}));
  EXPECT_FALSE(trace.stamp_sent(5, 1000, false, Instant{14ms}, wall));
  EXPECT_FALSE(trace.stamp_sent(5, 1000, false, Instant{15ms}, wall));
  // The flag marks the frame's last packet and hands over the finished record. The sizes add up to
  // 1000 + 1000 + 900 = 2900.
  auto done = trace.stamp_sent(5, 900, true, Instant{16ms}, wall + 6ms);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->packets, 3u);
  EXPECT_EQ(done->rtp_bytes, 2900u);
  EXPECT_EQ(done->appsink_at, Instant{11ms}) << "the first packet's instant";
  EXPECT_EQ(done->written_at, Instant{16ms});
  EXPECT_EQ(done->written_wall, wall + 6ms);
  EXPECT_FALSE(trace.stamp_sent(5, 900, true, Instant{17ms}, wall)) << "finished frames leave the map";

  // A frame known only to the compositor has no capture time: its first packet returns none.
  trace.stamp_compositor(6, Instant{20ms});
  // Nothing is returned, but the instant is still kept, as the check of appsink_at below shows.
  EXPECT_FALSE(trace.stamp_packetized(6, Instant{21ms}));
  auto compositor_only = trace.stamp_sent(6, 10, true, Instant{22ms}, wall);
  ASSERT_TRUE(compositor_only);
  EXPECT_EQ(compositor_only->appsink_at, Instant{21ms});
}

TEST(HostLatencyTrace, CaptureTimeIsAbsentBelowTheClockRange) {
  HostLatencyTrace trace;
  // The capture time would be 1 ms below WallTime::min(), so it is left out instead of wrapping.
  // The frame itself can still finish.
  trace.stamp_encoded(1, 2ms, 10, false, Instant{1ms}, WallTime::min() + 1ms);
  EXPECT_FALSE(trace.stamp_packetized(1, Instant{2ms}));
  EXPECT_TRUE(trace.stamp_sent(1, 10, true, Instant{3ms}, WallTime{0s}));
}

// One host frame with every stage: hold 7, encode 5, packetize 2, write 3, capture -> written 10 ms.
void finish_host_frame(HostLatencyTrace& trace, ManualClock& clock, std::uint64_t pts) {
  // Moves the clock by 12 ms in all. The encode age of 5 ms is passed as a number without moving
  // the clock, so capture to written is 5 + 2 + 3 = 10 and does not contain the 7 ms of hold.
  trace.stamp_capture(clock.now());
  clock.advance(7ms);
  trace.stamp_compositor(pts, clock.now());
  trace.stamp_encoded(pts, 5ms, 100, false, clock.now(), clock.wall_now());
  clock.advance(2ms);
  trace.stamp_packetized(pts, clock.now());
  clock.advance(3ms);
  trace.stamp_sent(pts, 100, true, clock.now(), clock.wall_now());
}

TEST(HostLatencyTrace, SummaryStagesAndOneSecondWindow) {
  ManualClock clock;
  HostLatencyTrace trace;
  EXPECT_FALSE(host_stage_summary(trace, clock.now())) << "nothing finished";

  finish_host_frame(trace, clock, 1);
  const Instant first_written = clock.now();
  // One extra nanosecond makes the gap between the two finishes 12 ms + 1 ns, so the frames leave
  // the window at clearly different times.
  clock.advance(1ns);
  finish_host_frame(trace, clock, 2);
  const Instant second_written = clock.now();
  ASSERT_EQ(second_written - first_written, Duration{12ms + 1ns});

  auto s = host_stage_summary(trace, second_written);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->frames, 2u);
  // Compared as a list, so a missing, extra or reordered stage fails too.
  EXPECT_EQ(stage_names(*s), std::vector<std::string_view>(kHostStages.begin(), kHostStages.end()));
  const float expected[] = {7, 5, 2, 3, 10};
  for (std::size_t i = 0; i < kHostStages.size(); ++i) {
    EXPECT_EQ(s->stages[i].value.p50, expected[i]) << s->stages[i].name;
    EXPECT_EQ(s->stages[i].value.n, 2u);
  }

  // The boundary, on the first frame's written instant.
  auto kept = host_stage_summary(trace, first_written + 1s);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->frames, 2u) << "an entry exactly 1.000 s old stays";
  auto trimmed = host_stage_summary(trace, first_written + 1s + 1ns);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->frames, 1u) << "an entry 1.000000001 s old goes";
  // Once both frames are too old there is no summary at all, rather than one with zero frames.
  EXPECT_FALSE(host_stage_summary(trace, second_written + 1s + 1ns));
}

TEST(HostLatencyTrace, InactiveTraceDoesNothing) {
  Emitted emitted;
  HostLatencyTrace trace(emitted.fn(), false);
  EXPECT_FALSE(trace.active());
  // 300 different frames are more than the 256 an active trace keeps open, so an eviction record
  // would show up if anything were stored.
  for (std::uint64_t pts = 0; pts < 300; ++pts) trace.stamp_encoded(pts, 1ms, 1, false, Instant{1ms}, WallTime{9s});
  EXPECT_FALSE(trace.stamp_packetized(1, Instant{2ms}));
  EXPECT_FALSE(trace.stamp_sent(1, 1, true, Instant{2ms}, WallTime{9s}));
  EXPECT_FALSE(host_stage_summary(trace, Instant{2ms}));
  EXPECT_TRUE(emitted.take().empty());
}

// --- Receiver trace ----------------------------------------------------------------------------

struct ReceiverFixture : ::testing::Test {
  ManualClock clock;
  // Declared before the trace, whose callback points into it; members are destroyed in reverse
  // order, so the trace goes first.
  Emitted emitted;
  ReceiverLatencyTrace trace{emitted.fn()};

  // A frame through every stamp: arrival 4, jitter 6, to decoder 1, decode 8, download 0.5,
  // sink 0.25, texture 2.25 ms; captured 30 ms before its first packet.
  std::optional<ReceivedFrameRecord> live_frame(std::uint32_t rtp, std::uint64_t pts) {
    // Both packets carry the same capture time. The stages add up to 4 + 6 + 1 + 8 + 0.5 + 0.25 +
    // 2.25 = 22 ms, by which each call moves the clock, and with the 30 ms before arrival capture
    // to texture is 52.
    auto capture = clock.wall_now() - 30ms;
    trace.stamp_packet(rtp, false, 1212, capture, clock.now(), clock.wall_now());
    clock.advance(4ms);
    trace.stamp_packet(rtp, true, 512, capture, clock.now(), clock.wall_now());
    clock.advance(6ms);
    trace.stamp_jitter_output(rtp, pts, true, clock.now());
    clock.advance(1ms);
    trace.stamp_decoder_input(pts, clock.now());
    clock.advance(8ms);
    trace.stamp_decoder_output(pts, clock.now());
    clock.advance(500us);
    trace.stamp_sink(pts, clock.now());
    clock.advance(250us);
    trace.stamp_slot(pts, clock.now(), false);
    clock.advance(2250us);
    return trace.stamp_texture(pts, clock.now(), clock.wall_now());
  }
};

TEST_F(ReceiverFixture, FrameLifeKeepsFirstStampsAndFinishes) {
  const Instant start = clock.now();
  const WallTime capture = clock.wall_now() - 30ms;
  // The first packet has no capture time, so the record must pick one up from a later packet.
  trace.stamp_packet(90000, false, 1212, std::nullopt, clock.now(), clock.wall_now());
  clock.advance(1ms);
  trace.stamp_packet(90000, false, 1212, capture, clock.now(), clock.wall_now());
  clock.advance(1ms);
  trace.stamp_packet(90000, true, 600, capture + 1ms, clock.now(), clock.wall_now());
  const Instant marker_at = clock.now();
  // The false says the frame came out incomplete. It is not moved to PTS 777, so the decoder stamp
  // on the next line finds no record and is lost.
  trace.stamp_jitter_output(90000, 777, false, clock.now());
  trace.stamp_decoder_input(777, clock.now());
  // From here on the record is reached by its PTS.
  trace.stamp_jitter_output(90000, 777, true, clock.now() + 1ms);
  trace.stamp_decoder_input(777, clock.now() + 2ms);
  trace.stamp_decoder_input(777, clock.now() + 3ms);
  trace.stamp_slot(777, clock.now() + 4ms, true);
  trace.stamp_slot(777, clock.now() + 5ms, false);
  auto r = trace.stamp_texture(777, clock.now() + 6ms, clock.wall_now() + 6ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rtp, 90000u);
  EXPECT_EQ(r->pts, 777u);
  EXPECT_EQ(r->packets, 3u);
  // 1212 + 1212 + 600.
  EXPECT_EQ(r->bytes, 3024u);
  EXPECT_EQ(r->first_arrival, start);
  EXPECT_EQ(r->last_arrival, marker_at);
  EXPECT_EQ(r->capture_wall, capture + 1ms) << "the latest packet carrying one wins";
  EXPECT_EQ(r->jitter_out, marker_at + 1ms) << "an incomplete output is ignored";
  EXPECT_EQ(r->decoder_in, marker_at + 2ms) << "the first decoder stamp wins";
  EXPECT_EQ(r->slot_at, marker_at + 4ms) << "the first slot stamp wins";
  EXPECT_FALSE(r->gpu) << "the GPU flag follows the latest slot stamp";
  // The decoder output was never stamped; the field stays empty and the frame finishes all the
  // same.
  EXPECT_FALSE(r->decoder_out);
  EXPECT_FALSE(trace.stamp_texture(777, clock.now(), clock.wall_now())) << "finished frames leave";
  EXPECT_TRUE(emitted.take().empty());
}

TEST_F(ReceiverFixture, SummaryHasEightLocalStagesAndTwoMoreWithAClockOffset) {
  ASSERT_TRUE(live_frame(1000, 1'000'000));
  ASSERT_TRUE(live_frame(4000, 2'000'000));

  auto local = receive_stage_summary(trace, clock.now(), std::nullopt);
  ASSERT_TRUE(local);
  // The last two entries of kReceiveStages compare with the host's wall clock, so without an
  // offset only the first eight appear.
  EXPECT_EQ(local->frames, 2u);
  EXPECT_EQ(stage_names(*local), std::vector<std::string_view>(kReceiveStages.begin(), kReceiveStages.begin() + 8));
  // The eighth value is the whole local path from first packet to texture, the sum of the seven
  // before it.
  const float expected[] = {4, 6, 1, 8, 0.5f, 0.25f, 2.25f, 22};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(local->stages[i].value.p50, expected[i]) << kReceiveStages[i];

  // The host's clock runs 12.5 ms behind ours: its capture time moves 12.5 ms later onto our clock.
  auto shifted = receive_stage_summary(trace, clock.now(), -12'500);
  ASSERT_TRUE(shifted);
  // The offset is in microseconds and is added to the two stages that start at the host: 30
  // becomes 17.5 and 52 becomes 39.5.
  ASSERT_EQ(shifted->stages.size(), 10u);
  EXPECT_EQ(stage(*shifted, "host → chegada")->value.p50, 30.0f - 12.5f);
  EXPECT_EQ(stage(*shifted, "captura → textura")->value.p50, 52.0f - 12.5f);
  EXPECT_EQ(stage(*shifted, "textura")->value.p50, 2.25f) << "local stages are not shifted";

  // Zero is a known offset and differs from nullopt: the host stages are present, just not
  // shifted.
  auto zero_offset = receive_stage_summary(trace, clock.now(), 0);
  ASSERT_TRUE(zero_offset);
  EXPECT_EQ(stage(*zero_offset, "captura → textura")->value.p50, 52.0f);
}

TEST_F(ReceiverFixture, NegativeStageValuesAreKept) {
  // Captured 40 ms after its own arrival, as happens when the two wall clocks disagree.
  trace.stamp_packet(1, true, 100, WallTime{clock.wall_now() + 40ms}, clock.now(), clock.wall_now());
  trace.stamp_jitter_output(1, 10, true, clock.now() + 5ms);
  trace.stamp_decoder_input(10, clock.now() + 9ms);
  trace.stamp_decoder_output(10, clock.now() + 7ms);  // out before in
  ASSERT_TRUE(trace.stamp_texture(10, clock.now() + 10ms, clock.wall_now() + 10ms));
  auto s = receive_stage_summary(trace, clock.now() + 10ms, 5'000);
  ASSERT_TRUE(s);
  EXPECT_EQ(stage(*s, "decodificação")->value.p50, -2.0f);
  EXPECT_EQ(stage(*s, "host → chegada")->value.p50, -40.0f + 5.0f) << "capture stamped after arrival";
  // The texture stamp comes 10 ms after arrival and the capture 40 ms after it, which gives -30;
  // the offset of 5000 microseconds adds 5.
  EXPECT_EQ(stage(*s, "captura → textura")->value.p50, -30.0f + 5.0f);
}

TEST_F(ReceiverFixture, FrameWithoutMarkerIsEvictedOnceByRtpIsFull) {
  for (std::uint32_t i = 0; i < 256; ++i) {
    trace.stamp_packet(1000 + 3000 * i, false, 1000, std::nullopt, clock.now(), clock.wall_now());
  }
  // A packet of an open frame does not evict.
  trace.stamp_packet(1000, false, 1000, std::nullopt, clock.now(), clock.wall_now());
  EXPECT_TRUE(emitted.take().empty());

  // The 257th timestamp pushes out frame 1000, the oldest, which by now counts two packets.
  trace.stamp_packet(1000 + 3000 * 256, true, 1000, std::nullopt, clock.now(), clock.wall_now());
  auto records = emitted.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(has(records[0], R"("kind":"frame_rx")"));
  EXPECT_TRUE(has(records[0], R"("rtp":1000,)"));
  EXPECT_TRUE(has(records[0], R"("packets":2,)"));
  EXPECT_TRUE(has(records[0], R"("pts_ns":null)"));
  EXPECT_TRUE(has(records[0], R"("complete":false)"));
  EXPECT_TRUE(has(records[0], R"("stream":0,)")) << "before the stream plays";

  // Frame 4000 was opened while the stream was still 0, yet its record says 77, so the number is
  // taken when the record is emitted.
  trace.stream = 77;
  trace.stamp_packet(1000 + 3000 * 257, true, 1000, std::nullopt, clock.now(), clock.wall_now());
  records = emitted.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(has(records[0], R"("rtp":4000,)"));
  EXPECT_TRUE(has(records[0], R"("stream":77,)"));
}

TEST_F(ReceiverFixture, StaleFramesBeforeATimestampWrapGoFirst) {
  // 256 frames without their marker, the last one at the top of the timestamp range.
  for (std::uint32_t rtp = 0xFFFFFF00u; rtp != 0; ++rtp) {
    trace.stamp_packet(rtp, false, 100, std::nullopt, clock.now(), clock.wall_now());
  }
  // Frames after the wrap, three of them in flight at a time between first packet and jitter output.
  std::vector<std::uint64_t> evicted;
  int finished = 0;
  for (std::uint32_t n = 0; n < 300; ++n) {
    std::uint32_t rtp = n * 3000;
    trace.stamp_packet(rtp, false, 1200, std::nullopt, clock.now(), clock.wall_now());
    trace.stamp_packet(rtp, true, 1200, std::nullopt, clock.now(), clock.wall_now());
    // Frame n - 3 finishes after frame n has opened, so at most four new frames are open at once.
    // The last three of the 300 are never finished, which leaves 297.
    if (n >= 3) {
      std::uint32_t done = (n - 3) * 3000;
      trace.stamp_jitter_output(done, done, true, clock.now());
      if (trace.stamp_texture(done, clock.now(), clock.wall_now())) ++finished;
    }
    // Drained each round and appended, which keeps the order in which the frames were evicted.
    for (const auto& r : emitted.take()) evicted.push_back(number_field(r, "rtp"));
    clock.advance(16ms);
  }
  EXPECT_EQ(finished, 297) << "every frame after the wrap finishes";
  ASSERT_FALSE(evicted.empty());
  // By plain numeric order the new frames near 0 would be the smallest and go first; age has to be
  // measured around the 32-bit wrap.
  EXPECT_EQ(evicted.front(), 0xFFFFFF00u) << "the frame furthest behind goes first";
  EXPECT_TRUE(std::is_sorted(evicted.begin(), evicted.end()));
  EXPECT_TRUE(std::all_of(evicted.begin(), evicted.end(), [](auto rtp) { return rtp >= 0xFFFFFF00u; }))
      << "only stale frames are evicted";
}

TEST_F(ReceiverFixture, LateFirstPacketDoesNotEvictNewerFrames) {
  // Full with stale frames far behind; then frame 20000 opens, and frame 17000 opens late.
  for (std::uint32_t i = 0; i < 256; ++i) {
    trace.stamp_packet(i, false, 100, std::nullopt, clock.now(), clock.wall_now());
  }
  // Late frames in a row must not make one another the newest.
  for (std::uint32_t rtp : {20000u, 17000u, 16000u, 15000u}) {
    trace.stamp_packet(rtp, false, 100, std::nullopt, clock.now(), clock.wall_now());
  }
  auto records = emitted.take();
  ASSERT_EQ(records.size(), 4u);
  // One stale frame goes for each of the four opened, in the order 0, 1, 2, 3, and none of the
  // late ones.
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(number_field(records[i], "rtp"), i);
}

TEST_F(ReceiverFixture, ByPtsEvictsTheSmallestPtsAndAFullRecord) {
  for (std::uint32_t i = 0; i < 257; ++i) {
    std::uint32_t rtp = 5000 + 3000 * i;
    std::uint64_t pts = 1'000'000'000 - 1'000'000ull * i;  // descending: the newest is the smallest
    trace.stamp_packet(rtp, true, 100, std::nullopt, clock.now(), clock.wall_now());
    // Moves the frame to the PTS table at once, so the RTP table stays nearly empty and only the
    // PTS table fills up.
    trace.stamp_jitter_output(rtp, pts, true, clock.now());
  }
  auto records = emitted.take();
  ASSERT_EQ(records.size(), 1u);
  // The frame inserted last has the smallest PTS, so it is itself the one pushed out.
  EXPECT_EQ(number_field(records[0], "pts_ns"), 1'000'000'000u - 256'000'000u);
  EXPECT_TRUE(has(records[0], R"("complete":false)"));
}

TEST_F(ReceiverFixture, ASecondFrameWithTheSamePtsReplacesTheFirst) {
  trace.stamp_packet(100, true, 10, std::nullopt, clock.now(), clock.wall_now());
  trace.stamp_jitter_output(100, 555, true, clock.now());
  trace.stamp_decoder_input(555, clock.now());
  // A different RTP timestamp, but the next line gives it PTS 555, which the first frame still
  // occupies.
  trace.stamp_packet(200, true, 20, std::nullopt, clock.now() + 1ms, clock.wall_now());
  trace.stamp_jitter_output(200, 555, true, clock.now() + 2ms);
  auto r = trace.stamp_texture(555, clock.now() + 3ms, clock.wall_now());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rtp, 200u);
  EXPECT_FALSE(r->decoder_in) << "nothing of the replaced frame is left";
  EXPECT_FALSE(trace.stamp_texture(555, clock.now() + 4ms, clock.wall_now()));
  // Nodes handed back by finished and replaced frames serve new frames with clean records.
  ASSERT_TRUE(live_frame(300, 777));
  auto fresh = live_frame(400, 888);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->packets, 2u);
  // 1212 + 512 from this frame alone; leftovers from an earlier use of the record would raise it.
  EXPECT_EQ(fresh->bytes, 1724u);
}

TEST_F(ReceiverFixture, SummaryWindowAndInactiveTrace) {
  ASSERT_TRUE(live_frame(1, 1));
  const Instant first = clock.now();
  clock.advance(1ns);
  ASSERT_TRUE(live_frame(2, 2));
  // The first frame is exactly one second old here and still counts; one nanosecond later it does
  // not.
  EXPECT_EQ(receive_stage_summary(trace, first + 1s, std::nullopt)->frames, 2u);
  EXPECT_EQ(receive_stage_summary(trace, first + 1s + 1ns, std::nullopt)->frames, 1u);

  ReceiverLatencyTrace inactive(emitted.fn(), false);
  for (std::uint32_t i = 0; i < 300; ++i) inactive.stamp_packet(i, true, 1, std::nullopt, clock.now(), clock.wall_now());
  inactive.stamp_jitter_output(1, 1, true, clock.now());
  EXPECT_FALSE(inactive.stamp_texture(1, clock.now(), clock.wall_now()));
  EXPECT_FALSE(receive_stage_summary(inactive, clock.now(), 0));
  EXPECT_TRUE(emitted.take().empty());
}

// --- Records -----------------------------------------------------------------------------------

const WallTime kWall0{1'700'000'000s + 123'456'789ns};

TEST(LatencyRecords, FrameTxFullAndEmpty) {
  HostFrameRecord r;
  r.pts = 40'000'000;
  r.comp_hold = 100us;  // 0.1f widened
  r.encode_age = 5ms;
  r.encoded_at = Instant{100ms};
  r.appsink_at = Instant{102'500us};
  // 102 ms less the 102.5 ms of the appsink stamp is the -0.5 expected for "write".
  r.written_at = Instant{102ms};  // written before the appsink stamp: negative
  r.encoded_bytes = 51234;
  r.rtp_bytes = 52000;
  r.packets = 43;
  r.capture_wall = kWall0;
  r.written_wall = kWall0 + 10'250us;
  r.keyframe = true;
  // The whole text is compared, so the alphabetical order of the keys and the spelling of numbers
  // are part of what is checked. "complete" is not set above; it follows from the stamps that are.
  EXPECT_EQ(frame_tx_record(r),
            R"({"complete":true,"encoded_bytes":51234,"keyframe":true,"kind":"frame_tx",)"
            R"("ms":{"comp_hold":0.10000000149011612,"encode":5,"packetize":2.5,"write":-0.5},)"
            R"("packets":43,"pts_ns":40000000,"rtp_bytes":52000,)"
            R"("t_capture_us":1700000000123456,"t_written_us":1700000000133706})");

  HostFrameRecord empty;
  empty.pts = 7;
  // A missing time is written as null, while counters start at 0, so a reader can tell a stage
  // that was not reached from one that took no time.
  EXPECT_EQ(frame_tx_record(empty),
            R"({"complete":false,"encoded_bytes":0,"keyframe":false,"kind":"frame_tx",)"
            R"("ms":{"comp_hold":null,"encode":null,"packetize":null,"write":null},)"
            R"("packets":0,"pts_ns":7,"rtp_bytes":0,"t_capture_us":null,"t_written_us":null})");

  // A capture time that exists but lies before the epoch gives 0, not null.
  empty.capture_wall = WallTime{-5s};
  EXPECT_TRUE(has(frame_tx_record(empty), R"("t_capture_us":0,)")) << "before the epoch";
}

TEST(LatencyRecords, FrameRxFullAndEmpty) {
  ReceivedFrameRecord r;
  r.rtp = 90000;
  r.pts = 5'000'000'000;
  r.first_arrival = Instant{1000ms};
  r.last_arrival = Instant{1004ms};
  r.jitter_out = Instant{1010ms};
  r.decoder_in = Instant{1011ms};
  r.decoder_out = Instant{1019'500us};
  r.sink_in = Instant{1020ms};
  r.slot_at = Instant{1020'250us};
  // 1030 - 1020.25 gives the 9.75 of "texture". The local stages come from these instants, the two
  // that begin at capture from the wall times below: 65 and 35 ms.
  r.texture_at = Instant{1030ms};
  r.capture_wall = kWall0;
  r.first_arrival_wall = kWall0 + 35ms;
  r.last_arrival_wall = kWall0 + 39ms;
  r.texture_wall = kWall0 + 65ms;
  r.packets = 12;
  r.bytes = 14000;
  r.gpu = true;
  EXPECT_EQ(frame_rx_record(r, 42),
            R"({"bytes":14000,"complete":true,"gpu":true,"kind":"frame_rx",)"
            R"("ms":{"arrival":4,"decode":8.5,"download":0.5,"end_to_end":65,"host_to_arrival":35,)"
            R"("jitter":6,"sink":0.25,"texture":9.75,"to_decoder":1},)"
            R"("packets":12,"pts_ns":5000000000,"rtp":90000,"stream":42,)"
            R"("t_arrival_us":1700000000158456,"t_capture_us":1700000000123456,)"
            R"("t_last_arrival_us":1700000000162456,"t_texture_us":1700000000188456})");

  ReceivedFrameRecord empty;
  empty.rtp = 5;
  // With no PTS assigned the field is null; the stream number comes from the second argument and
  // not from the record.
  EXPECT_EQ(frame_rx_record(empty, 0),
            R"({"bytes":0,"complete":false,"gpu":false,"kind":"frame_rx",)"
            R"("ms":{"arrival":null,"decode":null,"download":null,"end_to_end":null,"host_to_arrival":null,)"
            R"("jitter":null,"sink":null,"texture":null,"to_decoder":null},)"
            R"("packets":0,"pts_ns":null,"rtp":5,"stream":0,)"
            R"("t_arrival_us":null,"t_capture_us":null,"t_last_arrival_us":null,"t_texture_us":null})");
}

// --- Concurrency -------------------------------------------------------------------------------

// A record is born at its frame's first packet; (rtp, first arrival) names it. A packet arriving
// after its frame was evicted opens a new record, so the arrival times are unique per packet here.
TEST(ReceiverLatencyTraceStress, NoRecordEndsTwice) {
  // Four threads stamp their own frames into one trace while another keeps asking for summaries.
  // Each record should end once, either returned as finished or emitted as evicted.
  Emitted emitted;
  ReceiverLatencyTrace trace(emitted.fn());
  constexpr int kThreads = 4;
  constexpr std::uint32_t kFrames = 3000;
  using RecordId = std::pair<std::uint32_t, std::uint64_t>;
  // One list for each thread, so the results need no lock.
  std::vector<std::vector<RecordId>> finished(kThreads);
  std::atomic<bool> stop{false};

  std::thread summariser([&] {
    for (std::int64_t n = 0; !stop.load(); ++n) {
      (void)receive_stage_summary(trace, Instant{std::chrono::milliseconds{n}}, 1000);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> stampers;
  for (int t = 0; t < kThreads; ++t) {
    stampers.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kFrames; ++i) {
        // Interleaves the threads: thread 1 takes 3000, 15000, 27000 and so on, so no two frames
        // share a timestamp. The highest is 11999 * 3000, far from a wrap.
        std::uint32_t rtp = (i * kThreads + static_cast<std::uint32_t>(t)) * 3000;
        std::uint64_t pts = rtp;
        // Two ticks for each frame and a range of 6000 for each thread, so thread 1 starts at
        // 6000. The marker packet uses the second tick and thus names a different record if the
        // first was evicted meanwhile.
        std::int64_t tick = (static_cast<std::int64_t>(t) * kFrames + i) * 2;
        auto at = [](std::int64_t k) { return Instant{std::chrono::microseconds{k}}; };
        auto wall = [](std::int64_t k) { return WallTime{1'700'000'000s + std::chrono::microseconds{k}}; };
        trace.stamp_packet(rtp, false, 1200, wall(tick), at(tick), wall(tick));
        // 429 frames of each thread stop here, far more in total than the 256 that fit, so
        // evictions are certain.
        if (i % 7 == 0) continue;  // never completes: left for eviction from by_rtp
        trace.stamp_packet(rtp, true, 1200, std::nullopt, at(tick + 1), wall(tick + 1));
        trace.stamp_jitter_output(rtp, pts, true, at(tick + 1));
        trace.stamp_decoder_input(pts, at(tick + 1));
        trace.stamp_decoder_output(pts, at(tick + 1));
        trace.stamp_sink(pts, at(tick + 1));
        trace.stamp_slot(pts, at(tick + 1), i % 2 == 0);
        if (i % 5 == 0) continue;  // never presented: left for eviction from by_pts
        // Empty when another thread's frame has pushed this one out in the meantime; its record
        // then arrives through the callback.
        if (auto r = trace.stamp_texture(pts, at(tick + 1), wall(tick + 1))) {
          finished[t].emplace_back(r->rtp, wall_micros(*r->first_arrival_wall));
        }
      }
    });
  }
  // The summaries go on until the last stamp is in, and only then is the summariser told to stop.
  for (auto& s : stampers) s.join();
  stop = true;
  summariser.join();

  // A multiset keeps repeated ids, which is what the count at the end looks for.
  std::multiset<RecordId> ended;
  for (const auto& f : finished) ended.insert(f.begin(), f.end());
  const auto evicted = emitted.take();
  for (const auto& r : evicted) {
    // The same pair that finished frames are stored under: the RTP timestamp and the first arrival
    // in epoch microseconds.
    ended.emplace(static_cast<std::uint32_t>(number_field(r, "rtp")), number_field(r, "t_arrival_us"));
  }
  EXPECT_GT(evicted.size(), 0u);
  // Together with the check above this makes sure that both ways of ending took place, as the
  // result would mean little otherwise.
  EXPECT_GT(ended.size(), evicted.size()) << "some frames finish";
  std::size_t twice = 0;
  // upper_bound steps over all copies of an id, so each id is examined once.
  for (auto it = ended.begin(); it != ended.end(); it = ended.upper_bound(*it)) {
    if (ended.count(*it) > 1) ++twice;
  }
  EXPECT_EQ(twice, 0u);
}

}  // namespace

// --- The painted screen clock --------------------------------------------------------------------

namespace {

// A picture of `width` x `height` with `value` painted in its top-left strip, the blocks at `white` for a set
// bit and `black` otherwise, the rest mid-grey.
std::vector<std::uint8_t> painted_picture(std::uint32_t value, std::uint32_t width, std::uint32_t height,
                                          std::uint32_t bpp, std::uint8_t white = 235, std::uint8_t black = 16) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * bpp, 128);
  // Only the strip is painted, clipped to small pictures. Bit 0 is the leftmost block, and each
  // channel of a pixel gets the same level.
  for (std::uint32_t y = 0; y < std::min(height, kPaintedBlock); ++y)
    for (std::uint32_t x = 0; x < std::min(width, kPaintedBits * kPaintedBlock); ++x)
      for (std::uint32_t c = 0; c < bpp; ++c)
        pixels[(std::size_t{y} * width + x) * bpp + c] = (value >> (x / kPaintedBlock)) & 1u ? white : black;
  return pixels;
}

}  // namespace

TEST(PaintedClock, ReadsTheBlocksOfRgbaAndLumaPictures) {
  struct Case {
    std::uint32_t value, width, height, bpp;
  };
  // Covers the lowest and the highest value, a picture exactly as large as the strip (800 x 40),
  // and both one and four bytes per pixel.
  for (const Case c : {Case{0, 1280, 720, 4}, Case{kPaintedModulo - 1, 1280, 720, 4}, Case{0xA5A5A, 800, 40, 1},
                       Case{123456, 1920, 1080, 1}}) {
    const auto pixels = painted_picture(c.value, c.width, c.height, c.bpp);
    EXPECT_EQ(read_painted_clock(pixels.data(), c.width, c.height, std::size_t{c.width} * c.bpp, c.bpp), c.value)
        << c.width << "x" << c.height << " bpp " << c.bpp;
  }
}

TEST(PaintedClock, RefusesWhatIsNoClock) {
  const auto grey = std::vector<std::uint8_t>(1280 * 720 * 4, 128);
  EXPECT_EQ(read_painted_clock(grey.data(), 1280, 720, 1280 * 4, 4), std::nullopt) << "no strip";
  // One column short of the strip; the next picture is one row short of a block.
  const auto small = painted_picture(77, 799, 40, 1);
  EXPECT_EQ(read_painted_clock(small.data(), 799, 40, 799, 1), std::nullopt) << "narrower than the strip";
  const auto short_one = painted_picture(77, 800, 39, 1);
  EXPECT_EQ(read_painted_clock(short_one.data(), 800, 39, 800, 1), std::nullopt) << "lower than a block";
  // A block between the two levels (the strip blended with what was under it) is no reading.
  auto blurred = painted_picture(77, 800, 40, 1);
  // Row 20, column 220: the centre of block 5. That bit is 0 in 77, so the pixel goes from 16 to
  // 120, and this one sample is enough to refuse the whole reading.
  blurred[20 * 800 + 5 * kPaintedBlock + kPaintedBlock / 2] = 120;
  EXPECT_EQ(read_painted_clock(blurred.data(), 800, 40, 800, 1), std::nullopt);
  EXPECT_EQ(read_painted_clock(nullptr, 800, 40, 800, 1), std::nullopt);
}

TEST(PaintedClock, AgeCountsAcrossTheValuesWrap) {
  // Five full wraps plus 30 ms, so a value painted at this very moment would be 30.
  const WallTime wall{std::chrono::milliseconds(5 * kPaintedModulo + 30)};
  EXPECT_EQ(painted_age_ms(20, wall), 10.0f);
  EXPECT_EQ(painted_age_ms(30, wall), 0.0f);
  // Five steps up to the wrap and 30 after it; a plain difference would come out hugely negative.
  EXPECT_EQ(painted_age_ms(kPaintedModulo - 5, wall), 35.0f) << "painted before the wrap, read after it";
}

TEST(PaintedClock, EveryReadingLeavesAtOnceAsItsOwnRecord) {
  Emitted emitted;
  ReceiverLatencyTrace trace(emitted.fn(), true);
  trace.stream = 7;
  // No packet or other stamp came before, so a reading needs no open frame and does not wait for
  // one to finish.
  trace.stamp_painted(5'000'000, 4242, kWall0);
  EXPECT_EQ(emitted.take(), std::vector<std::string>{R"({"kind":"frame_painted","painted":4242,"pts_ns":5000000,)"
                                                     R"("stream":7,"t_slot_us":1700000000123456})"});
  ReceiverLatencyTrace inactive(emitted.fn(), false);
  inactive.stamp_painted(1, 1, kWall0);
  EXPECT_TRUE(emitted.take().empty());
}
