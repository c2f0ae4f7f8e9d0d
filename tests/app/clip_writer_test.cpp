/*
 * Checks the parts of clip saving that need no running pipeline: the GStreamer launch text, the
 * cleaned file label, the packet times and the target folder. The time tests turn RTP timestamps
 * into nanoseconds from the clip's start, with video starting at zero and audio placed relative to
 * the arrival of the first video packet.
 */
#include "app/clip_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/clip_dir.hpp"
#include "app/settings/settings.hpp"

namespace tavimo::app {
namespace {

using decode::BufferedPacket;
using decode::VideoCodec;
using namespace std::chrono_literals;

TEST(ClipLaunchText, GoldenForEachCodecWithAndWithoutAudio) {
  const std::string video = "appsrc name=v format=time caps=\"application/x-rtp,media=video,encoding-name=";
  const std::string rtp = ",clock-rate=90000,payload=96\" ! ";
  const std::string mp4 = " ! mp4mux name=mux faststart=true ! filesink name=file";
  // This branch ends in "mux.", so it links to the element by name. Both containers must therefore
  // call their muxer "mux", which lets the same audio text follow every codec.
  const std::string audio =
      " appsrc name=a format=time caps=\"application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,"
      "payload=111\" ! rtpopusdepay ! opusparse ! mux.";
  struct Case {
    VideoCodec codec;
    std::string text;
    std::string_view extension;
  };
  const Case cases[] = {
      {VideoCodec::H264,
       video + "H264" + rtp + "rtph264depay ! h264parse ! video/x-h264,stream-format=avc,alignment=au" + mp4, "mp4"},
      {VideoCodec::H265,
       video + "H265" + rtp + "rtph265depay ! h265parse ! video/x-h265,stream-format=hvc1,alignment=au" + mp4, "mp4"},
      {VideoCodec::Vp9, video + "VP9" + rtp + "rtpvp9depay ! vp9parse" + mp4, "mp4"},
      {VideoCodec::Av1,
       video + "AV1" + rtp + "rtpav1depay ! av1parse ! video/x-av1,stream-format=obu-stream,alignment=tu" + mp4, "mp4"},
      {VideoCodec::Vp8, video + "VP8" + rtp + "rtpvp8depay ! webmmux name=mux ! filesink name=file", "webm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(decode::video_codec_name(c.codec));
    EXPECT_EQ(clip_launch_text(c.codec, false), c.text);
    EXPECT_EQ(clip_launch_text(c.codec, true), c.text + audio);
    EXPECT_EQ(clip_extension(c.codec), c.extension);
  }
}

TEST(ClipLabel, OnePathComponentOfSafeCharacters) {
  // One underscore replaces each character, not each byte: "ú" takes two bytes in UTF-8 but yields
  // one. Dots are replaced too, so ".." cannot name the parent folder. The literal "a\xff" "b" is
  // split because the escape would otherwise swallow the "b" as another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"Ana Lúcia / Casa", "Ana L_cia _ Casa"},
      {"  \t ", "clipe"},
      {"", "clipe"},
      {"../x", "___x"},
      {"..", "__"},
      {"  Bia-2_b  ", "Bia-2_b"},
      {"a\xff" "b", "a_b"},
      {"日本", "__"},
      {"$(rm -rf ~)", "__rm -rf __"},
  };
  for (const auto& [label, cleaned] : cases) EXPECT_EQ(sanitize_clip_label(label), cleaned) << label;
}

BufferedPacket clip_timed(std::uint32_t ts, core::Instant arrival = {}) {
  BufferedPacket p;
  p.rtp_timestamp = ts;
  p.arrival = arrival;
  return p;
}

TEST(ClipTimes, VideoFromSignedTimestampSteps) {
  using Times = std::vector<std::optional<std::uint64_t>>;
  // A wrap across 2^32 keeps increasing.
  std::vector<BufferedPacket> wrap{clip_timed(0xFFFFF000u), clip_timed(0xFFFFFFFFu), clip_timed(0x00000BB7u)};
  // The first step is 0xFFF = 4095 ticks. The next crosses the wrap with 3000 ticks, making 7095,
  // at 90000 ticks per second.
  EXPECT_EQ(clip_video_times(wrap), (Times{0, 4095 * 1'000'000'000ull / 90'000, 7095 * 1'000'000'000ull / 90'000}));
  // A packet before the first is skipped; the running sum goes on from it.
  std::vector<BufferedPacket> back{clip_timed(90'000), clip_timed(87'000), clip_timed(93'000)};
  // The steps are -3000 and +6000, so the sum ends at 3000 ticks, or 33.3 ms.
  EXPECT_EQ(clip_video_times(back), (Times{0, std::nullopt, 33'333'333}));
  // Far steps saturate before the division instead of wrapping.
  std::vector<BufferedPacket> far;
  // 0x7FFFFFFF is the largest forward step a signed 32-bit difference can show. After 4095 of them
  // the sum is about 8.8e12 ticks, and multiplied by 1e9 that exceeds the signed 64-bit range.
  for (int i = 0; i < 1 << 12; ++i) far.push_back(clip_timed(static_cast<std::uint32_t>(i) * 0x7FFFFFFFu));
  auto t = clip_video_times(far);
  ASSERT_TRUE(t.back());
  EXPECT_EQ(*t.back(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 90'000));
}

TEST(ClipTimes, AudioFromTheFirstVideoArrival) {
  using Times = std::vector<std::optional<std::uint64_t>>;
  const core::Instant video{10s};
  std::vector<BufferedPacket> later{clip_timed(1000, video + 250ms), clip_timed(1960, video + 270ms), clip_timed(40, video)};
  // Only the first arrival sets the offset; after that the 48 kHz timestamps count. 960 ticks add
  // 20 ms, and the step back of 1920 takes off 40 ms, giving 230 ms even though that packet
  // arrived with the video.
  EXPECT_EQ(clip_audio_times(later, video), (Times{250'000'000, 270'000'000, 250'000'000 - 20'000'000}));
  // Audio that arrived before the video starts at 0; what lies before that is skipped.
  std::vector<BufferedPacket> earlier{clip_timed(5000, video - 1s), clip_timed(4040, video), clip_timed(5960, video)};
  // The second packet lies 960 ticks before the start and is skipped, but its step still counts:
  // -960 + 1920 leaves 960 ticks, or 20 ms.
  EXPECT_EQ(clip_audio_times(earlier, video), (Times{0, std::nullopt, 20'000'000}));
  EXPECT_TRUE(clip_audio_times({}, video).empty());
}

TEST(ClipFolder, EffectiveFolderTrimsAndFallsBack) {
  settings::Settings s;
  s.clip_dir = "  /srv/clipes  ";
  EXPECT_EQ(effective_clip_dir(s), std::filesystem::path("/srv/clipes"));
  // A folder of nothing but whitespace counts as unset after trimming.
  s.clip_dir = " \t ";
  EXPECT_EQ(effective_clip_dir(s), default_clip_dir());
}

}  // namespace
}  // namespace tavimo::app
