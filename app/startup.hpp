#pragma once
// Program start-up: the kind of run, the portable plug-in folder, the order of the process-wide services.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/exit_hook.hpp"
#include "app/settings/settings.hpp"
#include "media/png_reader.hpp"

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

class LinkInbox;

// What the window run hands the program's window: the inbox of links, the start-up flags, the icon and the
// workers started before the window.
struct WindowRequest {
  std::shared_ptr<LinkInbox> inbox;
  bool relaunched = false;
  bool vsync = false;
  bool hdr_surface = false;  // an scRGB FP16 surface is asked for
  std::optional<media::RgbaIcon> icon;
  // The audio mixer's routes journal, "audio-routes.ron" in the settings folder (none without one).
  std::optional<std::filesystem::path> routes_journal;
  // The process's surround worker (none: not started).
  std::unique_ptr<settings::SurroundWorker> surround;
};
// Opens the window and runs it until it closes; returns the exit status. The program above this library
// gives it (the shell itself includes nothing of the UI).
using WindowRunner = std::function<int(WindowRequest)>;

// Sets the routes journal's location and starts the process's surround worker; the exit hook's handle.
std::unique_ptr<settings::SurroundWorker> start_surround_worker(const std::optional<std::filesystem::path>& journal);

// The window run: URL scheme, single instance and link hand-off, then the window through `runner` (none:
// logs that this build has no window and returns 1).
int run_window(const LaunchArgs& launch, const WindowRunner& runner);

// Everything after collecting the arguments; returns the exit status.
int run_program(std::vector<std::string> args, const WindowRunner& runner = {});

}  // namespace tavimo::app
