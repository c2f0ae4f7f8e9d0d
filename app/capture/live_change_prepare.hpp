#pragma once
// Building and proving a live change's new pipeline beside the running one.
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "app/capture/live_change.hpp"
#include "app/session/transmit_side.hpp"

namespace tavimo::capture {

// The payloaders' profiles: "pay" with fewer than two layers, else "pay_<rid>" per layer in ladder
// order; a payloader without element, "sink" pad or current caps is left out.
std::vector<PayloaderProfile> read_payloader_profiles(const PublishPipeline& pipeline,
                                                      const std::vector<protocol::Layer>& ladder);

// Blocking: starts the new pipeline, sets it PLAYING and buffers its packets until every layer has a
// complete keyframe. Every failure after the start releases the new pipeline.
LiveChangeOutcome prepare_live_change(LiveChangeJob job);

// Runs the preparation on the host's blocking pool and leaves its outcome in `result`.
boost::asio::awaitable<void> live_change_task(session::TransmitHost& host, LiveChangeJob job,
                                              std::shared_ptr<LiveChangeTaskResult> result);

}  // namespace tavimo::capture
