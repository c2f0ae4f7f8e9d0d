#include "testing/demo/demo.hpp"

#include <gst/gst.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/args.hpp"
#include "app/settings/settings.hpp"
#include "app/settings/storage.hpp"
#include "app/single_instance.hpp"
#include "app/telemetry_log.hpp"
#include "media/png_writer.hpp"
#include "testing/demo/child_process.hpp"
#include "testing/demo/frame_records.hpp"
#include "testing/demo/local_room.hpp"
#include "testing/demo/x_screen.hpp"

namespace tavimo::demo {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

volatile std::sig_atomic_t g_stop_signal = 0;
void on_stop_signal(int signal) { g_stop_signal = signal; }

// The drivers' output, prefixed, on this process's standard output; and kept for the reason of a failure.
class Console {
public:
  explicit Console(bool echo) : echo_(echo) {}
  ChildProcess::LineSink sink(std::string prefix, std::vector<std::string>* kept) {
    return [this, prefix = std::move(prefix), kept](std::string_view line) {
      std::lock_guard lock(mutex_);
      if (echo_) {
        std::fputs(fmt::format("{} | {}\n", prefix, line).c_str(), stdout);
        std::fflush(stdout);
      }
      if (kept) kept->emplace_back(line);
    };
  }
  void note(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (echo_) std::fputs(fmt::format("tavimo-demo: {}\n", text).c_str(), stdout);
    std::fflush(stdout);
  }

