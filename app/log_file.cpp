/*
 * Opens a new log file for each run after trimming the folder, and tries to leave one last line
 * when the process dies. File names carry a UTC stamp, so the pruning step can read age from the
 * name alone. The crash half has two entries, terminate and fatal signals, which meet in log_panic
 * before the process ends.
 */
#include "app/log_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <vector>

#include "app/texts.hpp"
#include "core/log.hpp"
#include "core/utc_stamp.hpp"
#include "core/utf8.hpp"
#include "core/worker.hpp"
#include "platform/folders.hpp"

namespace tavimo::app {
namespace fs = std::filesystem;

std::string file_timestamp(core::WallTime t) {
  return core::format_utc_stamp(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

fs::path log_dir() { return platform::log_dir(); }

bool is_log_file(std::string_view name) {
  return core::is_valid_utf8(name) && name.starts_with("tavimo-app-") && name.ends_with(".log");
}

void prune_log_files(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> logs;
  // The error-code forms do not throw: a missing folder gives an empty loop, and a failed step
  // ends it with the names found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_log_file(it->path().filename().string())) logs.push_back(it->path());
  }
  std::sort(logs.begin(), logs.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  // Leaves room for the new file: 22 logs lose the oldest 3 and keep 19. The early return also
  // keeps the unsigned subtraction from wrapping when there are fewer than 19.
  if (logs.size() < 20) return;
  for (std::size_t i = 0; i < logs.size() - 19; ++i) fs::remove(logs[i], ec);  // failures leave the file
}

std::optional<fs::path> open_log_file(const fs::path& dir, core::WallTime now, long pid) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  prune_log_files(dir);
  fs::path path = dir / ("tavimo-app-" + file_timestamp(now) + "-" + std::to_string(pid) + ".log");
  std::ofstream out(path, std::ios::trunc);
  if (!out) return std::nullopt;
  return path;
}

std::optional<fs::path> open_log_file() {
  return open_log_file(log_dir(), core::system_clock().wall_now(), static_cast<long>(getpid()));
}

namespace {

std::terminate_handler g_previous_terminate = nullptr;

std::string current_reason() {
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "exceção desconhecida";
    }
  }
  return "std::terminate sem exceção";
}

void log_panic(const std::string& reason) {
  if (core::log::enabled(core::log::Level::Error))
    core::log::error(texts::kPanic, {{"thread", core::current_thread_name()}, {"panic", reason}});
}

void on_terminate() {
  log_panic(current_reason());
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void on_fatal_signal(int sig) {
  // Not async-signal-safe, but the process is ending and this line is its last word.
  const char* name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "SIGBUS" : sig == SIGILL ? "SIGILL" : "SIGFPE";
  log_panic(std::string("sinal ") + name);
  // The default action goes back first so that the raised signal ends the process under its own
  // number instead of re-entering this handler.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void install_panic_hook() {
  // Call this once: a second call would save on_terminate as its own predecessor and make it call
  // itself.
  g_previous_terminate = std::set_terminate(on_terminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) std::signal(sig, on_fatal_signal);
}

}  // namespace tavimo::app
