#pragma once
// The surround relay: what plays on the virtual sink (its monitor) played again on the default sink, so
// the user keeps hearing routed applications. The playback stream is held at a small depth by stretching
// or squeezing blocks by two frames; a change of default sink restarts it, failures retry with a pause.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/queue.hpp"

namespace tavimo::audio_mixer {

inline constexpr std::size_t kRelayPriming = 720;
inline constexpr std::size_t kRelayBand = 96;
inline constexpr std::size_t kRelayCorrection = 2;
inline constexpr std::uint32_t kRelayBufferMs = 100;
inline constexpr std::chrono::milliseconds kRelayWait{10};
inline constexpr std::chrono::seconds kRelayDefaultCheck{1};

// `frames` frames of `channels` samples into `out_frames` frames by linear interpolation, ends kept.
void resample_linear(std::span<const float> in, std::size_t channels, std::size_t out_frames, std::vector<float>& out);

struct RelayFrames {
  std::size_t wanted = 0;   // W
  std::size_t written = 0;  // N
  bool operator==(const RelayFrames&) const = default;
};
// A block of `frames` with `queued` frames waiting in the playback stream and `room` frames it takes now.
RelayFrames relay_frames(std::size_t frames, std::size_t queued, std::size_t priming, std::size_t room, bool silent);

// 0.5 s, doubled after each failure up to 2 s, back to 0.5 s after a start.
class RelayPause {
public:
  core::Duration current() const { return current_; }
  void started() { current_ = std::chrono::milliseconds(500); }
  void failed() { current_ = std::min<core::Duration>(current_ * 2, std::chrono::seconds(2)); }

private:
  core::Duration current_ = std::chrono::milliseconds(500);
};

// A text: the relay's current problem; none: playing again.
using RelayMessage = std::optional<std::string>;

class SurroundRelay {
public:
  // The thread; when it cannot start, the system's text.
  static std::expected<std::unique_ptr<SurroundRelay>, std::string> start(std::string device_id);
  ~SurroundRelay();  // stop flag, join
  SurroundRelay(const SurroundRelay&) = delete;
  SurroundRelay& operator=(const SurroundRelay&) = delete;

  core::Receiver<RelayMessage>& messages() { return messages_; }

private:
  SurroundRelay() = default;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  core::Receiver<RelayMessage> messages_;
  std::thread thread_;
};

}  // namespace tavimo::audio_mixer
