#pragma once
// The GObject types of our AV1 RTP elements; only the registration needs them.
#include <glib-object.h>

namespace tavimo::media {

inline constexpr const char* kRtpAv1PayName = "rtpav1pay";
inline constexpr const char* kRtpAv1DepayName = "rtpav1depay";

GType rtp_av1_pay_type();
GType rtp_av1_depay_type();

}  // namespace tavimo::media
