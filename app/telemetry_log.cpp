/*
 * Collects telemetry records from the process and keeps them as JSON lines on disk.
 * record_telemetry puts a record on a bounded queue without waiting; one detached thread takes
 * records off, and TelemetryWriter appends them to files that it rotates and prunes.
 * export_recent_telemetry reads those files back and merges the last hour into a single file.
 * telemetry_sink must have run first, as recording before it has no effect.
 */
#include "app/telemetry_log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/log_file.hpp"
#include "app/texts.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/worker.hpp"
#include "platform/folders.hpp"

namespace tavimo::app {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::uint64_t stamp_millis(core::WallTime t) {
  auto ms = core::unix_millis(t);
  // A time before 1970 becomes 0; cast directly, -1 would turn into 18446744073709551615.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::atomic<TelemetrySink*> g_sink{nullptr};

}  // namespace

void TelemetrySink::record(core::JsonValue value, const core::Clock& clock) {
  // Only objects can carry the stamp. Without a "t" the export treats a line as time 0, which the
  // cutoff normally leaves out.
  if (value.is_object()) value.set("t", stamp_millis(clock.wall_now()));
  auto sent = sender.try_send(std::move(value));
  // A full queue loses the new record and is counted; other send failures are not.
  if (!sent && sent.error().reason == core::SendFailure::Full) dropped.fetch_add(1, std::memory_order_relaxed);
}

TelemetrySink& telemetry_sink() {
  static TelemetrySink* sink = [] {
    auto* s = new TelemetrySink;  // lives until the process ends
    s->dir = telemetry_dir();
    auto [tx, rx] = core::make_channel<core::JsonValue>(kTelemetryQueue);
    s->sender = std::move(tx);
    try {
      // Never joined: the queue is never closed, the thread runs until the process ends.
      std::thread([rx = std::move(rx), dir = s->dir]() mutable {
        core::set_current_thread_name("telemetry-log");
        telemetry_writer_loop(std::move(rx), dir, core::system_clock());
      }).detach();
    } catch (const std::system_error& e) {
      core::log::warn(texts::kTelemetryDisabled, {{"err", e.what()}});
    }
    // The release store comes after dir and sender are filled and pairs with the acquire loads, so
    // a thread that sees the pointer sees a complete sink. It also runs when the writer thread
    // could not start.
    g_sink.store(s, std::memory_order_release);
    return s;
  }();
  return *sink;
}

void record_telemetry(core::JsonValue value) {
  TelemetrySink* sink = g_sink.load(std::memory_order_acquire);
  if (!sink) return;
  sink->record(std::move(value), core::system_clock());
}

namespace {

// The parser types 5 as unsigned and -5 as signed, so the two have separate cases and large
// unsigned values keep their range. JSON null ends in the default branch.
core::JsonValue convert(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      core::JsonValue::Object o;
      for (auto it = j.begin(); it != j.end(); ++it) o.emplace(it.key(), convert(it.value()));
      return core::JsonValue(std::move(o));
    }
    case nlohmann::json::value_t::array: {
      core::JsonValue::Array a;
      for (const auto& e : j) a.push_back(convert(e));
      return core::JsonValue(std::move(a));
    }
    case nlohmann::json::value_t::string: return core::JsonValue(j.get<std::string>());
    case nlohmann::json::value_t::boolean: return core::JsonValue(j.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return core::JsonValue(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return core::JsonValue(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return core::JsonValue(j.get<double>());
    default: return core::JsonValue();
  }
}

}  // namespace

std::optional<core::JsonValue> json_value_from_text(std::string_view json) {
  // With exceptions off, bad text gives a discarded value. The text "null" is valid JSON and
  // returns a value, not nullopt.
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return convert(parsed);
}

void record_telemetry_text(std::string_view json) {
  if (!g_sink.load(std::memory_order_acquire)) return;
  if (auto v = json_value_from_text(json)) record_telemetry(std::move(*v));
}

std::uint64_t telemetry_dropped_count() {
  TelemetrySink* sink = g_sink.load(std::memory_order_acquire);
  return sink ? sink->dropped.load(std::memory_order_relaxed) : 0;
}

fs::path telemetry_dir() { return log_dir().parent_path() / "telemetry"; }

fs::path diagnostics_export_dir() {
  std::error_code ec;
  if (auto d = platform::downloads_dir(); d && fs::is_directory(*d, ec)) return *d;
  auto fb = platform::private_fallback_dir();
  return fb ? *fb : platform::data_dir();
}

// Guards both the pruning and the export, so files with other names in the folder are neither
// deleted nor read.
bool is_telemetry_file(std::string_view name) {
  return core::is_valid_utf8(name) && name.size() >= 10 && name.starts_with("telemetry-") && name.ends_with(".jsonl");
}

void TelemetryWriter::close_file() {
  if (file_) {
    std::fflush(file_);
    std::fclose(file_);
    file_ = nullptr;
  }
}

void TelemetryWriter::start_new_file(core::WallTime now) {
  close_file();
  std::error_code ec;
  // File times use another clock, so now is converted to it before ages are compared.
  auto now_file = fs::file_time_type::clock::from_sys(std::chrono::time_point_cast<fs::file_time_type::duration>(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now)));
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_telemetry_file(it->path().filename().string())) continue;
    std::error_code mec;
    auto written = fs::last_write_time(it->path(), mec);
    if (mec) continue;
    auto age = written > now_file ? fs::file_time_type::duration::zero() : now_file - written;
    // 4200 s is longer than the 3600 s the export looks back, so pruning leaves the files it
    // needs. A write time in the future counts as age 0.
    if (age > std::chrono::seconds(4200)) {
      std::error_code rec;
      fs::remove(it->path(), rec);
    }
  }
  // Only the name is set here; write opens the file. The process id keeps two running processes
  // from sharing one.
  current_ = dir_ / ("telemetry-" + file_timestamp(now) + "-" + std::to_string(pid_) + ".jsonl");
  started_ = now;
}

