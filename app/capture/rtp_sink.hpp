#pragma once
// The RTP app sinks' new-sample handler: one packet per sample into the pipeline's queue, never waiting.
#include <gst/app/gstappsink.h>

#include "app/capture/rtp_handoff.hpp"

namespace tavimo::capture {

// A full or closed queue drops the packet and counts it; the answer is still OK.
GstFlowReturn on_rtp_sample(RtpSinkData& data, GstAppSink* sink);
// Installs on_rtp_sample; the data lives until GStreamer drops the callbacks.
void install_rtp_sink(GstAppSink* sink, RtpSinkData data);

}  // namespace tavimo::capture
