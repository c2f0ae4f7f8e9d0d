#pragma once
// The viewer's per-frame latency records ("frame_rx" lines of the telemetry log) read back for the
// demo's glass-to-glass figure: host capture to the frame ready on the viewer, on the same wall clock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavimo::demo {

struct FrameRecords {
  std::vector<float> end_to_end_ms;  // complete frames that carry the figure
  std::vector<std::int64_t> written_ms;  // their records' "t" (wall-clock ms), 0 when missing
  // The "frame_painted" records: every decoded frame that showed the painted clock, the value and when the
  // frame reached the viewer's frame slot (wall µs).
  struct Painted {
    std::uint32_t value = 0;
    std::uint64_t ready_us = 0;
  };
  std::vector<Painted> painted;
  // Every stage figure of the complete frames' "ms" objects, by its key; the host's "frame_tx" ones as
  // "tx.<key>".
  std::map<std::string, std::vector<float>> stages_ms;
  std::uint64_t received = 0;        // every frame_rx record, complete or evicted
  std::uint64_t unreadable = 0;      // lines that are no JSON object
};

// One telemetry line; other kinds and blank lines are skipped.
void read_frame_record(std::string_view line, FrameRecords& into);
void read_frame_records(std::istream& in, FrameRecords& into);
// Every telemetry file ("telemetry-*.jsonl") of the folder.
FrameRecords read_telemetry_folder(const std::filesystem::path& folder);

// The last frame of a viewer's frame dump (its "frames.txt" index and ".rgba" files) written as `png`; an
// error text when the dump holds no frame or a file cannot be read or written.
std::expected<void, std::string> last_dumped_frame_as_png(const std::filesystem::path& dump,
                                                          const std::filesystem::path& png);

// "glass-to-glass p50=… ms p95=… ms (n=…), frames received …"; none without a complete frame.
std::optional<std::string> glass_to_glass_line(FrameRecords records);

}  // namespace tavimo::demo
