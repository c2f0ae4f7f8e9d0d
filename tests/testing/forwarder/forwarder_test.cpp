// The forwarding core on a manual clock: a publisher with a three-layer ladder, viewers with their own
// payload tables, and what each viewer gets.
#include <gtest/gtest.h>

#include <map>

#include "testing/room_server/forwarder.hpp"

namespace tavimo::room_server {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kH264 = 127, kOpus = 111;          // the publisher's
constexpr std::uint8_t kViewerH264 = 96, kViewerOpus = 100;  // the viewer's

rtc::PayloadParams h264(std::uint8_t pt) {
  rtc::PayloadParams p;
  p.pt = pt;
  p.codec = rtc::Codec::H264;
  p.clock_rate = 90000;
  p.format.packetization_mode = 1;
  p.format.profile_level_id = 0x42e01f;
  return p;
}

rtc::PayloadParams opus(std::uint8_t pt) {
  rtc::PayloadParams p;
  p.pt = pt;
  p.codec = rtc::Codec::Opus;
  p.clock_rate = 48000;
  p.channels = 2;
  return p;
}

ForwardSource source() {
  return {"0", "1", ladder_of_rids({"720", "360", "180"}), {h264(kH264), opus(kOpus)}};
}

ForwardTarget target() { return {{h264(kViewerH264), opus(kViewerOpus)}}; }

// Bytes per frame of each layer: 720 about 243 kbit/s, 360 about 100, 180 about 27.
constexpr std::array<std::size_t, 3> kFrameBytes = {1000, 400, 100};

// One packet per frame and layer at 30 frames/s; each layer starts a keyframe where its rule says so.
struct Stream {
  Forwarder forwarder{source()};
  Instant now{};
  std::uint64_t frame = 0;
  std::array<std::uint64_t, 3> seq{100, 5000, 9000};
  std::uint64_t audio_seq = 300;
  std::array<std::function<bool(std::uint64_t)>, 3> keyframe_at{
      [](std::uint64_t f) { return f % 30 == 0; }, [](std::uint64_t f) { return f % 30 == 0; },
      [](std::uint64_t f) { return f % 30 == 0; }};
  std::vector<ForwardedPacket> writes;
  std::vector<std::optional<std::string>> plis;
  std::vector<LayerSwitch> switches;
  // Where each written packet came from: layer by (viewer, sequence).
  std::map<std::pair<LegId, std::uint64_t>, std::size_t> origin;

  static rtc::MediaRtpPacket packet(std::string mid, std::optional<std::string> rid, std::uint8_t pt,
                                    std::uint64_t seq, std::uint32_t ts, std::vector<std::uint8_t> payload, Instant at) {
    rtc::MediaRtpPacket p;
    p.mid = std::move(mid);
    p.rid = std::move(rid);
    p.payload_type = pt;
    p.extended_sequence = seq;
    p.sequence = static_cast<std::uint16_t>(seq);
    p.timestamp = ts;
    p.marker = true;
    p.arrival = at;
    p.payload = std::move(payload);
    return p;
  }

  void collect(std::optional<std::size_t> layer) {
    auto& a = forwarder.actions();
    for (auto& w : a.writes) {
      if (w.video && layer) origin[{w.viewer, w.sequence}] = *layer;
      writes.push_back(w);
    }
    plis.insert(plis.end(), a.keyframe_requests.begin(), a.keyframe_requests.end());
    switches.insert(switches.end(), a.switches.begin(), a.switches.end());
    a.clear();
  }

  void feed(rtc::MediaRtpPacket p, std::optional<std::size_t> layer) {
    forwarder.on_packet(std::move(p));
    collect(layer);
  }

