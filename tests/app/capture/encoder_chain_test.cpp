/*
 * Pins the exact pipeline texts built for an encoder, from colour conversion through rate control
 * to the RTP payloader. The expected strings are complete on purpose: GStreamer parses them at run
 * time, so a changed property, order or space shows here first. The Windows and Linux profiles are
 * checked with whole chains, and the rate control part is then tested alone by encoder name. A
 * deliberate change to the builder needs the matching strings changed with it.
 */
#include "app/capture/encoder_chain.hpp"

#include <gtest/gtest.h>

namespace tavimo::capture {
namespace {

using settings::TransmitMode;
using settings::VideoCodec;

// Sets only the codec and the mode and leaves the rest of the preset at its defaults. Share is the
// ordinary case, and RemoteControl asks for the lower latency.
settings::Preset preset_of(VideoCodec codec, TransmitMode mode = TransmitMode::Share) {
  settings::Preset p;
  p.codec = codec;
  p.mode = mode;
  return p;
}

// Between them the rows show which inputs win. HDR is requested for H.264 and for software H.265,
// yet both keep an 8-bit format with bt709. Only the hardware H.265 and AV1 rows turn to P010 and
// bt2100-pq.
TEST(EncoderChain, WindowsGoldenTexts) {
  struct Case {
    const char* what;
    settings::Preset preset;
    EncoderChoice encoder;
    // Given in kilobits for every encoder. The builder converts where an element counts in bits,
    // so 4000 becomes target-bitrate=4000000 for vp9enc.
    std::uint32_t kbps;
    // A request, not a promise: the remote control row asks for 216000 and its AMF encoder gets
    // gop-size=0.
    std::uint32_t gop;
    // Starts with a comma when not empty, because it is appended straight to the raw video caps.
    const char* size_caps;
    // Joined with an underscore to the names of encoder and payloader, as in enc_1080 and
    // pay_1080, so several chains can live in one pipeline. An empty suffix leaves plain enc and
    // pay.
    const char* suffix;
    bool hdr;
    const char* expected;
  };
  const Case cases[] = {
      {"nvidia H.264", preset_of(VideoCodec::H264), {VideoCodec::H264, "nvd3d11h264enc", true}, 6000, 60, "", "", false,
       "d3d11convert ! video/x-raw(memory:D3D11Memory),format=NV12,colorimetry=bt709 ! nvd3d11h264enc name=enc "
       "rc-mode=cbr bitrate=6000 max-bitrate=6000 gop-size=60 zerolatency=true ! video/x-h264,profile=main ! "
       "h264parse ! rtph264pay name=pay pt=96 mtu=1200 config-interval=-1 aggregate-mode=zero-latency"},
      {"amf H.265 HDR remote control", preset_of(VideoCodec::H265, TransmitMode::RemoteControl),
       {VideoCodec::H265, "amfh265enc", true}, 8000, 216000, "", "1080", true,
       "d3d11convert ! video/x-raw(memory:D3D11Memory),format=P010_10LE,colorimetry=bt2100-pq ! amfh265enc "
       "name=enc_1080 usage=ultra-low-latency rate-control=cbr bitrate=8000 max-bitrate=8000 gop-size=0 min-qp-i=32 ! "
       "video/x-h265,profile=main-10 ! h265parse ! rtph265pay name=pay_1080 pt=96 mtu=1200 config-interval=-1 "
       "aggregate-mode=zero-latency"},
      {"software H.265 stays 8-bit", preset_of(VideoCodec::H265), {VideoCodec::H265, "x265enc", false}, 4000, 60, "",
       "", true,
       "d3d11download ! videoconvert ! video/x-raw,format=I420,colorimetry=bt709 ! x265enc name=enc tune=zerolatency "
       "speed-preset=ultrafast bitrate=4000 key-int-max=60 ! h265parse ! rtph265pay name=pay pt=96 mtu=1200 "
       "config-interval=-1 aggregate-mode=zero-latency"},
      {"H.264 never HDR", preset_of(VideoCodec::H264), {VideoCodec::H264, "qsvh264enc", true}, 3000, 60, "", "", true,
       "d3d11convert ! video/x-raw(memory:D3D11Memory),format=NV12,colorimetry=bt709 ! qsvh264enc name=enc "
       "rate-control=cbr bitrate=3000 max-bitrate=3000 gop-size=60 low-latency=true ! video/x-h264,profile=main ! "
       "h264parse ! rtph264pay name=pay pt=96 mtu=1200 config-interval=-1 aggregate-mode=zero-latency"},
      {"software H.264 with size caps", preset_of(VideoCodec::H264), {VideoCodec::H264, "x264enc", false}, 2500, 60,
       ",width=1280,height=720,pixel-aspect-ratio=1/1", "720", false,
       "d3d11download ! videoconvert ! video/x-raw,format=NV12,colorimetry=bt709,width=1280,height=720,"
       "pixel-aspect-ratio=1/1 ! x264enc name=enc_720 tune=zerolatency speed-preset=veryfast bitrate=2500 "
       "key-int-max=60 ! video/x-h264,profile=main ! h264parse ! rtph264pay name=pay_720 pt=96 mtu=1200 "
       "config-interval=-1 aggregate-mode=zero-latency"},
      {"VP9 in bits per second", preset_of(VideoCodec::Vp9), {VideoCodec::Vp9, "vp9enc", false}, 4000, 60, "", "",
       false,
       "d3d11download ! videoconvert ! video/x-raw,format=I420,colorimetry=bt709 ! vp9enc name=enc deadline=1 "
       "cpu-used=8 end-usage=cbr target-bitrate=4000000 keyframe-max-dist=60 ! rtpvp9pay name=pay pt=96 mtu=1200"},
      {"AV1 HDR has no profile caps", preset_of(VideoCodec::Av1), {VideoCodec::Av1, "qsvav1enc", true}, 2000, 60,
       ",height=720,pixel-aspect-ratio=1/1", "light", true,
       "d3d11convert ! video/x-raw(memory:D3D11Memory),format=P010_10LE,colorimetry=bt2100-pq,height=720,"
       "pixel-aspect-ratio=1/1 ! qsvav1enc name=enc_light rate-control=cbr bitrate=2000 max-bitrate=2000 gop-size=60 "
       "low-latency=true ! av1parse ! rtpav1pay name=pay_light pt=96 mtu=1200"},
  };
  for (const auto& c : cases) {
    // The 96 is the RTP payload type and returns as pt=96 in each text.
    EXPECT_EQ(encoder_chain_description(kWindowsProfile, c.preset, c.encoder, c.kbps, c.gop, c.size_caps, c.suffix,
                                        96, c.hdr),
              c.expected)
        << c.what;
  }
}

// Here scaling and conversion are one element and the caps name no D3D11 memory, even for a
// hardware encoder. The size caps follow the colorimetry as on Windows.
TEST(EncoderChain, LinuxProfileConvertsAndScalesInSystemMemory) {
  EXPECT_EQ(encoder_chain_description(kLinuxProfile, preset_of(VideoCodec::H265), {VideoCodec::H265, "qsvh265enc", true},
                                      5000, 60, ",width=318,height=180,pixel-aspect-ratio=1/1", "", 97, true),
            "videoconvertscale ! video/x-raw,format=P010_10LE,colorimetry=bt2100-pq,width=318,height=180,"
            "pixel-aspect-ratio=1/1 ! qsvh265enc name=enc rate-control=cbr bitrate=5000 max-bitrate=5000 gop-size=60 "
            "low-latency=true ! video/x-h265,profile=main-10 ! h265parse ! rtph265pay name=pay pt=97 mtu=1200 "
            "config-interval=-1 aggregate-mode=zero-latency");
  // Compares only the start of the text, up to the space after x264enc. The software encoder's
  // converter gets n-threads=4, which the hardware chain above does not. The 84 is the length of
  // the expected text, so both have to change together.
  EXPECT_EQ(encoder_chain_description(kLinuxProfile, preset_of(VideoCodec::H264), {VideoCodec::H264, "x264enc", false},
                                      6000, 60, "", "", 96, false)
                .substr(0, 84),
            "videoconvertscale n-threads=4 ! video/x-raw,format=NV12,colorimetry=bt709 ! x264enc ");
}

// The branch is chosen by how the name begins, and the short names probe where each match ends:
// "nv" is enough for the NVIDIA texts, while "am", "qs" and "n" fall through to the plain one.
TEST(EncoderChain, RateTextsByFactoryPrefix) {
  struct Case {
    const char* factory;
    // Changes only the AMF texts in these rows: gop-size becomes 0, and usage becomes
    // ultra-low-latency except for AV1. A lowest I-frame QP is added for H.265 (32) and AV1 (128),
    // but not for H.264. The NVIDIA and Quick Sync rows carry their low-latency property even with
    // false.
    bool low_latency;
    const char* expected;
  };
  // Each text begins with a space because it is attached directly behind the element's name
  // property.
  const Case cases[] = {
      {"amfh264enc", false, " usage=low-latency rate-control=cbr bitrate=5000 max-bitrate=5000 gop-size=60"},
      {"amfh264enc", true, " usage=ultra-low-latency rate-control=cbr bitrate=5000 max-bitrate=5000 gop-size=0"},
      {"amfh265enc", true,
       " usage=ultra-low-latency rate-control=cbr bitrate=5000 max-bitrate=5000 gop-size=0 min-qp-i=32"},
      {"amfav1enc", true, " usage=low-latency rate-control=cbr bitrate=5000 max-bitrate=5000 gop-size=0 min-qp-i=128"},
      {"amfav1enc", false, " usage=low-latency rate-control=cbr bitrate=5000 max-bitrate=5000 gop-size=60"},
      {"nvd3d11av1enc", true, " rc-mode=cbr bitrate=5000 max-bitrate=5000 gop-size=60 zerolatency=true"},
      {"nv", false, " rc-mode=cbr bitrate=5000 max-bitrate=5000 gop-size=60 zerolatency=true"},
      {"qsvh265enc", false, " rate-control=cbr bitrate=5000 max-bitrate=5000 gop-size=60 low-latency=true"},
      {"qs", false, " rate-control=cbr bitrate=5000 max-bitrate=5000 gop-size=60"},
      {"am", true, " rate-control=cbr bitrate=5000 max-bitrate=5000 gop-size=60"},
      {"n", false, " rate-control=cbr bitrate=5000 max-bitrate=5000 gop-size=60"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encoder_rate_properties(c.factory, 5000, 60, c.low_latency), c.expected) << c.factory;
}

}  // namespace
}  // namespace tavimo::capture
