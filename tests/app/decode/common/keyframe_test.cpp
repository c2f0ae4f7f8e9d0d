/*
 * Checks payload_starts_keyframe, which decides from a single RTP payload whether a keyframe
 * begins in it, for five codecs. keyframe_rows lists payloads with the expected answer, and the
 * parameterised test runs each one whole and then cut short at every length. Truncated or
 * inconsistent payloads are expected to answer false.
 */
#include "app/decode/common/keyframe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavimo::decode {
namespace {

struct KeyframeRow {
  // Becomes part of the gtest name, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  VideoCodec codec;
  std::vector<std::uint8_t> payload;
  // Parameter sets can count as a start too: an SPS does for H.264 and VPS, SPS and PPS do for
  // H.265, while a lone H.264 PPS does not.
  bool keyframe;
};

void PrintTo(const KeyframeRow& r, std::ostream* os) { *os << r.name; }

// Aggregated units are walked by their 16-bit sizes. In H264StapAIdrAfterPps, 0x78 is type 24,
// size 2 skips the PPS, and size 1 leads to 0x65, an IDR. A zero size is stepped over, but a size
// past the end stops the walk, so the IDR bytes behind it in H264StapAOverrunEndsWalk do not
// count. For fragments only the one with the start bit counts: 0x85 is start plus type 5, 0x05 is
// the middle of the same unit.
std::vector<KeyframeRow> keyframe_rows() {
  using C = VideoCodec;
  // The VP8 payload header moves with the optional fields. In Vp8XILTKAtOffset6 the descriptor and
  // extension bytes take 2, the picture id 2 because its top bit is set, and L one more; T and K
  // share one byte, so the header sits at 2 + 2 + 1 + 1 = 6. There 0x9C has bit 0 clear and means
  // a key frame, where 0x9D would mean a delta. A partition other than 0 is no start, even with
  // that bit clear.
  return {
      // H.264: NAL type in the low 5 bits of byte 0.
      {"H264Idr", C::H264, {0x65, 0x88}, true},
      {"H264Sps", C::H264, {0x67, 0x42}, true},
      {"H264Pps", C::H264, {0x68, 0xCE}, false},
      {"H264NonIdrSlice", C::H264, {0x41, 0x9A}, false},
      {"H264StapASpsPpsIdr", C::H264, {0x78, 0x00, 0x02, 0x67, 0x42, 0x00, 0x02, 0x68, 0xCE, 0x00, 0x02, 0x65, 0x88}, true},
      {"H264StapAIdrAfterZeroSizeUnit", C::H264, {0x78, 0x00, 0x00, 0x00, 0x02, 0x65, 0x88}, true},
      {"H264StapAIdrAfterPps", C::H264, {0x78, 0x00, 0x02, 0x68, 0xCE, 0x00, 0x01, 0x65}, true},
      {"H264StapAOverrunEndsWalk", C::H264, {0x78, 0x00, 0x09, 0x68, 0xCE, 0x00, 0x02, 0x65, 0x88}, false},
      {"H264StapAOnlyDeltas", C::H264, {0x78, 0x00, 0x02, 0x41, 0x9A, 0x00, 0x02, 0x41, 0x9B}, false},
      {"H264StapATooShort", C::H264, {0x78, 0x00}, false},
      {"H264StapATrailingByte", C::H264, {0x78, 0x00, 0x02, 0x41, 0x9A, 0x65}, false},
      {"H264FuAStartOfIdr", C::H264, {0x7C, 0x85, 0x88}, true},
      {"H264FuAMiddleOfIdr", C::H264, {0x7C, 0x05, 0x88}, false},
      {"H264FuAEndOfIdr", C::H264, {0x7C, 0x45, 0x88}, false},
      {"H264FuAStartOfDelta", C::H264, {0x7C, 0x81, 0x9A}, false},
      {"H264FuAHeaderOnly", C::H264, {0x7C}, false},
      {"H264Empty", C::H264, {}, false},
      // H.265: NAL type in bits 1..6 of byte 0.
      {"H265Cra", C::H265, {21 << 1, 0x01, 0xAF}, true},
      {"H265IdrWRadl", C::H265, {19 << 1, 0x01}, true},
      {"H265BlaWLp", C::H265, {16 << 1, 0x01}, true},
      {"H265Trail", C::H265, {1 << 1, 0x01}, false},
      {"H265Vps", C::H265, {32 << 1, 0x01}, true},
      {"H265Pps", C::H265, {34 << 1, 0x01}, true},
      {"H265Sei", C::H265, {39 << 1, 0x01}, false},
      {"H265Reserved22", C::H265, {22 << 1, 0x01}, false},
      {"H265ApVpsSpsPps", C::H265, {48 << 1, 0x01, 0x00, 0x02, 32 << 1, 0x01, 0x00, 0x02, 33 << 1, 0x01}, true},
      {"H265ApTrailThenCra", C::H265, {48 << 1, 0x01, 0x00, 0x02, 1 << 1, 0x01, 0x00, 0x02, 21 << 1, 0x01}, true},
      {"H265ApOnlyTrail", C::H265, {48 << 1, 0x01, 0x00, 0x02, 1 << 1, 0x01}, false},
      {"H265ApOverrun", C::H265, {48 << 1, 0x01, 0x00, 0x05, 19 << 1, 0x01}, false},
      {"H265ApTooShort", C::H265, {48 << 1, 0x01, 0x00}, false},
      {"H265FuStartOfIdr", C::H265, {49 << 1, 0x01, 0x80 | 19, 0xAA}, true},
      {"H265FuMiddleOfIdr", C::H265, {49 << 1, 0x01, 19, 0xAA}, false},
      {"H265FuStartOfTrail", C::H265, {49 << 1, 0x01, 0x80 | 1, 0xAA}, false},
      {"H265FuTooShort", C::H265, {49 << 1, 0x01}, false},
      {"H265Paci", C::H265, {50 << 1, 0x01, 19 << 1}, false},
      // VP9: B (start of frame) set and P (inter-predicted) clear.
      {"Vp9KeyStart", C::Vp9, {0x08, 0x00}, true},
      {"Vp9KeyStartWithPictureId", C::Vp9, {0x88, 0x12}, true},
      {"Vp9InterStart", C::Vp9, {0x48, 0x00}, false},
      {"Vp9KeyMiddle", C::Vp9, {0x00, 0x00}, false},
      {"Vp9Empty", C::Vp9, {}, false},
      // AV1: N (new coded video sequence) in the aggregation header.
      {"Av1NewSequence", C::Av1, {0x18, 0x0A}, true},
      {"Av1NoN", C::Av1, {0x10, 0x32}, false},
      {"Av1OnlyHeaderWithN", C::Av1, {0x08}, true},
      // VP8: descriptor, optional extensions, then the payload header whose bit 0 clear is a key frame.
      {"Vp8PlainKey", C::Vp8, {0x10, 0x9C}, true},
      {"Vp8PlainDelta", C::Vp8, {0x10, 0x9D}, false},
      {"Vp8NotStart", C::Vp8, {0x00, 0x9C}, false},
      {"Vp8Partition1", C::Vp8, {0x11, 0x9C}, false},
      {"Vp8XIMKeyAtOffset4", C::Vp8, {0x90, 0x80, 0x81, 0x23, 0x9C}, true},
      {"Vp8XIMPartition1", C::Vp8, {0x91, 0x80, 0x81, 0x23, 0x9C}, false},
      {"Vp8XIShortId", C::Vp8, {0x90, 0x80, 0x21, 0x9C}, true},
      {"Vp8XIShortIdDelta", C::Vp8, {0x90, 0x80, 0x21, 0x9D}, false},
      {"Vp8XILTKAtOffset6", C::Vp8, {0x90, 0xF0, 0x81, 0x23, 0x05, 0x40, 0x9C}, true},
      {"Vp8XLOnly", C::Vp8, {0x90, 0x40, 0x05, 0x9C}, true},
      {"Vp8XKOnly", C::Vp8, {0x90, 0x10, 0x40, 0x9C}, true},
      {"Vp8XTOnlyDeltaAtOffset3", C::Vp8, {0x90, 0x20, 0x40, 0x9D}, false},
      {"Vp8XNoExtensionsAtOffset2", C::Vp8, {0x90, 0x00, 0x9C}, true},
      {"Vp8HeaderPastEnd", C::Vp8, {0x90, 0x80, 0x81, 0x23}, false},
      {"Vp8ExtensionByteMissing", C::Vp8, {0x90}, false},
      {"Vp8PictureIdMissing", C::Vp8, {0x90, 0x80}, false},
      {"Vp8DescriptorOnly", C::Vp8, {0x10}, false},
  };
}

class KeyframeTable : public ::testing::TestWithParam<KeyframeRow> {};

TEST_P(KeyframeTable, Decides) {
  const KeyframeRow& r = GetParam();
  // The full payload is judged here; the loop below stops one byte short of it.
  EXPECT_EQ(payload_starts_keyframe(r.codec, r.payload), r.keyframe);
  // Every proper prefix must be read safely (the sanitizers see any read past the copy's end).
  for (std::size_t n = 0; n < r.payload.size(); ++n) {
    // A vector of exactly n bytes puts the end of the allocation at the cut, whereas a view into
    // the full payload would let an overrun land on valid bytes. The answer is ignored, since a
    // prefix may rightly give either one.
    std::vector<std::uint8_t> prefix(r.payload.begin(), r.payload.begin() + static_cast<std::ptrdiff_t>(n));
    (void)payload_starts_keyframe(r.codec, prefix);
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, KeyframeTable, ::testing::ValuesIn(keyframe_rows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavimo::decode
