#pragma once
// The clip writer: a snapshot of a leg's packet history becomes an MP4 (WebM for VP8) file without
// re-encoding, on its own "clip-writer" thread; the outcome is a toast and a session line.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/decode/common/clip_snapshot.hpp"
#include "app/session/session.hpp"
#include "core/clock.hpp"

namespace tavimo::app {

inline constexpr std::uint8_t kClipVideoPayloadType = 96;
inline constexpr std::uint8_t kClipAudioPayloadType = 111;
inline constexpr std::uint32_t kClipSsrc = 0x5C110001;

struct ClipWriteOptions {
  // Its wall time names the file (local time).
  const core::Clock* clock = &core::system_clock();
  // How long the pipeline may take to finish after the last packet.
  core::Duration bus_limit = std::chrono::seconds(30);
  // The pipeline's description; the codec's own when empty.
  std::function<std::string(decode::VideoCodec codec, bool audio)> describe;
};

// Where the outcome goes: a toast and a session line.
struct ClipOutcomeHooks {
  std::function<void(const std::filesystem::path& clip)> saved_toast;
  std::function<void(std::string_view error)> failed_toast;
  session::LinePoster post_line;
};

// The launch text of the clip pipeline: appsrc "v" (and "a" with audio), depayloader and parser,
// multiplexer "mux", filesink "file" (its location is set after parsing).
std::string clip_launch_text(decode::VideoCodec codec, bool audio);
std::string_view clip_extension(decode::VideoCodec codec);

// One path component: ASCII letters, digits, space, "-" and "_" kept, every other character "_"; the
// ends trimmed of white space; "clipe" when nothing is left.
std::string sanitize_clip_label(std::string_view label);

// Presentation times in nanoseconds, none for a packet that is skipped: video from the RTP timestamps
// (90 kHz) with the first at 0; audio (48 kHz) from the first video packet's arrival.
std::vector<std::optional<std::uint64_t>> clip_video_times(std::span<const decode::BufferedPacket> video);
std::vector<std::optional<std::uint64_t>> clip_audio_times(std::span<const decode::BufferedPacket> audio,
                                                           core::Instant first_video_arrival);

// Writes the snapshot into a new file of `folder`; its path, or the error text.
std::expected<std::filesystem::path, std::string> write_clip(const decode::ClipSnapshot& snapshot,
                                                             const std::filesystem::path& folder,
                                                             std::string_view label,
                                                             const ClipWriteOptions& options = {});

// The body of the "clip-writer" thread.
void clip_writer_main(std::expected<decode::ClipSnapshot, std::string> snapshot, std::string label,
                      std::filesystem::path folder, const ClipOutcomeHooks& hooks,
                      const ClipWriteOptions& options = {});

// The session's clip writer: one detached "clip-writer" thread per request, toasts on the desktop.
session::ClipWriterStart clip_writer_start();

}  // namespace tavimo::app