  // One frame on every layer, then one audio packet; the clock moves by a frame.
  void step() {
    static const std::array<const char*, 3> rids = {"720", "360", "180"};
    for (std::size_t l = 0; l < 3; ++l) {
      std::vector<std::uint8_t> payload(kFrameBytes[l], 0);
      payload[0] = keyframe_at[l](frame) ? 0x65 : 0x41;  // IDR slice or a plain slice
      payload[1] = static_cast<std::uint8_t>(l);
      auto p = packet("0", rids[l], kH264, seq[l]++, static_cast<std::uint32_t>(1000 * (l + 1) + 3000 * frame),
                      std::move(payload), now);
      p.abs_capture_time = rtc::AbsCaptureTime{0xabc00000000 + frame, std::nullopt};
      feed(std::move(p), l);
    }
    feed(packet("1", std::nullopt, kOpus, audio_seq++, static_cast<std::uint32_t>(960 * frame), {0xfc, 1, 2}, now),
         std::nullopt);
    ++frame;
    now += 33ms;
  }
  void run(int frames) {
    for (int i = 0; i < frames; ++i) step();
  }

  std::size_t from(LegId viewer, std::uint64_t sequence) const {
    auto it = origin.find({viewer, sequence});
    return it == origin.end() ? 99 : it->second;
  }