  bool seen(const std::vector<std::string>& kept, std::string_view start) {  // anywhere in a line
    std::lock_guard lock(mutex_);
    for (const auto& l : kept)
      if (l.find(start) != std::string::npos) return true;
    return false;
  }

private:
  bool echo_;
  std::mutex mutex_;
};

// A folder only this user can enter (mkdtemp makes it 0700), removed with everything in it.
class PrivateFolder {
public:
  static std::optional<PrivateFolder> create() {
    std::string pattern = (fs::temp_directory_path() / "tavimo-demo-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return std::nullopt;
    return PrivateFolder(pattern);
  }
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ~PrivateFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path sub(const char* name) const {
    auto p = path_ / name;
    std::error_code ec;
    fs::create_directory(p, ec);
    fs::permissions(p, fs::perms::owner_all, ec);
    return p;
  }

private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// A folder of its own (0700) that outlives the run, for the picture a person looks at afterwards.
std::optional<fs::path> last_frame_folder() {
  std::string pattern = (fs::temp_directory_path() / "tavimo-demo-frame-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return std::nullopt;
  return fs::path(pattern);
}

bool contains(const std::vector<std::string>& lines, std::string_view needle) {
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

std::optional<fs::path> program_beside_self(const char* name) {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto p = self.parent_path() / name;
  if (access(p.c_str(), X_OK) != 0) return std::nullopt;
  return p;
}

bool have_element(const char* name) {
  if (!gst_init_check(nullptr, nullptr, nullptr)) return false;
  GstElementFactory* f = gst_element_factory_find(name);
  if (!f) return false;
  gst_object_unref(f);
  return true;
}

// The private "app.ron" of the window: the demo's server and room, and a name, so the link joins at once.
std::expected<void, std::string> write_window_settings(const fs::path& config, const std::string& url) {
  settings::Settings chosen;
  chosen.url = url;
  chosen.room = "demo";
  chosen.nickname = std::string(kWindowName);
  chosen.check_updates = false;  // the demo stays on this machine
  auto record = settings::write_settings_text(chosen);
  if (!record) return std::unexpected(std::string("window settings not written"));
  auto text = settings::write_settings_map({{std::string(settings::kSettingsKey), *record}});
  if (!text) return std::unexpected(std::string("window settings not written"));
  const auto folder = config / "tavimo-app";
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::FILE* file = std::fopen((folder / std::string(settings::kFileName)).c_str(), "wb");
  if (!file) return std::unexpected(std::string("window settings not written"));
  const bool written = std::fwrite(text->data(), 1, text->size(), file) == text->size();
  if (std::fclose(file) != 0 || !written) return std::unexpected(std::string("window settings not written"));
  return {};
}

// Between the stage and the control bar, over nothing that reacts to the pointer.
constexpr WindowPoint kPointerRest{1272, 596};

bool near_colour(std::array<std::uint8_t, 3> pixel, const std::uint8_t (&rgb)[3], int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(int{pixel[static_cast<std::size_t>(i)]} - int{rgb[i]}) > tolerance) return false;
  return true;
}

}  // namespace

bool window_shows_pattern(const Picture& picture) {
  // A tenth of the window in the pattern's background colour, which the window itself never paints.
  std::uint64_t seen = 0, total = 0;
  for (std::uint32_t y = 0; y < picture.height; y += 4)
    for (std::uint32_t x = 0; x < picture.width; x += 4) {
      ++total;
      seen += near_colour(picture.at(x, y), TestPattern::kBackground, 32);
    }
  return total > 0 && seen * 10 > total;
}

namespace {

}  // namespace

std::optional<DemoCommand> demo_command(const std::vector<std::string>& args) {
  DemoCommand command;
  bool seconds_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--headless") {
      command.headless = true;
    } else if (args[i] == "--screenshot") {
      if (i + 1 == args.size() || args[i + 1].empty()) return std::nullopt;
      command.screenshot = args[++i];
    } else if (!seconds_given) {
      auto seconds = app::parse_u64_arg(args[i]);
      if (!seconds) return std::nullopt;
      command.seconds = *seconds;
      seconds_given = true;
    } else {
      return std::nullopt;
    }
  }
  return command;
}

std::string_view no_frame_reason(const std::vector<std::string>& publisher_lines,
                                 const std::vector<std::string>& viewer_lines) {
  if (contains(publisher_lines, "nenhum monitor encontrado")) return "no monitor";
  if (contains(publisher_lines, "não entrou na sala") || contains(viewer_lines, "não entrou na sala")) return "not joined";
  if (contains(viewer_lines, "ninguém transmitindo na sala")) return "nobody transmitting";
  return "no frames";
}

std::expected<DemoOutcome, std::string> run_demo_session(const DemoOptions& options) {
  const auto not_found = [](const char* what) {
    return std::unexpected(fmt::format("{} not found (scripts/setup installs it)", what));
  };
  const auto xvfb = find_program("Xvfb");
  if (!xvfb) return not_found("Xvfb");
  if (!have_element("appsink")) return not_found("GStreamer");
  const auto app_program =
      options.program.empty() ? program_beside_self("tavimo-app") : find_program(options.program);
  if (!app_program) return std::unexpected(std::string("tavimo-app not found beside tavimo-demo (build it first)"));

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  Console console(options.echo);
  auto folder = PrivateFolder::create();
  if (!folder) return std::unexpected(std::string("no private temporary folder"));
  console.note(fmt::format("private folder {}", folder->path().string()));
  const auto data = folder->sub("data");
  const Environment base = environment_with({"XDG_DATA_HOME=" + data.string(),
                                             "XDG_CONFIG_HOME=" + folder->sub("config").string(),
                                             "XDG_CACHE_HOME=" + folder->sub("cache").string(),
                                             "XDG_RUNTIME_DIR=" + folder->sub("runtime").string()});

  auto room = options.room_program.empty() ? start_local_room(options.direct_routes)
                                           : start_room_process(options.room_program, base, options.direct_routes);
  if (!room) return std::unexpected("room server: " + room.error());
  // The program appends "/ws" to the server address itself.
  const std::string url = fmt::format("ws://127.0.0.1:{}", (*room)->port());
  console.note(fmt::format("room server on {}", url));

  auto x = start_xvfb(*xvfb, base);
  if (!x) return std::unexpected(x.error());
  console.note(fmt::format("Xvfb pid {} on {}", x->process->pid(), x->display));
  Environment on_display = base;
  on_display.push_back("DISPLAY=" + x->display);

  auto pattern = TestPattern::start(x->display);
  if (!pattern) return std::unexpected(pattern.error());
  console.note("test pattern on " + x->display);
  std::shared_ptr<void> on_screen = options.on_screen ? options.on_screen(x->display) : nullptr;
  // Give the pattern's window a moment to map before the publisher lists the screen.
  std::this_thread::sleep_for(500ms);

  DemoOutcome outcome;
  const std::string run_time = std::to_string(options.seconds);
  // The publisher's run time counts from its start, after the 15 s join allowance, so it outlasts the viewer.
  std::vector<std::string> publish_args{"tavimo-app", "--publish", url, "demo",
                                       std::to_string(options.publish_seconds.value_or(options.seconds))};
  publish_args.insert(publish_args.end(), options.publish_options.begin(), options.publish_options.end());
  Environment publisher_env = on_display;
  publisher_env.insert(publisher_env.end(), options.publisher_env.begin(), options.publisher_env.end());
  auto publisher = ChildProcess::start(*app_program, publish_args, publisher_env,
                                       console.sink("publisher", &outcome.publisher_lines));
  if (!publisher) return std::unexpected(publisher.error());
  console.note(fmt::format("publisher pid {}", (*publisher)->pid()));
  // The viewer comes once the publisher transmits, so the room it joins already lists the stream.
  const auto publishing_limit = std::chrono::steady_clock::now() + 20s;
  while (!g_stop_signal && !(*publisher)->poll() && std::chrono::steady_clock::now() < publishing_limit &&
         !console.seen(outcome.publisher_lines, "transmitindo "))
    std::this_thread::sleep_for(50ms);
  Environment viewer_env = on_display;
  viewer_env.push_back("TAVIMO_TRACE_LATENCY=1");
  const auto dump = folder->sub("frames");
  viewer_env.push_back("TAVIMO_DUMP_FRAMES=" + dump.string());
  viewer_env.insert(viewer_env.end(), options.viewer_env.begin(), options.viewer_env.end());
  std::vector<std::string> watch_args{"tavimo-app", "--watch", url, "demo", "-", run_time};
  watch_args.insert(watch_args.end(), options.watch_options.begin(), options.watch_options.end());
  auto viewer = ChildProcess::start(*app_program, watch_args, viewer_env,
                                    console.sink("viewer", &outcome.viewer_lines));
  if (!viewer) return std::unexpected(viewer.error());
  console.note(fmt::format("viewer pid {}", (*viewer)->pid()));

  // The window, as a person opens it: an invitation link to the room, on the display the person sees or
  // on an X server of its own (never the publisher's, whose screen is the stream).
  std::vector<std::string> window_lines;  // before the window, whose output reader writes here
  std::optional<XServer> window_x;
  std::unique_ptr<ChildProcess> window;
  std::unique_ptr<ScreenHands> hands;
  if (options.window_screenshot) {
    WindowOutcome& w = outcome.window.emplace();
    const char* shown = std::getenv("DISPLAY");
    if (shown && display_reachable(shown)) {
      w.display = shown;
    } else {
      auto own = start_xvfb(*xvfb, base);
      if (!own) return std::unexpected(own.error());
      console.note(fmt::format("window Xvfb pid {} on {}", own->process->pid(), own->display));
      w.display = own->display;
      window_x = std::move(*own);
    }
    const auto config = folder->sub("window-config");
    if (auto written = write_window_settings(config, url); !written) return std::unexpected(written.error());
    Environment window_env = environment_with({"XDG_DATA_HOME=" + folder->sub("window-data").string(),
                                               "XDG_CONFIG_HOME=" + config.string(),
                                               "XDG_CACHE_HOME=" + folder->sub("window-cache").string(),
                                               "XDG_RUNTIME_DIR=" + folder->sub("window-runtime").string(),
                                               "DISPLAY=" + w.display});
    auto started = ChildProcess::start(*app_program,
                                       {"tavimo-app", app::build_invite_link(url, "demo", std::nullopt)},
                                       window_env, console.sink("window", &window_lines));
    if (!started) return std::unexpected(started.error());
    window = std::move(*started);
    console.note(fmt::format("window pid {} on {}", window->pid(), w.display));
    auto opened = ScreenHands::open(w.display);
    if (!opened) return std::unexpected(opened.error());
    hands = std::move(*opened);
  }

  // The viewer ends on its own (its run time counts from the watch); the publisher is ended once the viewer
  // is done, unless its own run time is the shorter. A stuck child is ended at the limit.
  const auto longest = std::max(options.seconds, options.publish_seconds.value_or(0));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15 + longest + 15);
  std::optional<unsigned long> window_id;
  std::optional<std::chrono::steady_clock::time_point> watch_from;  // the window joined; its rows come next
  std::optional<std::chrono::steady_clock::time_point> clicked_at;
  int clicks = 0;
  const std::string watching_line = fmt::format("assistindo {} (", kPublisherName);
  // The publisher's row in the participant list: its Watch button, as a person clicks it. A loaded machine
  // may draw the row after the first click: while the window's session has not started watching 6 s after
  // a click (the publisher counts no second watcher), it clicks again; a click on a watched row would end
  // the watch, so only then.
  const auto click_watch = [&] {
    if (!kWatchButton || !window_id || !watch_from || clicks >= 3) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < *watch_from || (clicked_at && now < *clicked_at + 6s)) return;
    if (clicked_at && (console.seen(window_lines, watching_line) ||
                       console.seen(outcome.publisher_lines, "2 assistindo a minha transmissão")))
      return;
    if (!hands->click(*window_id, kWatchButton->x, kWatchButton->y)) return;
    outcome.window->watched = true;
    clicked_at = now;
    ++clicks;
    // Then, once the window has taken the click, out of the way, so the button's tooltip does not cover
    // the list in the screenshot.
    std::this_thread::sleep_for(500ms);
    hands->move_pointer(*window_id, kPointerRest.x, kPointerRest.y);
    console.note(clicks == 1 ? "window: watch clicked" : "window: watch clicked again");
  };
  while (!g_stop_signal && std::chrono::steady_clock::now() < limit && !(*viewer)->poll()) {
    if (hands && !window_id) window_id = hands->window_of(window->pid());
    if (hands && !watch_from && console.seen(window_lines, fmt::format("na sala como {} (", kWindowName)))
      watch_from = std::chrono::steady_clock::now() + 1s;
    if (hands) click_watch();
    std::this_thread::sleep_for(50ms);
  }
  outcome.interrupted = g_stop_signal != 0;
  (*viewer)->stop();
  if (hands && !outcome.interrupted) {
    // Near the end, while the publisher still sends: the window's picture once its stage shows the stream.
    WindowOutcome& w = outcome.window.value();
    std::optional<Picture> last;
    const auto shot_limit = std::chrono::steady_clock::now() + (w.watched ? 10s : 0s);
    while (!g_stop_signal && window_id) {
      auto picture = hands->picture_of(*window_id);
      if (!picture) break;
      last = std::move(*picture);
      if (window_shows_pattern(*last)) {
        w.stream_shown = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= shot_limit) break;
      click_watch();
      std::this_thread::sleep_for(250ms);
    }
    if (!window_id) w.problem = "the window did not open";
    else if (!last) w.problem = "the window's picture was not read";
    else if (!w.stream_shown && !kWatchButton) w.problem = "the window's room view shows no streams yet";
    else if (!w.stream_shown) w.problem = "the window's stage shows no stream";
    if (last) {
      if (auto written = media::write_png(*options.window_screenshot, last->width, last->height, last->rgba))
        w.screenshot = *options.window_screenshot;
      else
        w.problem = "screenshot not written: " + written.error();
    }
  }
  if (window) window->stop();
  hands.reset();
  if (window_x) window_x->process->stop();
  (*publisher)->stop();
  on_screen.reset();
  if (options.keep_last_frame) {
    if (auto kept = last_frame_folder()) {
      const auto png = *kept / "ultimo-quadro.png";
      if (auto written = last_dumped_frame_as_png(dump, png)) outcome.last_frame = png;
      else console.note("last frame not written: " + written.error());
    }
  }
  pattern->reset();
  x->process->stop();
  room->reset();

  // The telemetry folder of the viewer's private data folder.
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  outcome.records = read_telemetry_folder(app::telemetry_dir());
  return outcome;
}

