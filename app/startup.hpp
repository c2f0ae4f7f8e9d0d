#pragma once
// Program start-up: the kind of run, the portable plug-in folder, the order of the process-wide services.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/settings.hpp"

namespace tavimo::app {

struct LaunchArgs {
  std::vector<std::string> args;  // without the executable name and without a leading "--updated"
  bool console = false;           // the first argument was a "--" switch (decided before "--updated" is dropped)
  bool relaunched = false;        // the installer's relaunch ("--updated")
};

bool is_console_run(const std::vector<std::string>& args);
LaunchArgs classify_args(std::vector<std::string> args);

// The argument list for the start-up log line: the token of a tavimo: link (read as links are read) and
// the user-info of any URL masked.
std::string args_log_text(const std::vector<std::string>& args);

// The first existing plug-in folder under APPDIR, else "gstreamer/lib/gstreamer-1.0" beside the executable.
std::optional<std::filesystem::path> choose_plugin_dir(const std::optional<std::string>& appdir,
                                                       const std::filesystem::path& exe_dir);
// Chooses the folder and points GStreamer's plug-in paths at it.
std::optional<std::filesystem::path> portable_plugin_dir();

// The smallest non-zero step of the wall clock over 1000 reads, in microseconds.
std::optional<std::int64_t> measure_wall_clock_step();

std::optional<std::filesystem::path> executable_path();

// Vsync of the window: on when TAVIMO_VSYNC is exactly "1", else the settings' choice (off without settings).
bool window_vsync(const std::optional<settings::Settings>& settings);

// The window run: URL scheme, single instance and link hand-off, then the window.
int run_window(const LaunchArgs& launch);

// Everything after collecting the arguments; returns the exit status.
int run_program(std::vector<std::string> args);

}  // namespace tavimo::app