  std::vector<ForwardedPacket> of(LegId viewer, bool video) const {
    std::vector<ForwardedPacket> out;
    for (const auto& w : writes)
      if (w.viewer == viewer && w.video == video) out.push_back(w);
    return out;
  }
};

struct ChoiceCase {
  const char* name;
  std::optional<std::uint32_t> max_height;
  std::optional<double> estimate;
  std::size_t layer;
};

class ForwarderLayerChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ForwarderLayerChoice, SettlesOnTheExpectedLayer) {
  const auto& c = GetParam();
  Stream s;
  s.forwarder.add_viewer(1, target());
  s.forwarder.set_max_height(1, c.max_height);
  if (c.estimate) s.forwarder.set_estimate(1, *c.estimate);
  s.run(75);
  EXPECT_EQ(s.forwarder.current_layer(1), c.layer);
  // Whatever the viewer got last came from that layer.
  auto video = s.of(1, true);
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(s.from(1, video.back().sequence), c.layer);
  ASSERT_FALSE(s.switches.empty());
  EXPECT_EQ(s.switches.back().rid, source().layers[c.layer].rid);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForwarderLayerChoice,
    ::testing::Values(ChoiceCase{"TopWithoutLimits", std::nullopt, std::nullopt, 0},
                      ChoiceCase{"HeightLimit360", 360, std::nullopt, 1},
                      ChoiceCase{"HeightBetweenLayers", 200, std::nullopt, 2},
                      ChoiceCase{"HeightBelowEveryLayerTakesTheLowest", 100, std::nullopt, 2},
                      ChoiceCase{"HeightAboveTheTop", 2160, std::nullopt, 0},
                      ChoiceCase{"EstimateBelowTheTopRate", std::nullopt, 150'000, 1},
                      ChoiceCase{"EstimateBelowEveryRate", std::nullopt, 10'000, 2},
                      ChoiceCase{"EstimateAboveTheTopRate", std::nullopt, 5'000'000, 0},
                      ChoiceCase{"HeightAndEstimateTheStricterWins", 720, 50'000, 2}),
    [](const auto& info) { return info.param.name; });

TEST(ForwarderSwitch, SetLayerSwitchesAtTheNext360KeyframeWithContinuousNumbers) {
  Stream s;
  // 720 keyframes at frames 1 and 61, 360 ones at 0 and 45 only.
  s.keyframe_at[0] = [](std::uint64_t f) { return f % 60 == 1; };
  s.keyframe_at[1] = [](std::uint64_t f) { return f == 0 || f == 45; };
  s.forwarder.add_viewer(1, target());
  s.run(10);
  ASSERT_EQ(s.forwarder.current_layer(1), 0u);
  ASSERT_EQ(s.switches.size(), 1u);
  EXPECT_EQ(s.switches[0].rid, "720");

  s.plis.clear();
  s.forwarder.set_max_height(1, 360);
  s.run(35);  // frames 10 to 44: no 360 keyframe yet
  EXPECT_EQ(s.forwarder.current_layer(1), 0u) << "switched before a keyframe of the new layer";
  EXPECT_EQ(s.forwarder.wanted_layer(1), 1u);
  ASSERT_FALSE(s.plis.empty()) << "no keyframe request upstream for the new layer";
  EXPECT_EQ(s.plis.front(), "360");
  for (const auto& rid : s.plis) EXPECT_EQ(rid, "360");
  // 35 frames of 33 ms: at most one request per 300 ms.
  EXPECT_LE(s.plis.size(), 4u);

  auto before = s.of(1, true).size();
  s.run(5);  // frame 45 carries the 360 keyframe
  EXPECT_EQ(s.forwarder.current_layer(1), 1u);
  ASSERT_EQ(s.switches.size(), 2u);
  EXPECT_EQ(s.switches[1].rid, "360");
  EXPECT_EQ(s.switches[1].viewer, 1u);
  EXPECT_EQ(s.forwarder.counters(1)->switches, 2u);

  auto video = s.of(1, true);
  ASSERT_GT(video.size(), before);
  // Frame 45's top-layer packet still goes out; the next is the 360 keyframe.
  EXPECT_EQ(s.from(1, video[before].sequence), 0u);
  ++before;
  EXPECT_EQ(s.from(1, video[before].sequence), 1u);
  EXPECT_EQ((*video[before].payload)[0], 0x65);
  for (std::size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(s.from(1, video[i].sequence), i < before ? 0u : 1u) << "packet " << i;
    if (i == 0) continue;
    EXPECT_EQ(video[i].sequence, video[i - 1].sequence + 1) << "packet " << i;
    EXPECT_GT(static_cast<std::int32_t>(video[i].timestamp - video[i - 1].timestamp), 0) << "packet " << i;
    EXPECT_EQ(video[i].payload_type, kViewerH264);
  }
  // Across the switch the timestamp moves by the time between the two packets (here the same instant).
  EXPECT_EQ(video[before].timestamp - video[before - 1].timestamp, 1u);
  EXPECT_EQ(video[before + 1].timestamp - video[before].timestamp, 3000u);
  EXPECT_EQ(video[before].abs_capture_time, 0xabc00000000 + 45);
}

TEST(ForwarderSwitch, EstimateBelowTheTopRateMovesDownAtAKeyframe) {
  Stream s;
  s.keyframe_at[1] = [](std::uint64_t f) { return f == 0 || f == 50; };
  s.forwarder.add_viewer(1, target());
  s.run(40);
  ASSERT_EQ(s.forwarder.current_layer(1), 0u);
  EXPECT_GT(s.forwarder.layer_rate(0), 200'000);
  EXPECT_LT(s.forwarder.layer_rate(1), 120'000);

  s.forwarder.set_estimate(1, 150'000);
  s.run(10);  // up to frame 49
  EXPECT_EQ(s.forwarder.current_layer(1), 0u);
  EXPECT_EQ(s.forwarder.wanted_layer(1), 1u);
  s.run(1);
  EXPECT_EQ(s.forwarder.current_layer(1), 1u);

  // A better estimate brings the top layer back at its next keyframe (frame 60).
  s.forwarder.set_estimate(1, 1'000'000);
  s.run(9);
  EXPECT_EQ(s.forwarder.current_layer(1), 1u);
  s.run(1);
  EXPECT_EQ(s.forwarder.current_layer(1), 0u);
}

// Browsers and our client send transport-wide feedback, not REMB: the send-side estimate of the viewer's
// leg, below what its layer sends, holds it on a layer within the estimate for a while.
TEST(ForwarderSwitch, SendSideCongestionHoldsTheViewerLowerForAWhile) {
  Stream s;
  s.forwarder.add_viewer(1, target());
  s.run(40);
  ASSERT_EQ(s.forwarder.current_layer(1), 0u);
  s.forwarder.set_send_side_estimate(1, 100'000, s.now);  // a first value (the start): no measurement
  s.forwarder.set_send_side_estimate(1, 300'000, s.now);  // above the top layer's rate: no congestion
  s.forwarder.set_send_side_estimate(1, 220'000, s.now);  // falling, but within the margin
  s.run(21);
  EXPECT_EQ(s.forwarder.current_layer(1), 0u);
  s.forwarder.set_send_side_estimate(1, 150'000, s.now);
  s.run(30);  // frame 90: the middle layer's keyframe
  EXPECT_EQ(s.forwarder.current_layer(1), 1u);
  // The estimate follows the middle layer (within 1.5 times it): the hold keeps the viewer there.
  for (int i = 0; i < 3; ++i) {
    s.forwarder.set_send_side_estimate(1, 150'000, s.now);
    s.run(30);
    EXPECT_EQ(s.forwarder.current_layer(1), 1u) << i;
  }
  EXPECT_FALSE(s.forwarder.publisher_limit(s.now)) << "the lowest layer fits";
  s.run(30);  // four seconds after the last congestion, at the top layer's keyframe
  EXPECT_EQ(s.forwarder.current_layer(1), 0u);
  // Congestion again soon after: held twice as long.
  s.forwarder.set_send_side_estimate(1, 140'000, s.now);
  s.run(210);
  EXPECT_EQ(s.forwarder.current_layer(1), 1u);
  s.run(60);
  EXPECT_EQ(s.forwarder.current_layer(1), 0u);
}

// A viewer that not even the lowest layer fits asks the publisher for less, by its own estimate or by a
// congestion hold on the lowest layer (which still holds once the publisher sends less).
TEST(ForwarderSwitch, AViewerBelowTheLowestLayerLimitsThePublisher) {
  for (bool remb : {true, false}) {
    SCOPED_TRACE(remb ? "REMB" : "send side");
    Stream s;
    s.forwarder.add_viewer(1, target());
    s.forwarder.add_viewer(2, target());
    s.run(40);
    EXPECT_FALSE(s.forwarder.publisher_limit(s.now));
    if (remb) {
      s.forwarder.set_estimate(1, 20'000);
    } else {
      s.forwarder.set_send_side_estimate(1, 300'000, s.now);
      s.forwarder.set_send_side_estimate(1, 20'000, s.now);
    }
    s.run(21);
    EXPECT_EQ(s.forwarder.current_layer(1), 2u);
    EXPECT_EQ(s.forwarder.current_layer(2), 0u);
    if (!remb) s.forwarder.set_send_side_estimate(1, 30'000, s.now);  // the lowest layer's rate or so
    EXPECT_EQ(s.forwarder.publisher_limit(s.now), remb ? 20'000 : 30'000);
    if (remb) s.forwarder.set_estimate(1, 5'000'000);
    else s.run(150);
    EXPECT_FALSE(s.forwarder.publisher_limit(s.now));
  }
}

TEST(ForwarderSwitch, WhatThePublisherIsTold) {
  const Instant t0{};
  struct Case {
    const char* name;
    std::optional<double> limit, asked;
    Duration since;  // the last request
    std::optional<double> told;
  } cases[] = {
      {"nothing asked, nothing to ask", std::nullopt, std::nullopt, 0s, std::nullopt},
      {"a first limit", 800'000, std::nullopt, 0s, 800'000},
      {"the same within a second", 800'000, 800'000, 500ms, std::nullopt},
      {"within 5 %", 820'000, 800'000, 500ms, std::nullopt},
      {"the same again after a second", 800'000, 800'000, 1s, 800'000},
      {"moved by 5 %", 760'000, 800'000, 100ms, 760'000},
      {"lifted", std::nullopt, 800'000, 100ms, kNoPublisherLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(publisher_request(c.limit, c.asked, c.asked ? std::optional(t0) : std::nullopt, t0 + c.since), c.told);
  }
}

TEST(ForwarderSwitch, ALayerThatStopsFlowingIsLeft) {
  Stream s;
  s.forwarder.add_viewer(1, target());
  s.run(31);
  ASSERT_EQ(s.forwarder.current_layer(1), 0u);
  // The top layer stops: after the rate window the viewer wants the next one down.
  s.keyframe_at[0] = [](std::uint64_t) { return false; };
  for (int i = 0; i < 70; ++i) {
    for (std::size_t l = 1; l < 3; ++l) {
      std::vector<std::uint8_t> payload(kFrameBytes[l], 0);
      payload[0] = s.keyframe_at[l](s.frame) ? 0x65 : 0x41;
      s.feed(Stream::packet("0", l == 1 ? "360" : "180", kH264, s.seq[l]++, 3000 * s.frame, std::move(payload), s.now),
             l);
    }
    ++s.frame;
    s.now += 33ms;
  }
  EXPECT_EQ(s.forwarder.current_layer(1), 1u);
}

TEST(ForwarderKeyframes, ViewerRequestsGiveOneUpstreamRequestPer300Ms) {
  Stream s;
  s.forwarder.add_viewer(1, target());
  s.forwarder.set_max_height(1, 360);
  s.run(31);
  ASSERT_EQ(s.forwarder.current_layer(1), 1u);
  s.plis.clear();
  const auto plis = s.forwarder.counters().plis;
  s.now += 1s;

  const std::array<Duration, 6> at = {0ms, 100ms, 250ms, 299ms, 300ms, 650ms};
  const Instant base = s.now;
  for (auto d : at) {
    s.forwarder.request_keyframe(1, base + d);
    s.collect(std::nullopt);
  }
  EXPECT_EQ(s.plis, (std::vector<std::optional<std::string>>{"360", "360", "360"}));
  EXPECT_EQ(s.forwarder.counters(1)->keyframe_requests, 6u);
  EXPECT_EQ(s.forwarder.counters().plis - plis, 3u);

  // Requests of two viewers on two layers are spaced per layer, not together.
  s.forwarder.add_viewer(2, target());
  s.run(31);
  ASSERT_EQ(s.forwarder.current_layer(2), 0u);
  s.plis.clear();
  s.forwarder.request_keyframe(1, s.now + 1s);
  s.forwarder.request_keyframe(2, s.now + 1s);
  s.forwarder.request_keyframe(2, s.now + 1s + 10ms);
  s.collect(std::nullopt);
  EXPECT_EQ(s.plis, (std::vector<std::optional<std::string>>{"360", "720"}));
}

TEST(ForwarderDrops, UnknownRidsPayloadTypesAndLinesAreNotForwarded) {
  Stream s;
  s.forwarder.add_viewer(1, target());
  s.run(3);
  const auto writes = s.writes.size();
  const auto dropped = s.forwarder.counters().dropped;
  s.feed(Stream::packet("0", "999", kH264, 1, 0, {0x65, 0}, s.now), std::nullopt);  // unknown rid
  s.feed(Stream::packet("0", "720", 55, s.seq[0]++, 0, {0x65, 0}, s.now), std::nullopt);  // unknown type
  s.feed(Stream::packet("0", std::nullopt, kH264, 2, 0, {0x65, 0}, s.now), std::nullopt);  // no rid on a ladder
  s.feed(Stream::packet("7", std::nullopt, kOpus, 3, 0, {0xfc}, s.now), std::nullopt);  // unknown line
  s.feed(Stream::packet("1", "720", kOpus, 4, 0, {0xfc}, s.now), std::nullopt);  // audio with a rid
  EXPECT_EQ(s.writes.size(), writes);
  EXPECT_EQ(s.forwarder.counters().dropped, dropped + 5);
}

TEST(ForwarderDrops, AViewerWithoutTheVideoCodecGetsAudioOnly) {
  Stream s;
  s.forwarder.add_viewer(1, ForwardTarget{{opus(kViewerOpus)}});
  s.run(40);
  EXPECT_TRUE(s.of(1, true).empty());
  EXPECT_EQ(s.of(1, false).size(), 40u);
  EXPECT_EQ(s.forwarder.counters(1)->dropped, 10u);  // every top-layer packet from the keyframe on
}

TEST(ForwarderAudio, EveryViewerGetsAudioWithItsOwnNumbersAndPayloadType) {
  Stream s;
  s.forwarder.add_viewer(1, target());
  s.forwarder.add_viewer(2, ForwardTarget{{h264(kViewerH264), opus(109)}});
  s.forwarder.set_max_height(2, 180);
  s.run(35);
  s.forwarder.add_viewer(3, target());
  s.run(5);
  for (LegId v : {1, 2, 3}) {
    auto audio = s.of(v, false);
    ASSERT_EQ(audio.size(), v == 3 ? 5u : 40u) << "viewer " << v;
    EXPECT_EQ(audio.front().sequence, 0u);
    for (std::size_t i = 0; i < audio.size(); ++i) {
      EXPECT_EQ(audio[i].sequence, i);
      EXPECT_EQ(audio[i].payload_type, v == 2 ? 109 : kViewerOpus);
    }
  }
  EXPECT_EQ(s.forwarder.current_layer(1), 0u);
  EXPECT_EQ(s.forwarder.current_layer(2), 2u);
  EXPECT_EQ(s.forwarder.current_layer(3), std::nullopt);  // joined between keyframes
  EXPECT_TRUE(s.of(3, true).empty());
  EXPECT_FALSE(s.plis.empty());
}

TEST(ForwarderSequence, ARepairedPacketTakesItsOwnPlaceNotTheNextNumber) {
  Stream s;
  s.forwarder.add_viewer(1, target());
  s.forwarder.set_max_height(1, 180);
  s.run(33);
  // Layer 180 loses a packet on the first hop; its repair comes after the next one.
  const auto lost = s.seq[2]++;
  s.feed(Stream::packet("0", "180", kH264, s.seq[2]++, 0, {0x41, 2}, s.now), 2u);
  auto repaired = Stream::packet("0", "180", kH264, lost, 0, {0x41, 2}, s.now);
  repaired.repaired = true;
  s.feed(std::move(repaired), 2u);
  auto video = s.of(1, true);
  ASSERT_GE(video.size(), 5u);
  const auto n = video.size();
  EXPECT_EQ(video[n - 2].sequence, video[n - 3].sequence + 2);  // the gap stays for the viewer to see
  EXPECT_EQ(video[n - 1].sequence, video[n - 3].sequence + 1);  // and the repair fills it
  // A packet from before the layer's first keyframe is not sent.
  s.feed(Stream::packet("0", "180", kH264, 9000 - 1, 0, {0x41, 2}, s.now), 2u);
  EXPECT_EQ(s.of(1, true).size(), n);
}

TEST(ForwarderViewers, ARemovedViewerGetsNothingMore) {
  Stream s;
  s.forwarder.add_viewer(1, target());
  s.forwarder.add_viewer(2, target());
  s.run(31);
  s.forwarder.remove_viewer(1);
  EXPECT_FALSE(s.forwarder.has_viewer(1));
  auto before = s.of(1, true).size() + s.of(1, false).size();
  s.run(3);
  EXPECT_EQ(s.of(1, true).size() + s.of(1, false).size(), before);
  EXPECT_EQ(s.of(2, true).size(), 4u);
  EXPECT_EQ(s.forwarder.viewers(), std::vector<LegId>{2});
}

TEST(ForwarderLadder, RidsBecomeLayersWithTheirHeights) {
  auto ladder = ladder_of_rids({"1080", "720", "low"});
  ASSERT_EQ(ladder.size(), 3u);
  EXPECT_EQ(ladder[0].height, 1080u);
  EXPECT_EQ(ladder[1].height, 720u);
  EXPECT_EQ(ladder[2].rid, "low");
  EXPECT_EQ(ladder[2].height, std::nullopt);
  auto single = ladder_of_rids({});
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].rid, std::nullopt);
}

TEST(ForwarderLadder, AStreamWithoutSimulcastIsForwardedWhole) {
  Forwarder f({"v", std::nullopt, ladder_of_rids({}), {h264(kH264)}});
  f.add_viewer(1, target());
  Instant now{};
  for (std::uint64_t i = 0; i < 4; ++i) {
    f.on_packet(Stream::packet("v", std::nullopt, kH264, 40 + i, 3000 * i, {i == 0 ? std::uint8_t{0x65} : std::uint8_t{0x41}}, now));
    now += 33ms;
  }
  ASSERT_EQ(f.actions().writes.size(), 4u);
  EXPECT_EQ(f.actions().writes[3].sequence, 3u);
  EXPECT_EQ(f.actions().writes[3].timestamp, 9000u);
  ASSERT_EQ(f.actions().switches.size(), 1u);
  EXPECT_EQ(f.actions().switches[0].rid, std::nullopt);
}

}  // namespace
}  // namespace tavimo::room_server
