/*
 * Pins the text of the GStreamer pipeline descriptions built for receiving video and audio.
 * Expected strings are put together from constants kept here, so a change in the builder or in an
 * element profile shows up as a difference. One test compares chosen cases with whole strings;
 * another goes through the decoders of both profiles with each mix of latency mode, bit depth and
 * GPU frames, and checks what must hold between the variants. Audio is compared as whole strings
 * with the sink at the end.
 */
#include "app/decode/receive_description.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavimo::decode {
namespace {

// The caps quote is left open: each case supplies the caps and video() closes it.
// do-timestamp=true has appsrc stamp packets as they arrive.
constexpr const char* kVideoHead = "appsrc name=src is-live=true format=time do-timestamp=true caps=\"";
// Holds one decoded frame and throws the old one away when a newer one comes, so a slow consumer
// gets the latest frame instead of a growing delay. The zeros turn off the byte and time limits.
constexpr const char* kLowQueue =
    "queue name=decoded max-size-buffers=1 max-size-bytes=0 max-size-time=0 leaky=downstream";
// Not leaky, so a full queue makes the decoder wait instead of dropping a frame.
constexpr const char* kBufQueue = "queue name=decoded max-size-buffers=3 max-size-bytes=0 max-size-time=0";
constexpr const char* kLowSink = "appsink name=frames sync=false max-buffers=1 drop=true";
// Frames wait for their time here. One that is more than 40 ms late (the value is in nanoseconds)
// is dropped, and qos=true reports lateness upstream.
constexpr const char* kBufSink = "appsink name=frames sync=true qos=true max-lateness=40000000 max-buffers=2 drop=true";
// Carries its own trailing separator, so video() can leave it out without leaving an empty
// element.
constexpr const char* kJitter = "rtpjitterbuffer name=video_jitter latency=200 ! ";

struct VideoCase {
  const char* what;
  bool windows;
  VideoCodec codec;
  std::uint8_t pt;
  DecoderChoice decoder;
  bool low_latency;
  bool sixteen_bit;
  // A request only: software decoders ignore it, and so does a 16-bit stream on Linux.
  bool gpu_frames;
  std::string expected;
};

// low switches three parts together: no jitter buffer, the leaky queue and the unsynced sink.
// middle runs from the depayloader to the decoder, and convert_caps from the converter to the
// format in which frames leave.
std::string video(const char* caps, bool low, const char* middle, const char* convert_caps) {
  return std::string(kVideoHead) + caps + "\" ! " + (low ? "" : kJitter) + middle + " ! " + (low ? kLowQueue : kBufQueue) +
         " ! " + convert_caps + " ! " + (low ? kLowSink : kBufSink);
}

// On Windows, hardware frames stay in D3D11 memory when GPU frames are asked for and otherwise
// pass through d3d11download; on Linux they go to GL memory or through videoconvert.
// compliance=flexible appears only for low-latency H.264 on D3D11, also when the decoder name
// carries an adapter, as in d3d11h264device1dec.
const VideoCase kVideoCases[] = {
    {"h264 software low latency", true, VideoCodec::H264, 96, {"avdec_h264", false}, true, false, false,
     video("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96", true,
           "rtph264depay name=depay ! h264parse ! avdec_h264 name=dec", "videoconvert ! video/x-raw,format=RGBA")},
    {"h264 d3d11 low latency gets compliance", true, VideoCodec::H264, 96, {"d3d11h264dec", true}, true, false, false,
     video("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96", true,
           "rtph264depay name=depay ! h264parse ! d3d11h264dec name=dec compliance=flexible",
           "d3d11convert ! video/x-raw(memory:D3D11Memory),format=RGBA ! d3d11download ! video/x-raw,format=RGBA")},
    {"per-adapter h264 decoder gets compliance", true, VideoCodec::H264, 7, {"d3d11h264device1dec", true}, true, false,
     true,
     video("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=7", true,
           "rtph264depay name=depay ! h264parse ! d3d11h264device1dec name=dec compliance=flexible",
           "d3d11convert ! video/x-raw(memory:D3D11Memory),format=RGBA")},
    {"buffered d3d11 h264 has no compliance", true, VideoCodec::H264, 96, {"d3d11h264dec", true}, false, false, true,
     video("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96", false,
           "rtph264depay name=depay ! h264parse ! d3d11h264dec name=dec",
           "d3d11convert ! video/x-raw(memory:D3D11Memory),format=RGBA")},
    {"h265 16-bit hardware download", true, VideoCodec::H265, 98, {"d3d11h265dec", true}, false, true, false,
     video("application/x-rtp,media=video,encoding-name=H265,clock-rate=90000,payload=98", false,
           "rtph265depay name=depay ! h265parse ! d3d11h265dec name=dec",
           "d3d11convert ! video/x-raw(memory:D3D11Memory),format=RGBA64_LE ! d3d11download ! "
           "video/x-raw,format=RGBA64_LE")},
    {"h265 16-bit software ignores gpu frames", true, VideoCodec::H265, 98, {"avdec_h265", false}, true, true, true,
     video("application/x-rtp,media=video,encoding-name=H265,clock-rate=90000,payload=98", true,
           "rtph265depay name=depay ! h265parse ! avdec_h265 name=dec", "videoconvert ! video/x-raw,format=RGBA64_LE")},
    {"vp9 buffered", true, VideoCodec::Vp9, 100, {"vp9dec", false}, false, false, false,
     video("application/x-rtp,media=video,encoding-name=VP9,clock-rate=90000,payload=100", false,
           "rtpvp9depay name=depay ! vp9parse ! vp9dec name=dec", "videoconvert ! video/x-raw,format=RGBA")},
    {"av1 hardware gpu 16-bit", true, VideoCodec::Av1, 45, {"d3d11av1dec", true}, true, true, true,
     video("application/x-rtp,media=video,encoding-name=AV1,clock-rate=90000,payload=45", true,
           "rtpav1depay name=depay ! av1parse ! d3d11av1dec name=dec",
           "d3d11convert ! video/x-raw(memory:D3D11Memory),format=RGBA64_LE")},
    {"vp8 has no parser", true, VideoCodec::Vp8, 120, {"vp8dec", false}, true, false, false,
     video("application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=120", true,
           "rtpvp8depay name=depay ! vp8dec name=dec", "videoconvert ! video/x-raw,format=RGBA")},
    {"linux hardware download", false, VideoCodec::H264, 96, {"vah264dec", true}, true, false, false,
     video("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96", true,
           "rtph264depay name=depay ! h264parse ! vah264dec name=dec", "videoconvert ! video/x-raw,format=RGBA")},
    {"linux hardware gpu frames", false, VideoCodec::H265, 96, {"vah265dec", true}, false, false, true,
     video("application/x-rtp,media=video,encoding-name=H265,clock-rate=90000,payload=96", false,
           "rtph265depay name=depay ! h265parse ! vah265dec name=dec",
           "glupload ! glcolorconvert ! video/x-raw(memory:GLMemory),format=RGBA")},
    // The GL elements have no 16-bit format: such a stream comes back to system memory.
    {"linux hardware gpu frames 16-bit downloads", false, VideoCodec::H265, 96, {"vah265dec", true}, false, true, true,
     video("application/x-rtp,media=video,encoding-name=H265,clock-rate=90000,payload=96", false,
           "rtph265depay name=depay ! h265parse ! vah265dec name=dec", "videoconvert ! video/x-raw,format=RGBA64_LE")},
    {"linux software", false, VideoCodec::Av1, 96, {"av1dec", false}, false, false, true,
     video("application/x-rtp,media=video,encoding-name=AV1,clock-rate=90000,payload=96", false,
           "rtpav1depay name=depay ! av1parse ! av1dec name=dec", "videoconvert ! video/x-raw,format=RGBA")},
};

TEST(ReceiveDescription, VideoGoldenTable) {
  for (const auto& c : kVideoCases) {
    // Both profiles are used whatever the build platform, so one run checks the Windows and the
    // Linux text.
    const auto& profile = c.windows ? windows_receive_profile() : linux_receive_profile();
    EXPECT_EQ(video_receive_description(profile, c.codec, c.pt, c.decoder, c.low_latency, c.sixteen_bit, c.gpu_frames),
              c.expected)
        << c.what;
  }
}

// Every codec x mode x depth x decoder kind x GPU frames: the pieces that must not move.
TEST(ReceiveDescription, VideoPiecesAcrossAllCombinations) {
  for (bool windows : {true, false}) {
    const auto& profile = windows ? windows_receive_profile() : linux_receive_profile();
    for (std::uint8_t ci = 0; ci < kVideoCodecCount; ++ci) {
      const VideoCodec codec = *video_codec_from_index(ci);
      for (const auto& decoder : profile.decoders[ci]) {
        // An entry without a name gives no decoder element to build a pipeline from.
        if (decoder.name.empty()) continue;
        for (bool low : {true, false})
          for (bool sixteen : {true, false})
            for (bool gpu : {true, false}) {
              const std::string d = video_receive_description(profile, codec, 96, decoder, low, sixteen, gpu);
              // Without a 16-bit GPU row, a 16-bit stream takes the download row.
              const bool row_gpu = gpu && (!sixteen || profile.gpu_sixteen_bit);
              // The 8-bit twin of d. It takes row_gpu, not gpu: where 16-bit frames cannot stay on
              // the GPU, it has to use the download form too, or the converters would differ as
              // well as the format.
              const std::string eight = video_receive_description(profile, codec, 96, decoder, low, false, row_gpu);
              // format=RGBA is 11 characters long and still begins its own replacement, so the
              // search moves on by 11, into 64_LE; from the same place it would match forever. The
              // D3D11 download form names the format twice, hence the loop.
              std::string widened = eight;
              for (std::size_t at = 0; (at = widened.find("format=RGBA", at)) != std::string::npos; at += 11)
                widened.replace(at, 11, "format=RGBA64_LE");
              SCOPED_TRACE(d);
              EXPECT_EQ(d, sixteen ? widened : eight);  // 16 bits only renames the format
              EXPECT_EQ(d.find(kJitter) != std::string::npos, !low);
              // Matched by prefix, because per-adapter names put a device part before dec.
              EXPECT_EQ(d.find("compliance=flexible") != std::string::npos,
                        low && decoder.name.starts_with("d3d11h264"));
              // Two separators in a row would mean an empty element, for example where VP8 has no
              // parser.
              EXPECT_EQ(d.find(" ! ! "), std::string::npos);
              EXPECT_TRUE(d.ends_with(low ? kLowSink : kBufSink));
              if (!decoder.hardware) {
                // Software frames are in system memory already, so flipping the GPU request must
                // not change a character.
                EXPECT_EQ(d, video_receive_description(profile, codec, 96, decoder, low, sixteen, !gpu));
              }
            }
      }
    }
  }
}

TEST(ReceiveDescription, AudioBothProfiles) {
  // Unlike video, audio keeps its 200 ms jitter buffer with either value of the last argument.
  // do-lost=true makes that buffer announce missing packets, so that opusdec can conceal them with
  // plc=true. The level interval is 100 ms in nanoseconds.
  const std::string head =
      "appsrc name=src is-live=true format=time do-timestamp=true caps=\"application/x-rtp,media=audio,"
      "encoding-name=OPUS,clock-rate=48000,payload=111\" ! rtpjitterbuffer name=audio_jitter mode=synced "
      "latency=200 do-lost=true ! rtpopusdepay ! opusdec plc=true use-inband-fec=false ! audioconvert ! "
      "audioresample ! level name=lvl interval=100000000 post-messages=true ! volume name=vol ! ";
  EXPECT_EQ(audio_receive_description(windows_receive_profile(), 111, false), head + "wasapi2sink low-latency=true");
  // The last argument adds only a processing deadline of 2000000 ns, or 2 ms.
  EXPECT_EQ(audio_receive_description(windows_receive_profile(), 111, true),
            head + "wasapi2sink low-latency=true processing-deadline=2000000");
  const auto& linux = linux_receive_profile();
  // Either sink is accepted, and the next check uses the one the profile holds. fakesink needs
  // sync=true to consume audio in real time; without it, buffers would be swallowed at once.
  EXPECT_TRUE(linux.audio_sink == "pulsesink" || linux.audio_sink == "fakesink sync=true") << linux.audio_sink;
  EXPECT_EQ(audio_receive_description(linux, 111, true), head + linux.audio_sink + " processing-deadline=2000000");
  // The closing quote in the search keeps payload 7 from matching a longer number such as 71.
  EXPECT_NE(audio_receive_description(linux, 7, false).find(",payload=7\" ! "), std::string::npos);
}

TEST(ReceiveDescription, AudioSinkElementIsTheFirstWord) {
  EXPECT_EQ(audio_sink_element(windows_receive_profile()), "wasapi2sink");
  ReceiveElementProfile p;
  // The text may hold properties after the element name, so the name ends at the first space, or
  // is the whole text when there is none.
  p.audio_sink = "fakesink sync=true";
  EXPECT_EQ(audio_sink_element(p), "fakesink");
  p.audio_sink = "pulsesink";
  EXPECT_EQ(audio_sink_element(p), "pulsesink");
}

}  // namespace
}  // namespace tavimo::decode
