/*
 * Derives a ColorSpec from GStreamer caps. Fixed caps that parse as video info supply depth,
 * chroma and colorimetry; for others only the colorimetry string of the first structure is used.
 * Mastering display and light level data are then looked up separately, whichever path was taken.
 * Whatever the caps leave open keeps its ColorSpec default.
 */
#include "media/color_spec.hpp"

#include <gst/video/video.h>

namespace tavimo::media {
namespace {

using namespace protocol;

// Values without a counterpart fall to the default branches and leave the field as it was, so an
// unknown matrix does not disturb known primaries.
void apply_colorimetry(ColorSpec& c, const GstVideoColorimetry& cm) {
  switch (cm.primaries) {
    case GST_VIDEO_COLOR_PRIMARIES_BT709: c.primaries = ColorPrimaries::Bt709; break;
    case GST_VIDEO_COLOR_PRIMARIES_BT2020: c.primaries = ColorPrimaries::Bt2020; break;
    default: break;
  }
  switch (cm.transfer) {
    case GST_VIDEO_TRANSFER_SRGB: c.transfer = ColorTransfer::Srgb; break;
    // These four share one transfer value in the result, so the BT.601 and BT.2020 variants cannot
    // be told apart afterwards.
    case GST_VIDEO_TRANSFER_BT709:
    case GST_VIDEO_TRANSFER_BT601:
    case GST_VIDEO_TRANSFER_BT2020_10:
    case GST_VIDEO_TRANSFER_BT2020_12: c.transfer = ColorTransfer::Bt709; break;
    case GST_VIDEO_TRANSFER_SMPTE2084: c.transfer = ColorTransfer::Pq; break;
    case GST_VIDEO_TRANSFER_ARIB_STD_B67: c.transfer = ColorTransfer::Hlg; break;
    case GST_VIDEO_TRANSFER_GAMMA10: c.transfer = ColorTransfer::Linear; break;
    default: break;
  }
  switch (cm.matrix) {
    case GST_VIDEO_COLOR_MATRIX_RGB: c.matrix = ColorMatrix::Rgb; break;
    case GST_VIDEO_COLOR_MATRIX_BT601: c.matrix = ColorMatrix::Bt601; break;
    case GST_VIDEO_COLOR_MATRIX_BT709: c.matrix = ColorMatrix::Bt709; break;
    case GST_VIDEO_COLOR_MATRIX_BT2020: c.matrix = ColorMatrix::Bt2020; break;
    default: break;
  }
  switch (cm.range) {
    case GST_VIDEO_COLOR_RANGE_0_255: c.range = ColorRange::Full; break;
    case GST_VIDEO_COLOR_RANGE_16_235: c.range = ColorRange::Limited; break;
    default: break;
  }
}

void apply_format(ColorSpec& c, const GstVideoFormatInfo* f) {
  if (!f || GST_VIDEO_FORMAT_INFO_N_COMPONENTS(f) == 0) return;
  // Only the first component's depth is examined; depths other than 8 and 10 leave the field
  // unchanged.
  switch (GST_VIDEO_FORMAT_INFO_DEPTH(f, 0)) {
    case 8: c.depth = ColorDepth::Eight; break;
    case 10: c.depth = ColorDepth::Ten; break;
    default: break;
  }
  if (GST_VIDEO_FORMAT_INFO_IS_YUV(f) && GST_VIDEO_FORMAT_INFO_N_COMPONENTS(f) >= 3) {
    // The subsampling values are shifts, so 1 means halved. I420 gives 1 and 1, hence C420; 4:2:2
    // gives 1 and 0, matches neither test and leaves chroma unchanged.
    const int w = GST_VIDEO_FORMAT_INFO_W_SUB(f, 1);
    const int h = GST_VIDEO_FORMAT_INFO_H_SUB(f, 1);
    if (w == 0 && h == 0) c.chroma = ChromaSubsampling::C444;
    if (w == 1 && h == 1) c.chroma = ChromaSubsampling::C420;
  }
}

}  // namespace

ColorSpec color_spec_from_caps(const GstCaps* caps) {
  ColorSpec c;
  // The structure lookup below needs at least one structure.
  if (!caps || gst_caps_get_size(caps) == 0) return c;
  GstVideoInfo info;
  if (gst_caps_is_fixed(caps) && gst_video_info_from_caps(&info, caps)) {
    apply_format(c, info.finfo);
    apply_colorimetry(c, info.colorimetry);
  } else if (const char* text = gst_structure_get_string(gst_caps_get_structure(caps, 0), "colorimetry")) {
    GstVideoColorimetry cm;
    if (gst_video_colorimetry_from_string(&cm, text)) apply_colorimetry(c, cm);
  }
  GstVideoMasteringDisplayInfo md;
  // Coordinates and luminances are copied in GStreamer's own units, without scaling; if the caps
  // lack them, mastering stays untouched.
  if (gst_video_mastering_display_info_from_caps(&md, caps)) {
    auto point = [](const GstVideoMasteringDisplayInfoCoordinates& p) { return Chromaticity{p.x, p.y}; };
    c.mastering = MasteringDisplay{point(md.display_primaries[0]), point(md.display_primaries[1]),
                                   point(md.display_primaries[2]), point(md.white_point),
                                   md.max_display_mastering_luminance, md.min_display_mastering_luminance};
  }
  GstVideoContentLightLevel cll;
  if (gst_video_content_light_level_from_caps(&cll, caps))
    c.light = ContentLight{cll.max_content_light_level, cll.max_frame_average_light_level};
  return c;
}

}  // namespace tavimo::media
