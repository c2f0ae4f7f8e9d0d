#pragma once
// The process-wide telemetry sink, its "telemetry-log" writer, and the diagnostics export.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json_value.hpp"
#include "core/queue.hpp"

namespace tavimo::app {

inline constexpr std::size_t kTelemetryQueue = 1024;

// The sending side of the telemetry queue with its drop counter.
struct TelemetrySink {
  core::Sender<core::JsonValue> sender;
  std::filesystem::path dir;
  std::atomic<std::uint64_t> dropped{0};

  // Stamps an object with "t" (wall-clock ms since the epoch, 0 before it) and queues it without waiting;
  // a full queue drops and counts it, a gone writer drops it uncounted.
  void record(core::JsonValue value, const core::Clock& clock);
};

// Creates the process-wide sink on first call and starts its writer thread.
TelemetrySink& telemetry_sink();
void record_telemetry(core::JsonValue value);
// A record that arrives as JSON text (the latency traces write theirs); text that does not parse is dropped.
void record_telemetry_text(std::string_view json);
std::optional<core::JsonValue> json_value_from_text(std::string_view json);
std::uint64_t telemetry_dropped_count();

// The folder "telemetry" beside the log folder.
std::filesystem::path telemetry_dir();
// The user's Downloads folder when it exists, else the private per-user folder.
std::filesystem::path diagnostics_export_dir();
bool is_telemetry_file(std::string_view name);

// The writer's file handling, driven by the writer loop (and by tests with their own instants).
class TelemetryWriter {
public:
  TelemetryWriter(std::filesystem::path dir, long pid) : dir_(std::move(dir)), pid_(pid) {}
  ~TelemetryWriter() { close_file(); }
  TelemetryWriter(const TelemetryWriter&) = delete;
  TelemetryWriter& operator=(const TelemetryWriter&) = delete;

  // Writes one record as a line, starting a new file every 600 s and deleting files older than 4200 s.
  void write(const core::JsonValue& record, core::WallTime now);
  // Nothing arrived for a while: let go of the file (it is appended to again later).
  void close_file();

  const std::optional<std::filesystem::path>& current_file() const { return current_; }
  bool file_open() const { return file_ != nullptr; }

private:
  void start_new_file(core::WallTime now);

  std::filesystem::path dir_;
  long pid_;
  std::optional<std::filesystem::path> current_;
  core::WallTime started_{};
  std::FILE* file_ = nullptr;
  core::WallTime opened_{};
  bool open_failure_reported_ = false;
};

// The writer thread's body: records until the queue closes, closing the file after 5 s without any.
void telemetry_writer_loop(core::Receiver<core::JsonValue> rx, std::filesystem::path dir, const core::Clock& clock);

// Gathers the last hour of telemetry into "tavimo-diagnostico-<stamp>.jsonl" in `target`.
std::expected<std::filesystem::path, std::string> export_recent_telemetry(const std::filesystem::path& telemetry,
                                                                          const std::filesystem::path& target,
                                                                          core::WallTime now);
std::expected<std::filesystem::path, std::string> export_recent_telemetry(const std::filesystem::path& target);

}  // namespace tavimo::app
