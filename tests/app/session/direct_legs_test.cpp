// The direct legs' pure parts: the relay-candidate test and the offer rewrite, the relay mode of the test
// switches, the media report's legs, the stalled and removed direct viewers, a direct viewer's codecs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "app/session/direct_legs.hpp"
#include "app/session/direct_signalling.hpp"
#include "core/env.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;
using client::DirectRelayMode;

// Checks the decisions behind direct connections on plain values, with no sockets and no running
// session. Candidate lines are classified as relay or not, and the same test then drives both the
// refusal of single candidates and the rewriting of an offer. The test switches, set by hand or
// read from the environment, resolve to one relay mode and also change the route that a media
// report gives for a leg. The last tests work on a list of viewers keyed by epoch and on the
// codecs offered to one viewer.
TEST(DirectLegs, RelayCandidateIsTheTokenAfterTheFirstTyp) {
  struct Case {
    const char* line;
    bool relay;
  };
  // The word after typ must be exactly relay. A tab separates words as well as a space does, a typ
  // at the end of the line has no word after it, and relayed does not match.
  const Case cases[] = {
      {"candidate:1 1 udp 16777215 10.0.0.1 4000 typ relay raddr 1.2.3.4 rport 5", true},
      {"a=candidate:1 1 udp 16777215 10.0.0.1 4000 typ\trelay", true},
      {"candidate:1 1 udp 2130706431 10.0.0.1 4000 typ host", false},
      // Only the first "typ" counts: a reflexive candidate that names relay later on is not one.
      {"candidate:1 1 udp 1694498815 1.2.3.4 4000 typ srflx raddr 10.0.0.1 rport 5 typ relay", false},
      {"candidate:1 1 udp 1 10.0.0.1 4000 typ", false},
      {"candidate:1 1 udp 1 10.0.0.1 4000 relay", false},
      {"candidate:1 1 udp 1 10.0.0.1 4000 typ relayed", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(is_relay_candidate(c.line), c.relay);
    // Only NoRelay refuses candidates, and only relay ones. RelayOnly refuses nothing here, not
    // even the host candidate of the third row.
    EXPECT_EQ(refuses_relay_candidate(DirectRelayMode::NoRelay, c.line), c.relay);
    EXPECT_FALSE(refuses_relay_candidate(DirectRelayMode::Any, c.line));
    EXPECT_FALSE(refuses_relay_candidate(DirectRelayMode::RelayOnly, c.line));
  }
}

TEST(DirectLegs, OfferRewriteDropsOnlyRelayCandidateLines) {
  // The ufrag line contains "typ relay" but is no candidate line, so it must survive. Its bare
  // newline also checks that line ends are kept as they came and not turned into CRLF.
  const std::string sdp =
      "v=0\r\n"
      "a=candidate:1 1 udp 2130706431 10.0.0.1 4000 typ host\r\n"
      "a=candidate:2 1 udp 16777215 5.6.7.8 4001 typ relay raddr 1.2.3.4 rport 5\r\n"
      "a=ice-ufrag:relay typ relay\n"
      "a=candidate:3 1 udp 16777215 5.6.7.8 4002 typ relay";  // last line without an end
  // A dropped line takes its own line end with it, so the result ends with the newline of the
  // ufrag line although the input ended without one.
  EXPECT_EQ(drop_relay_candidate_lines(sdp),
            "v=0\r\n"
            "a=candidate:1 1 udp 2130706431 10.0.0.1 4000 typ host\r\n"
            "a=ice-ufrag:relay typ relay\n");
  EXPECT_EQ(drop_relay_candidate_lines(""), "");
}

TEST(DirectLegs, RelayModeOfTheSwitches) {
  struct Case {
    bool relay, no_relay, supervisor;
    DirectRelayMode mode;
  };
  // RelayOnly wins over NoRelay, whether it comes from the relay switch or from the supervisor:
  // no_relay with supervisor still gives RelayOnly. NoRelay needs no_relay alone.
  const Case cases[] = {
      {false, false, false, DirectRelayMode::Any},     {false, false, true, DirectRelayMode::RelayOnly},
      {true, false, false, DirectRelayMode::RelayOnly}, {false, true, false, DirectRelayMode::NoRelay},
      {true, true, false, DirectRelayMode::RelayOnly},  {false, true, true, DirectRelayMode::RelayOnly},
  };
  for (const auto& c : cases) {
    DirectSwitches s;
    s.relay = c.relay;
    s.no_relay = c.no_relay;
    EXPECT_EQ(direct_test_switch(s, c.supervisor), c.mode) << c.relay << c.no_relay << c.supervisor;
  }
  DirectSwitches no_relay_alone;
  no_relay_alone.no_relay = true;
  // Relay routes are hidden only while no_relay is on and relay is off; turning relay on as well
  // brings them back.
  EXPECT_FALSE(no_relay_alone.reports_relay());
  no_relay_alone.relay = true;
  EXPECT_TRUE(no_relay_alone.reports_relay());
  EXPECT_TRUE(DirectSwitches{}.reports_relay());
}

// Each test runs in a process of its own: the variables set here reach no other test.
TEST(DirectLegs, SwitchesFromTheEnvironmentTakeOnlyTheirExactValues) {
  struct Case {
    const char* drop;
    const char* layer;
    const char* relay;
    const char* no_relay;
    bool want_drop, want_light, want_relay, want_no_relay;
    DirectRelayMode mode;
  };
  // A null pointer leaves the variable unset. In the third row "true", "1" and "0" are not the
  // values their switches accept, while no_relay gets its exact "1", so the mode is NoRelay. A
  // leading space or a capital letter is enough to miss, as in the last row.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, false, false, false, false, DirectRelayMode::Any},
      {"1", "light", "1", "1", true, true, true, true, DirectRelayMode::RelayOnly},
      {"true", "1", "0", "1", false, false, false, true, DirectRelayMode::NoRelay},
      {" 1", "Light", "", "yes", false, false, false, false, DirectRelayMode::Any},
  };
  auto put = [](const char* name, const char* value) {
    // The last argument lets a row replace the value that the row before it left behind.
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  };
  for (const auto& c : cases) {
    put("TAVIMO_TEST_P2P_DROP", c.drop);
    put("TAVIMO_TEST_DIRECT_LAYER", c.layer);
    put("TAVIMO_TEST_P2P_RELAY", c.relay);
    put("TAVIMO_TEST_P2P_NO_RELAY", c.no_relay);
    // Remembered values have to go after the variables change and before from_env reads them, or a
    // row could see the settings of the previous one.
    core::env_forget_for_tests();
    const auto s = DirectSwitches::from_env();
    SCOPED_TRACE(c.drop ? c.drop : "unset");
    EXPECT_EQ(s.drop, c.want_drop);
    EXPECT_EQ(s.light_layer, c.want_light);
    EXPECT_EQ(s.relay, c.want_relay);
    EXPECT_EQ(s.no_relay, c.want_no_relay);
    EXPECT_EQ(s.mode, c.mode);
  }
  for (const char* name : {"TAVIMO_TEST_P2P_DROP", "TAVIMO_TEST_DIRECT_LAYER", "TAVIMO_TEST_P2P_RELAY", "TAVIMO_TEST_P2P_NO_RELAY"})
    ::unsetenv(name);
  core::env_forget_for_tests();
}

