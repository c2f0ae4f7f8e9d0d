/*
 * Parses GStreamer caps strings and checks the ColorSpec that color_spec_from_caps reads from
 * each. The rows cover raw formats, an HDR10 stream with its light metadata, and encoded streams
 * that name no pixel format. Null caps are checked last.
 */
#include "media/color_spec.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

namespace tavimo::media {
namespace {

using namespace protocol;

struct Case {
  const char* caps;
  ColorSpec expected;
};

TEST(ColorSpecFromCaps, RawEncodedAndHdrCaps) {
  gst_init(nullptr, nullptr);
  // The ten numbers of mastering-display-info fill MasteringDisplay in the order they stand: four
  // coordinate pairs, then the two luminance values.
  ColorSpec hdr10{ColorDepth::Ten, ColorPrimaries::Bt2020, ColorTransfer::Pq, ColorMatrix::Bt2020, ColorRange::Limited,
                  ChromaSubsampling::C420,
                  MasteringDisplay{{34000, 16000}, {13250, 34500}, {7500, 3000}, {15635, 16450}, 10000000, 50},
                  ContentLight{1000, 400}};
  // Depth and subsampling come from the pixel format, so the H.265 row has both Unknown while its
  // colorimetry is still read. For bt601 the primaries stay Unknown although transfer and matrix
  // are known.
  const Case cases[] = {
      {"video/x-raw,format=NV12,width=64,height=64,framerate=30/1,colorimetry=bt709",
       {ColorDepth::Eight, ColorPrimaries::Bt709, ColorTransfer::Bt709, ColorMatrix::Bt709, ColorRange::Limited,
        ChromaSubsampling::C420}},
      {"video/x-raw,format=RGBA,width=64,height=64,framerate=30/1,colorimetry=sRGB",
       {ColorDepth::Eight, ColorPrimaries::Bt709, ColorTransfer::Srgb, ColorMatrix::Rgb, ColorRange::Full,
        ChromaSubsampling::Unknown}},
      {"video/x-raw,format=Y444,width=64,height=64,framerate=30/1,colorimetry=bt601",
       {ColorDepth::Eight, ColorPrimaries::Unknown, ColorTransfer::Bt709, ColorMatrix::Bt601, ColorRange::Limited,
        ChromaSubsampling::C444}},
      {"video/x-raw,format=P010_10LE,width=64,height=64,framerate=30/1,colorimetry=bt2100-pq,"
       "mastering-display-info=(string)\"34000:16000:13250:34500:7500:3000:15635:16450:10000000:50\","
       "content-light-level=(string)\"1000:400\"",
       hdr10},
      {"video/x-h265,stream-format=byte-stream,colorimetry=bt2100-hlg",
       {ColorDepth::Unknown, ColorPrimaries::Bt2020, ColorTransfer::Hlg, ColorMatrix::Bt2020, ColorRange::Limited,
        ChromaSubsampling::Unknown}},
      {"video/x-h264,stream-format=byte-stream", {}},
  };
  for (const auto& c : cases) {
    GstCaps* caps = gst_caps_from_string(c.caps);
    ASSERT_NE(caps, nullptr) << c.caps;
    ColorSpec got = color_spec_from_caps(caps);
    // Comparing the descriptions first gives a readable difference when a field is wrong.
    EXPECT_EQ(got.describe(), c.expected.describe()) << c.caps;
    EXPECT_TRUE(got == c.expected) << c.caps;
    // gst_caps_from_string hands over a reference, which is released once per row.
    gst_caps_unref(caps);
  }
  EXPECT_TRUE(color_spec_from_caps(nullptr).is_unknown());
}

}  // namespace
}  // namespace tavimo::media