int run_demo(const DemoCommand& command) {
  DemoOptions options;
  options.seconds = command.seconds;
  options.publish_options = {std::string(kPublisherName)};
  options.watch_options = {std::string(kViewerName)};
  options.keep_last_frame = true;
  if (!command.headless) options.window_screenshot = command.screenshot;
  auto outcome = run_demo_session(options);
  if (!outcome) {
    std::fprintf(stderr, "tavimo-demo: %s\n", outcome.error().c_str());
    return 1;
  }
  if (outcome->interrupted) {
    std::fputs("tavimo-demo: interrupted\n", stdout);
    return 1;
  }
  if (outcome->last_frame) std::fprintf(stdout, "tavimo-demo: last frame %s\n", outcome->last_frame->c_str());
  bool window_ok = true;
  if (const auto& w = outcome->window) {
    if (!w->problem.empty()) std::fprintf(stdout, "tavimo-demo: window: %s\n", w->problem.c_str());
    if (w->screenshot) std::fprintf(stdout, "%s\n", fs::absolute(*w->screenshot).c_str());
    window_ok = w->screenshot && (w->stream_shown || !kWatchButton);
  }
  if (auto line = glass_to_glass_line(outcome->records)) {
    std::fputs((*line + "\n").c_str(), stdout);
    return window_ok ? 0 : 1;
  }
  std::fprintf(stdout, "tavimo-demo: no complete frame arrived (%s), frames received %llu\n",
               std::string(no_frame_reason(outcome->publisher_lines, outcome->viewer_lines)).c_str(),
               static_cast<unsigned long long>(outcome->records.received));
  return 1;
}

}  // namespace tavimo::demo