// The session ids are fixed at 4 and 7, so the legs of a test differ just by epoch, traffic, relay
// usage and policy.
MediaReportCandidate report_candidate(std::uint64_t epoch, std::uint64_t sent, std::uint64_t received, std::uint8_t usage = 0,
                               bool policy = false) {
  return {SessionId{4}, epoch, SessionId{7}, sent, received, usage, policy};
}

TEST(DirectLegs, MediaReportLeavesOutSilentLegsAndTakesAtMost64) {
  // Epoch 1 has no traffic either way and drops out. Epochs 2 and 3 have traffic in one direction
  // only, which is enough to be reported, and usage 1, 2 and 3 become RelayLocal, RelayRemote and
  // RelayBoth.
  std::vector<MediaReportCandidate> candidates{report_candidate(1, 0, 0), report_candidate(2, 10, 0, 1), report_candidate(3, 0, 5, 2),
                                               report_candidate(4, 1, 1, 3)};
  auto legs = media_report_legs(candidates, {});
  ASSERT_EQ(legs.size(), 3u);
  EXPECT_EQ(legs[0], (protocol::MediaReportLeg{SessionId{4}, 2, SessionId{7}, protocol::LegRoute::RelayLocal, 10, 0}));
  EXPECT_EQ(legs[1].route, protocol::LegRoute::RelayRemote);
  EXPECT_EQ(legs[2].route, protocol::LegRoute::RelayBoth);

  // The no-relay switch alone reports every leg as direct, unless the leg's relay policy is on.
  DirectSwitches no_relay;
  no_relay.no_relay = true;
  // Both legs have usage 3 and differ only in the policy flag, so the flag alone decides between
  // Direct and RelayBoth.
  std::vector<MediaReportCandidate> relayed{report_candidate(1, 1, 0, 3), report_candidate(2, 1, 0, 3, true)};
  legs = media_report_legs(relayed, no_relay);
  ASSERT_EQ(legs.size(), 2u);
  EXPECT_EQ(legs[0].route, protocol::LegRoute::Direct);
  EXPECT_EQ(legs[1].route, protocol::LegRoute::RelayBoth);

  std::vector<MediaReportCandidate> many;
  many.push_back(report_candidate(0, 0, 0));  // silent ones do not take a place
  // With 70 legs that carry traffic, the first 64 in list order are reported and epochs 65 to 70
  // are cut off.
  for (std::uint64_t i = 1; i <= 70; ++i) many.push_back(report_candidate(i, i, 0));
  legs = media_report_legs(many, {});
  ASSERT_EQ(legs.size(), kMediaReportLegs);
  EXPECT_EQ(legs.front().epoch, 1u);
  EXPECT_EQ(legs.back().epoch, 64u);
}

