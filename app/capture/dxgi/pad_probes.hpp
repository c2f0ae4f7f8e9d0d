#pragma once
// What the own capture learns from pad probes downstream of its appsrc: whether the encoder was asked for a
// keyframe, which pushed frames have not left the encoder yet and when it last produced one, and how old a
// frame is when it leaves an observed element. Frames are matched by their time: the PTS less the own
// capture's 1000-hour base.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"

typedef struct _GstPad GstPad;

namespace tavimo::capture::dxgi {

// Set by a force-key-unit event travelling upstream through the encoder; cleared by the worker at each push.
using KeyframeRequest = std::atomic<bool>;

inline constexpr std::size_t kInFlightLimit = 64;

struct InFlight {
  InFlight(const core::Clock& c, bool on) : last_output(c.now()), enabled(on), clock(c) {}

  std::mutex queue_mutex;
  std::deque<std::uint64_t> queue;  // frame times in the encoder, oldest first, at most 64
  std::mutex output_mutex;
  core::Instant last_output;  // the last buffer out of the encoder
  const bool enabled;         // both frame probes are installed
  const core::Clock& clock;

  std::size_t queued();
  std::optional<std::uint64_t> oldest();
  core::Instant last_output_at();
};

struct AgeSamples {
  explicit AgeSamples(std::string l) : label(std::move(l)) {}
  const std::string label;
  std::mutex mutex;
  std::vector<float> ages_ms;
  std::vector<float> drain();
};

// A frame entered the encoder's side (appsrc output); buffers without PTS are not recorded.
void record_frame_entered(InFlight& in_flight, std::optional<std::uint64_t> pts);
// A buffer left the encoder: every frame up to its time has left; `last_output` := now in any case.
void record_frame_encoded(InFlight& in_flight, std::optional<std::uint64_t> pts);
// Running time - frame time in ms (0 when negative); none without PTS, clock time or base time.
std::optional<float> element_age_ms(std::optional<std::uint64_t> pts, std::optional<std::uint64_t> clock_time,
                                    std::optional<std::uint64_t> base_time);

// The probes, each holding one shared reference released with the probe. False when the pad refused it.
bool add_keyframe_request_probe(GstPad* encoder_src, std::shared_ptr<KeyframeRequest> request);
bool add_frame_entered_probe(GstPad* appsrc_src, std::shared_ptr<InFlight> in_flight);
bool add_frame_encoded_probe(GstPad* encoder_src, std::shared_ptr<InFlight> in_flight);
bool add_element_age_probe(GstPad* element_src, std::shared_ptr<AgeSamples> samples);

}  // namespace tavimo::capture::dxgi
