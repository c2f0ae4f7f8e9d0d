/*
 * Sends log lines to spdlog and, ahead of the level filter, to the live Capture objects. The
 * logger in use sits in logger_slot: it is made on first use with default options, and init
 * replaces it with one built from the caller's. write records the raw message and fields in the
 * captures, then asks the logger whether the level passes, and only then pays for format_line.
 * g_capture_mutex guards the list of captures, and each capture's own mutex guards its records.
 */
#include "core/log.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/safe_text.hpp"

namespace tavimo::core::log {

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

namespace {

std::mutex g_capture_mutex;
// Not owned: a Capture adds its state here on construction and takes it out before freeing it.
std::vector<Capture::State*> g_captures;

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

std::shared_ptr<spdlog::logger> make_logger(const Options& options) {
  std::vector<spdlog::sink_ptr> sinks;
  const char* no_color = std::getenv("NO_COLOR");
  bool colours = options.colours && !(no_color && *no_color);
  // Colours only on a terminal: a pipe or a file gets plain lines.
  auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colours ? spdlog::color_mode::automatic
                                                                                : spdlog::color_mode::never);
  sinks.push_back(console);
  if (options.file) {
    try {
      // The false means append, so lines already in the file stay.
      sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(options.file->string(), false));
    } catch (const spdlog::spdlog_ex&) {
      // Console logging still works; the caller learns of the file below.
    }
  }
  auto logger = std::make_shared<spdlog::logger>("tavimo", sinks.begin(), sinks.end());
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::info);
  // Trace is the lowest level, so every line written is flushed at once.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

std::shared_ptr<spdlog::logger>& logger_slot() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = make_logger(Options{});
    spdlog::set_default_logger(l);
    spdlog::cfg::load_env_levels();
    return l;
  }();
  return logger;
}

bool capture_active() {
  std::lock_guard lock(g_capture_mutex);
  return !g_captures.empty();
}

}  // namespace

void init(const Options& options) {
  auto logger = make_logger(options);
  // The logger must be registered first, as load_env_levels sets levels on the loggers spdlog
  // knows.
  spdlog::set_default_logger(logger);
  // SPDLOG_LEVEL=debug or per-logger forms; default info.
  spdlog::cfg::load_env_levels();
  // The slot is replaced without a lock, so call init before other threads log.
  logger_slot() = spdlog::default_logger();
  if (options.file && logger->sinks().size() < 2) {
    logger->warn("{}", format_line("não foi possível abrir o arquivo de log", {{"path", options.file->string()}}));
  }
}

// While a capture lives every level counts as enabled, as captures take lines the logger would
// drop.
bool enabled(Level level) { return capture_active() || logger_slot()->should_log(to_spd(level)); }

std::string format_line(std::string_view message, Fields fields) {
  return format_line(message, std::span<const Field>(fields.begin(), fields.size()));
}

std::string format_line(std::string_view message, std::span<const Field> fields) {
  // Field values often carry outside text: control characters never reach the terminal or the file raw.
  std::string line = printable_text(message);
  for (const auto& f : fields) {
    line.push_back(' ');
    line.append(f.name);
    line.push_back('=');
    // Quotes keep a value with blanks or '=' in one piece, and show an empty one as name="".
    bool quote = f.value.empty() || f.value.find_first_of(" \t\n\"=") != std::string::npos;
    if (quote) line.push_back('"');
    std::string_view rest = f.value;
    while (!rest.empty()) {
      // The value say "hi" has a blank, so it is written as "say \"hi\"". Backslashes are escaped
      // only inside quotes.
      std::size_t cut = rest.find_first_of(quote ? "\"\\\n\t" : "\n\t");
      line.append(printable_text(rest.substr(0, cut)));
      if (cut == std::string_view::npos) break;
      char c = rest[cut];
      line.push_back('\\');
      line.push_back(c == '\n' ? 'n' : c == '\t' ? 't' : c);
      rest.remove_prefix(cut + 1);
    }
    if (quote) line.push_back('"');
  }
  return line;
}

void write(Level level, std::string_view message, Fields fields) {
  write(level, message, std::span<const Field>(fields.begin(), fields.size()));
}

void write(Level level, std::string_view message, std::span<const Field> fields) {
  {
    std::lock_guard lock(g_capture_mutex);
    if (!g_captures.empty()) {
      Record r{level, std::string(message), {}};
      for (const auto& f : fields) r.fields.emplace_back(std::string(f.name), f.value);
      for (auto* c : g_captures) {
        // Lock order is the list first, then the capture; the Capture methods take one lock at a
        // time.
        std::lock_guard l2(c->mutex);
        c->records.push_back(r);
      }
    }
  }
  auto& logger = logger_slot();
  if (!logger->should_log(to_spd(level))) return;
  // The line is passed as an argument, so braces in it are not read as format fields.
  logger->log(to_spd(level), "{}", format_line(message, fields));
}

// The first match wins. The pointer goes into this record, so keep the record alive while using
// it.
const std::string* Record::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return &v;
  return nullptr;
}

Capture::Capture() : state_(new State) {
  std::lock_guard lock(g_capture_mutex);
  g_captures.push_back(state_);
}

Capture::~Capture() {
  {
    std::lock_guard lock(g_capture_mutex);
    // Taking the lock waits for a write that is using the list, and no later write can reach the
    // state that is deleted next.
    std::erase(g_captures, state_);
  }
  delete state_;
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

// Returns copies, so the result stays valid after clear. An empty needle matches every record.
std::vector<Record> Capture::find(std::string_view needle) const {
  std::vector<Record> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& r : state_->records)
    if (r.message.find(needle) != std::string::npos) out.push_back(r);
  return out;
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace tavimo::core::log
