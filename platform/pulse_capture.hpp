#pragma once
// The sound of one process tree: every sink-input of the process or of one of its descendants recorded
// through its sink's monitor, following sink-inputs as they come and go, summed into blocks on a thread
// of its own. The process's end (its pidfd becomes readable) and failures of the layer are reported
// once on a channel, which closes when the thread ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/queue.hpp"

namespace tavimo::platform {

using ParentLookup = std::function<std::optional<std::uint32_t>(std::uint32_t pid)>;

// `pid` is `target` or one of its descendants (at most 64 parents up).
bool in_process_tree(std::uint32_t pid, std::uint32_t target, const ParentLookup& parent_of);

struct TreeCaptureOptions {
  std::uint32_t pid = 0;
  int pidfd = -1;          // watched for the process's end (duplicated here); -1: opened from `pid`
  // With it, every stream is recorded as 8 channels in the 7.1 map, never remixed, and folded to stereo
  // by `fold`; without it, as stereo.
  std::function<void(std::span<const float> surround, std::vector<float>& stereo)> fold;
  std::string sink;        // only sink-inputs playing on this sink; empty: any
  ParentLookup parent_of;  // parentage, from /proc in the program
  // A record stream that does not start within this time fails the capture with `ready_text` (0: never).
  std::chrono::milliseconds ready_wait{0};
  std::string ready_text;
  std::string client_name = "tavimo-app capture";
  // Each call to the server (and each stream's start) waits at most this long.
  std::chrono::milliseconds call_timeout{3000};
};

struct TreeCaptureEnd {
  enum class Kind : std::uint8_t { ProcessEnded, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // Failed
};

// Interleaved stereo float frames as they were summed; false ends the capture without a report.
using TreeCaptureBlocks = std::function<bool(std::span<const float> samples)>;

class PulseTreeCapture {
public:
  // The thread is started here; when it cannot be, the system's text.
  static std::expected<std::unique_ptr<PulseTreeCapture>, std::string> start(TreeCaptureOptions options,
                                                                             TreeCaptureBlocks blocks);
  ~PulseTreeCapture();  // stop flag, join (every wait inside is at most 100 ms)
  PulseTreeCapture(const PulseTreeCapture&) = delete;
  PulseTreeCapture& operator=(const PulseTreeCapture&) = delete;

  // At most one report; closed once the thread ended.
  core::Receiver<TreeCaptureEnd>& ends() { return ends_; }

private:
  PulseTreeCapture() = default;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  core::Receiver<TreeCaptureEnd> ends_;
  std::thread thread_;
};

}  // namespace tavimo::platform
