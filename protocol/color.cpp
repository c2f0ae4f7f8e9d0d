/*
 * Turns a colour description into a short text for people, choosing one word each for transfer,
 * primaries and depth. A description with nothing known gets a single phrase instead.
 */
#include "protocol/color.hpp"

#include "protocol/texts.hpp"

namespace tavimo::protocol {

namespace {

std::string_view transfer_word(ColorTransfer t) {
  switch (t) {
    case ColorTransfer::Unknown: return texts::kTransferUnknown;
    // Both curves count as standard dynamic range and share one word, so the text cannot tell them
    // apart.
    case ColorTransfer::Srgb:
    case ColorTransfer::Bt709: return texts::kTransferSdr;
    case ColorTransfer::Pq: return texts::kTransferPq;
    case ColorTransfer::Hlg: return texts::kTransferHlg;
    case ColorTransfer::Linear: return texts::kTransferLinear;
  }
  // Reached only by a value outside the enumerators, such as one cast from a number.
  return texts::kTransferUnknown;
}

std::string_view primaries_word(ColorPrimaries p) {
  switch (p) {
    case ColorPrimaries::Unknown: return texts::kPrimariesUnknown;
    case ColorPrimaries::Bt709: return texts::kPrimariesBt709;
    case ColorPrimaries::Bt2020: return texts::kPrimariesBt2020;
  }
  return texts::kPrimariesUnknown;
}

std::string_view depth_word(ColorDepth d) {
  switch (d) {
    case ColorDepth::Unknown: return texts::kDepthUnknown;
    case ColorDepth::Eight: return texts::kDepthEight;
    case ColorDepth::Ten: return texts::kDepthTen;
  }
  return texts::kDepthUnknown;
}

}  // namespace

bool ColorSpec::is_unknown() const {
  // Matrix, range, chroma and the metadata count too, though describe() never shows them.
  return depth == ColorDepth::Unknown && primaries == ColorPrimaries::Unknown && transfer == ColorTransfer::Unknown &&
         matrix == ColorMatrix::Unknown && range == ColorRange::Unknown && chroma == ChromaSubsampling::Unknown &&
         !mastering && !light;
}

std::string ColorSpec::describe() const {
  // If only the range is known this test fails, and the text becomes the three unknown words.
  if (is_unknown()) return std::string(texts::kColorNotGiven);
  std::string out(transfer_word(transfer));
  out += texts::kColorSeparator;
  out += primaries_word(primaries);
  out += texts::kColorSeparator;
  out += depth_word(depth);
  return out;
}

}  // namespace tavimo::protocol
