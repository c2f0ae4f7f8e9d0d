#pragma once
// Per-run log files with retention, the UTC file stamp, and the panic hook.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace tavimo::app {

// "YYYYMMDD-HHMMSS" in UTC from whole seconds since the epoch (the epoch itself before it).
std::string file_timestamp(core::WallTime t);

// $XDG_DATA_HOME/tavimo-app/logs; never fails, creates nothing.
std::filesystem::path log_dir();

bool is_log_file(std::string_view name);

// Deletes the oldest log files of `dir` so that at most 19 remain (before this run's file is made).
void prune_log_files(const std::filesystem::path& dir);

// Creates the folder, prunes it, and creates this run's empty file "tavimo-app-<stamp>-<pid>.log";
// nullopt on any failure.
std::optional<std::filesystem::path> open_log_file(const std::filesystem::path& dir, core::WallTime now, long pid);
std::optional<std::filesystem::path> open_log_file();

// Logs "pânico: o app vai encerrar" with the thread's name and the reason for std::terminate and for
// fatal signals, then hands over to the previous handler (the process ends).
void install_panic_hook();

}  // namespace tavimo::app