void TelemetryWriter::write(const core::JsonValue& record, core::WallTime now) {
  // A file begun at 0 s is closed and reopened in append mode by the first write from 60 s on, and
  // replaced by one from 600 s on. started_ drives the replacement, opened_ the reopening.
  if (!current_ || now - started_ >= std::chrono::seconds(600)) start_new_file(now);
  else if (file_ && now - opened_ >= std::chrono::seconds(60)) close_file();
  if (!file_) {
    file_ = std::fopen(current_->c_str(), "a");
    if (!file_) {
      // Reported once until a write succeeds. Resetting current_ below sends the next record
      // through start_new_file again.
      if (!open_failure_reported_) {
        core::log::warn(texts::kTelemetryFileFailed, {{"err", std::strerror(errno)}, {"path", current_->string()}});
        open_failure_reported_ = true;
      }
      current_.reset();
      return;
    }
    std::setvbuf(file_, nullptr, _IOFBF, 8192);
    opened_ = now;
  }
  std::string line = record.dump();
  line.push_back('\n');
  // Each line is flushed on its own. After a short write or failed flush the record is not
  // retried, and the next one starts a new file.
  bool ok = std::fwrite(line.data(), 1, line.size(), file_) == line.size() && std::fflush(file_) == 0;
  if (ok) {
    open_failure_reported_ = false;
  } else {
    close_file();
    current_.reset();
  }
}

void telemetry_writer_loop(core::Receiver<core::JsonValue> rx, fs::path dir, const core::Clock& clock) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    core::log::warn(texts::kTelemetryDisabled, {{"err", ec.message()}, {"dir", dir.string()}});
    return;
  }
  TelemetryWriter writer(dir, static_cast<long>(getpid()));
  while (true) {
    auto item = rx.recv_for(5s);
    if (!item) {
      if (item.error() == core::RecvError::Closed) break;
      // After 5 s without a record the idle file is closed; current_ stays set, so the next write
      // reopens the same file unless its 600 s are over.
      writer.close_file();
      continue;
    }
    writer.write(*item, clock.wall_now());
  }
}

std::expected<fs::path, std::string> export_recent_telemetry(const fs::path& telemetry, const fs::path& target,
                                                             core::WallTime now) {
  std::uint64_t now_ms = stamp_millis(now);
  // With now_ms at 10000000 the cutoff is 6400000; below 3600000 it is 0, which avoids unsigned
  // wrap-around.
  std::uint64_t cutoff = now_ms >= 3'600'000 ? now_ms - 3'600'000 : 0;
  std::error_code ec;
  std::vector<fs::path> files;
  fs::directory_iterator it(telemetry, ec);
  if (ec) return std::unexpected(ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_telemetry_file(it->path().filename().string())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });

  struct Line {
    std::uint64_t t;
    std::string text;
  };
  std::vector<Line> kept;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Lines that do not parse, or whose "t" is missing or not unsigned, keep 0 and fall below
      // the cutoff unless that is 0 too.
      std::uint64_t t = 0;
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object()) {
        auto tt = parsed.find("t");
        if (tt != parsed.end() && tt->is_number_unsigned()) t = tt->get<std::uint64_t>();
      }
      if (t >= cutoff) kept.push_back({t, line});
    }
  }
  // Being stable, the sort leaves lines with equal times in file-name and line order.
  std::stable_sort(kept.begin(), kept.end(), [](const Line& a, const Line& b) { return a.t < b.t; });

  fs::create_directories(target, ec);
  if (ec) return std::unexpected(ec.message());
  fs::path out_path = target / ("tavimo-diagnostico-" + file_timestamp(now) + ".jsonl");
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::string(std::strerror(errno)));
  for (const auto& l : kept) {
    out << l.text << '\n';
  }
  // Flushing here lets a late write error show in the stream state before the path is returned.
  out.flush();
  if (!out) return std::unexpected(std::string("falha ao gravar ") + out_path.string());
  return out_path;
}

std::expected<fs::path, std::string> export_recent_telemetry(const fs::path& target) {
  TelemetrySink* sink = g_sink.load(std::memory_order_acquire);
  return export_recent_telemetry(sink ? sink->dir : telemetry_dir(), target, core::system_clock().wall_now());
}

}  // namespace tavimo::app