TEST(DirectLegs, StalledViewersAndRemoval) {
  const core::Instant t0{};
  std::vector<DirectConnection> direct(5);
  for (std::size_t i = 0; i < direct.size(); ++i) direct[i].epoch = i + 1;
  direct[0].set_up_at = t0;                  // 10 s old, never carried media: stalled
  direct[1].set_up_at = t0 + 100ms;          // 9.9 s old: kept
  direct[2].set_up_at = t0;                  // carried media
  direct[2].reported = true;
  direct[3].set_up_at = t0;                  // marked lost by the transmit side
  direct[3].failed = true;
  direct[4].set_up_at = t0;
  direct[4].epoch = 1;                       // a second connection of epoch 1
  // The limit includes exactly 10 s. Indexes 0 and 4 both carry epoch 1, so the key appears twice;
  // index 3 is just as old but already failed, so it is left out.
  EXPECT_EQ(stalled_direct_viewers(direct, t0 + 10s), (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(direct_viewer_keys(direct), (std::vector<std::uint64_t>{1, 2, 3, 4, 1}));
  // Removal goes by epoch, so one call takes both connections of epoch 1 and returns 2. The others
  // keep their order.
  EXPECT_EQ(remove_direct_viewer(direct, 1), 2u);
  EXPECT_EQ(direct_viewer_keys(direct), (std::vector<std::uint64_t>{2, 3, 4}));
  // An unknown epoch returns 0 and leaves the list as it was.
  EXPECT_EQ(remove_direct_viewer(direct, 9), 0u);
  EXPECT_EQ(direct.size(), 3u);
}

TEST(DirectLegs, DirectViewerCodecsAddTheLightLayersCodec) {
  // Collecting into a set makes the comparison ignore the order of the codecs and repeated entries
  // for one codec.
  auto videos = [](const rtc::PeerConfig& c) {
    std::set<rtc::Codec> out;
    for (const auto& p : c.codecs)
      if (rtc::is_video(p.codec)) out.insert(p.codec);
    return out;
  };
  using V = settings::VideoCodec;
  EXPECT_EQ(videos(direct_viewer_media_config(V::Av1, {}, true, false)), (std::set{rtc::Codec::Av1}));
  // The second argument is the light layer's codec. It joins the main one when it is H264 or H265,
  // adds nothing new when both are equal, and Vp8 is left out.
  EXPECT_EQ(videos(direct_viewer_media_config(V::Av1, V::H264, true, false)), (std::set{rtc::Codec::H264, rtc::Codec::Av1}));
  EXPECT_EQ(videos(direct_viewer_media_config(V::Vp9, V::H265, true, false)), (std::set{rtc::Codec::H265, rtc::Codec::Vp9}));
  EXPECT_EQ(videos(direct_viewer_media_config(V::H264, V::H264, true, false)), (std::set{rtc::Codec::H264}));
  EXPECT_EQ(videos(direct_viewer_media_config(V::H264, V::Vp8, true, false)), (std::set{rtc::Codec::H264}));
  // The third argument turns audio on; with false no Opus entry may remain.
  auto no_audio = direct_viewer_media_config(V::H264, {}, false, false);
  EXPECT_TRUE(std::none_of(no_audio.codecs.begin(), no_audio.codecs.end(),
                           [](const rtc::PayloadParams& p) { return p.codec == rtc::Codec::Opus; }));
}

}  // namespace
}  // namespace tavimo::session
