#pragma once
// tavimo-demo: publishing and watching on one machine. A room server in this process, a private X server
// with a readable moving test pattern, then "tavimo-app --publish" and "tavimo-app --watch" in the same
// room, and beside them the program's window opened with an invitation link to that room; at the end a
// screenshot of the window and the viewer's per-frame latency records give the glass-to-glass line.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/demo/frame_records.hpp"

namespace tavimo::demo {

inline constexpr std::uint64_t kDefaultSeconds = 10;
inline constexpr std::string_view kPublisherName = "Publicador";
inline constexpr std::string_view kViewerName = "Espectador";
inline constexpr std::string_view kWindowName = "Visitante";
inline constexpr std::string_view kDefaultScreenshot = "tavimo-demo-window.png";

// The publisher's Watch button (the eye on its row, the first of the "TRANSMITINDO" section) in the
// 1280x720 window's room view with its participant side panel. Without a known place the demo clicks
// nothing, and the window's stream is reported but not required for the exit status.
struct WindowPoint {
  int x = 0;
  int y = 0;
};
inline constexpr std::optional<WindowPoint> kWatchButton = WindowPoint{117, 174};

struct DemoCommand {
  std::uint64_t seconds = kDefaultSeconds;
  bool headless = false;                     // --headless: no window
  std::filesystem::path screenshot{kDefaultScreenshot};  // --screenshot PATH
};

// The command line: [--headless] [--screenshot PATH] [seconds], the seconds a whole number (default 10);
// none for anything else.
std::optional<DemoCommand> demo_command(const std::vector<std::string>& args);

// Why no complete frame arrived, from what the two drivers printed.
std::string_view no_frame_reason(const std::vector<std::string>& publisher_lines,
                                 const std::vector<std::string>& viewer_lines);

struct DemoOptions {
  std::uint64_t seconds = kDefaultSeconds;
  // The publisher's run time when it differs (it counts from its start, after a 15 s join allowance).
  std::optional<std::uint64_t> publish_seconds;
  // The publisher's arguments after its run time (name, codec, audio, bit rate, layers, frame rate, ...).
  std::vector<std::string> publish_options;
  // The viewer's arguments after its run time (name, "mudo", "controle", "controlar").
  std::vector<std::string> watch_options;
  // Extra "NAME=value" entries of each driver's environment.
  std::vector<std::string> publisher_env;
  std::vector<std::string> viewer_env;
  bool direct_routes = false;  // the room server routes watches peer to peer
  std::string room_program;    // tavimo-room-server to run as a process; empty: the server in this process
  bool echo = true;  // pass the children's output on
  std::string program;  // tavimo-app to run; empty: the one beside this executable
  // Started on the publisher's display once the test pattern is up; what it returns lives until the
  // publisher has stopped.
  std::function<std::shared_ptr<void>(const std::string& display)> on_screen;
  bool keep_last_frame = false;  // write the viewer's last dumped frame as a PNG that outlives the run
  // The program's window beside the drivers, on DISPLAY when it answers, else on a private X server; its
  // screenshot is written here.
  std::optional<std::filesystem::path> window_screenshot;
};

// What the window showed: where it ran and whether its stream area held a decoded frame.
struct WindowOutcome {
  std::string display;
  bool watched = false;       // the Watch click was made
  bool stream_shown = false;  // the stream area holds the pattern, not the empty background
  std::optional<std::filesystem::path> screenshot;  // once written
  std::string problem;        // why not, when not
};

struct DemoOutcome {
  FrameRecords records;
  std::vector<std::string> publisher_lines;
  std::vector<std::string> viewer_lines;
  bool interrupted = false;
  std::optional<std::filesystem::path> last_frame;  // with keep_last_frame, once written
  std::optional<WindowOutcome> window;
};

// Starts everything, waits for both drivers, ends every child and reads the viewer's records; an error
// text when a component is missing or does not start.
std::expected<DemoOutcome, std::string> run_demo_session(const DemoOptions& options);

struct Picture;
// The window's picture holds the stream: the pattern's background over a tenth of it.
bool window_shows_pattern(const Picture& picture);

// The whole demo with its report; the process's exit status.
int run_demo(const DemoCommand& command);

}  // namespace tavimo::demo
