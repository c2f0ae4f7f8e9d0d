/*
 * Checks how a payload type is picked from negotiated entries, and how the local codec list is
 * narrowed to the wanted codec. A lookup needs a media section for the side asked for, ignores
 * entries outside that section's listed types, and chooses by codec and, for H.264 and H.265, by
 * format parameters as well. It yields a payload type or an error, which text_of turns into one
 * string so that a table row can state either.
 */
#include "app/session/payload_lookup.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavimo::session {
namespace {

rtc::PayloadParams entry(std::uint8_t pt, rtc::Codec codec, std::string fmtp = {}) {
  rtc::PayloadParams p;
  p.pt = pt;
  p.codec = codec;
  p.clock_rate = codec == rtc::Codec::Opus ? 48000 : 90000;
  p.format = rtc::FormatParams::parse(fmtp);
  return p;
}

std::string text_of(const std::expected<std::uint8_t, client::PeerError>& r) {
  return r ? std::to_string(*r) : r.error().to_string();
}

struct LookupCase {
  const char* name;
  // Holds optional payload type lists, video then audio, and the entries. No list means that side
  // has no media; an empty list means it has media and puts no restriction on the entries.
  NegotiatedMedia media;
  settings::VideoCodec codec;
  bool main10;
  std::string expected;  // payload type, or the error's text
};

TEST(PayloadLookup, VideoByCodec) {
  // Same packetization mode as h264_main but another profile. Main is preferred even when this
  // entry comes first, yet this one is returned if no entry qualifies.
  const auto h264_baseline = entry(100, rtc::Codec::H264, "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1");
  const auto h264_main = entry(102, rtc::Codec::H264, "profile-level-id=4d001f;packetization-mode=1;level-asymmetry-allowed=1");
  // The Main profile alone is not enough: with packetization-mode 0 it does not qualify, so the
  // lookup falls back to the first H.264 entry, 100.
  const auto h264_main_mode0 = entry(104, rtc::Codec::H264, "profile-level-id=4d001f;packetization-mode=0;level-asymmetry-allowed=1");
  const auto h265_main = entry(98, rtc::Codec::H265, "profile-id=1;tier-flag=0;level-id=93");
  const auto h265_main10 = entry(106, rtc::Codec::H265, "profile-id=2;tier-flag=0;level-id=180");
  // Names profile 2 but neither tier nor level, and such an entry is treated as Main. With
  // h265_main10 listed first and Main wanted, the result is therefore 108, not 106.
  const auto h265_bare10 = entry(108, rtc::Codec::H265, "profile-id=2");
  const auto vp9 = entry(96, rtc::Codec::Vp9);
  const auto opus = entry(111, rtc::Codec::Opus);

  // Main10 is a preference, not a demand: when only Main was answered, 98 is returned instead of
  // an error.
  const std::vector<LookupCase> cases = {
      {"h264 main chosen over earlier baseline", {std::vector<std::uint8_t>{}, {}, {h264_baseline, h264_main}},
       settings::VideoCodec::H264, false, "102"},
      {"h264 none qualifies: first", {std::vector<std::uint8_t>{}, {}, {h264_baseline, h264_main_mode0}},
       settings::VideoCodec::H264, false, "100"},
      {"h265 main10 wanted", {std::vector<std::uint8_t>{}, {}, {h265_main, h265_main10}}, settings::VideoCodec::H265,
       true, "106"},
      {"h265 main wanted", {std::vector<std::uint8_t>{}, {}, {h265_main10, h265_main}}, settings::VideoCodec::H265,
       false, "98"},
      {"h265 main10 wanted, only main answered", {std::vector<std::uint8_t>{}, {}, {h265_main}},
       settings::VideoCodec::H265, true, "98"},
      {"h265 incomplete entry counts as main", {std::vector<std::uint8_t>{}, {}, {h265_main10, h265_bare10}},
       settings::VideoCodec::H265, false, "108"},
      {"listed types filter the entries", {std::vector<std::uint8_t>{102}, {}, {h264_baseline, h264_main_mode0, h264_main}},
       settings::VideoCodec::H264, false, "102"},
      {"vp9 by code", {std::vector<std::uint8_t>{}, {}, {opus, vp9}}, settings::VideoCodec::Vp9, false, "96"},
      {"no video media", {std::nullopt, std::vector<std::uint8_t>{}, {vp9}}, settings::VideoCodec::Vp9, false,
       "rtc: no Video media on this leg"},
      {"codec not negotiated", {std::vector<std::uint8_t>{}, {}, {vp9}}, settings::VideoCodec::Av1, false,
       "rtc: Av1 not negotiated"},
      {"listed types exclude every entry", {std::vector<std::uint8_t>{97}, {}, {vp9}}, settings::VideoCodec::Vp9,
       false, "rtc: Vp9 not negotiated"},
      {"vp8", {std::vector<std::uint8_t>{}, {}, {h264_main}}, settings::VideoCodec::Vp8, false,
       "rtc: Vp8 not negotiated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(find_entries_for_kind(c.media, c.codec, c.main10)), c.expected);
  }
}

TEST(PayloadLookup, AudioOpus) {
  NegotiatedMedia media{std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{}, {entry(96, rtc::Codec::Vp9), entry(111, rtc::Codec::Opus)}};
  EXPECT_EQ(text_of(find_entry_by_code(media, MediaSide::Audio, rtc::Codec::Opus)), "111");
  // The Opus entry is still there, but without an audio section it must not be found.
  media.audio.reset();
  EXPECT_EQ(text_of(find_entry_by_code(media, MediaSide::Audio, rtc::Codec::Opus)), "rtc: no Audio media on this leg");
  media.audio = std::vector<std::uint8_t>{};
  // Removes Opus, the last entry. The audio section is back, so the error changes from missing
  // media to missing codec.
  media.entries.pop_back();
  EXPECT_EQ(text_of(find_entry_by_code(media, MediaSide::Audio, rtc::Codec::Opus)), "rtc: Opus not negotiated");
}

TEST(PayloadLookup, MediaConfigKeepsOnlyTheCodec) {
  struct Case {
    settings::VideoCodec codec;
    bool audio;
    bool main10;
  };
  for (const auto c : {Case{settings::VideoCodec::H264, true, false}, Case{settings::VideoCodec::H265, false, true},
                       Case{settings::VideoCodec::H265, true, false}, Case{settings::VideoCodec::Av1, false, false}}) {
    SCOPED_TRACE(static_cast<int>(c.codec));
    const auto config = rtc_media_config(c.codec, c.audio, c.main10);
    // The checks inside the loop run only for codecs that are listed; these flags make a missing
    // one fail too.
    bool has_opus = false;
    bool has_main10 = false;
    bool has_video = false;
    for (const auto& p : config.codecs) {
      if (rtc::is_video(p.codec)) {
        EXPECT_EQ(p.codec, rtc_codec(c.codec));
        has_video = true;
      }
      if (p.codec == rtc::Codec::Opus) {
        has_opus = true;
        EXPECT_EQ(p.pt, 111);
        EXPECT_EQ(p.resend, std::optional<std::uint8_t>(112));
      }
      if (p.codec == rtc::Codec::H265 && p.pt == 106) {
        has_main10 = true;
        EXPECT_EQ(p.resend, std::optional<std::uint8_t>(110));
        EXPECT_EQ(p.format.profile_id, std::optional<std::uint8_t>(2));
        EXPECT_EQ(p.format.level_id, std::optional<std::uint8_t>(180));
      }
    }
    EXPECT_TRUE(has_video);
    EXPECT_EQ(has_opus, c.audio);
    EXPECT_EQ(has_main10, c.codec == settings::VideoCodec::H265 && c.main10);
    EXPECT_TRUE(config.rtp_mode);
  }
}

}  // namespace
}  // namespace tavimo::session
