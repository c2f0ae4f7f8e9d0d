#pragma once
// The colour description carried by GStreamer caps, for the publish side and for reception.
#include "protocol/color.hpp"

typedef struct _GstCaps GstCaps;

namespace tavimo::media {

// Depth and chroma from the raw format, primaries, transfer, matrix and range from the colorimetry,
// and the HDR10 mastering display and content light when the caps carry them. Anything the caps do
// not say stays Unknown (for encoded caps only the "colorimetry" field is read).
protocol::ColorSpec color_spec_from_caps(const GstCaps* caps);

}  // namespace tavimo::media
