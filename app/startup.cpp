/*
 * Turns the raw argument list into an exit status. run_program classifies the arguments, then sets
 * up logging, telemetry, the plug-in paths and GStreamer in a fixed order before run_switch gets
 * its chance to answer; when that gives no status, run_window takes over. It settles which process
 * owns the links, fills a WindowRequest and passes it to the runner supplied by the caller. The
 * helpers in between mask link tokens and URL credentials for the start-up log line.
 */
#include "app/startup.hpp"

#include <gst/gst.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "app/audio_mixer/surround/worker.hpp"
#include "app/capture/monitor_info.hpp"
#include "app/decode/common/latency_trace.hpp"
#include "app/icons.hpp"
#include "app/link_inbox.hpp"
#include "app/log_file.hpp"
#include "app/restart.hpp"
#include "app/single_instance.hpp"
#include "app/switches.hpp"
#include "app/telemetry_log.hpp"
#include "app/texts.hpp"
#include "app/tray.hpp"
#include "core/env.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/safe_text.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"
#include "app/settings/storage.hpp"
#include "media/elements.hpp"
#include "platform/display.hpp"
#include "platform/spawn.hpp"
#include "platform/url_scheme.hpp"

namespace tavimo::app {
namespace fs = std::filesystem;

// An unlisted switch such as "--foo" also counts as a console run, so run_program opens no log
// file for it even though run_switch then declines it and the run goes on to the window.
bool is_console_run(const std::vector<std::string>& args) {
  return !args.empty() && args[0].size() >= 2 && args[0].starts_with("--") && args[0] != "--updated";
}

LaunchArgs classify_args(std::vector<std::string> args) {
  LaunchArgs out;
  out.console = is_console_run(args);
  if (!args.empty() && args[0] == "--updated") {
    out.relaunched = true;
    args.erase(args.begin());
  }
  out.args = std::move(args);
  return out;
}

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query name as form decoding reads it: "+" is a space, "%XX" a byte, a lone "%" stays.
std::string decode_query_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < name.size() && hex_value(name[i + 1]) >= 0 && hex_value(name[i + 2]) >= 0) {
      // In "t%6Fken" the digits give 6 * 16 + 15 = 111, the letter o, so the name compares equal
      // to "token"; the skip of 2 plus the loop's own step passes the whole escape.
      out.push_back(static_cast<char>(hex_value(name[i + 1]) * 16 + hex_value(name[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The text as the link reader sees it: white space and C0 controls trimmed at both ends, tabs and line
// breaks removed everywhere.
std::string link_reading(std::string_view arg) {
  std::string valid = core::to_valid_utf8(arg);
  std::string_view text = valid;
  // Dropping a control character can expose white space that trim_white_space handles, and the
  // reverse, so both trims repeat until a pass leaves the length unchanged.
  while (true) {
    std::string_view before = text;
    text = core::trim_white_space(text);
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    if (text.size() == before.size()) break;
  }
  std::string out;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

bool has_link_scheme(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(text[0])) return false;
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    // Setting bit 0x20 lowers a letter, T (0x54) becoming t (0x74), and leaves digits, "+", "-"
    // and "." alone because they already have it; "TAVIMO:" therefore matches.
    scheme.push_back(static_cast<char>(c | 0x20));
  }
  return scheme == "tavimo";
}

// A tavimo: link with the value of every parameter that reads as "token" replaced by "***"; any other
// argument with the credentials of a URL's user-info masked.
std::string mask_link_secrets(const std::string& arg) {
  // The scheme test needs the cleaned text, and a link is logged in that form; an argument that is
  // no link is masked from its original form instead.
  std::string text = link_reading(arg);
  if (!has_link_scheme(text)) return core::mask_url_user_info(arg);
  std::size_t q = text.find('?');
  std::size_t hash = text.find('#');
  if (q == std::string::npos || (hash != std::string::npos && hash < q))
    return core::mask_url_user_info(text);
  std::size_t query_end = hash == std::string::npos ? text.size() : hash;
  std::string out = core::mask_url_user_info(text.substr(0, q + 1));
  std::string_view query = std::string_view(text).substr(q + 1, query_end - q - 1);
  bool first = true;
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    // Comparing the decoded name catches spellings such as "t%6Fken"; the name is written back as
    // it stood and just the value is replaced. A name without "=" has no value and is copied.
    if (decode_query_name(name) == "token" && eq != std::string_view::npos) {
      out.append(name);
      out.append("=***");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  out.append(std::string_view(text).substr(query_end));
  return out;
}

}  // namespace

std::string args_log_text(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    core::append_json_string(out, mask_link_secrets(args[i]));
  }
  return out + "]";
}

std::optional<fs::path> choose_plugin_dir(const std::optional<std::string>& appdir, const fs::path& exe_dir) {
  std::error_code ec;
  if (appdir) {
    for (const char* rel : {"usr/lib/gstreamer-1.0", "usr/lib/x86_64-linux-gnu/gstreamer-1.0",
                            "usr/lib/aarch64-linux-gnu/gstreamer-1.0"}) {
      fs::path p = fs::path(*appdir) / rel;
      if (fs::is_directory(p, ec)) return p;
    }
  }
  fs::path beside = exe_dir / "gstreamer" / "lib" / "gstreamer-1.0";
  // An empty exe_dir would turn the path into one relative to the working directory, so it is
  // ruled out first.
  if (!exe_dir.empty() && fs::is_directory(beside, ec)) return beside;
  return std::nullopt;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

// Must run before gst_init_check, because GStreamer reads these variables when it initialises. The
// final argument 1 of setenv overwrites inherited values; when no folder is found, both variables
// stay as they were.
std::optional<fs::path> portable_plugin_dir() {
  auto exe = executable_path();
  auto dir = choose_plugin_dir(core::env_value("APPDIR"), exe ? exe->parent_path() : fs::path());
  if (!dir) return std::nullopt;
  if (setenv("GST_PLUGIN_SYSTEM_PATH_1_0", dir->c_str(), 1) != 0 || setenv("GST_PLUGIN_PATH_1_0", "", 1) != 0) {
    std::fprintf(stderr, "Error: GST_PLUGIN_SYSTEM_PATH_1_0 não pôde ser definido\n");
    std::exit(1);
  }
  return dir;
}

std::optional<std::int64_t> measure_wall_clock_step() {
  using clock = std::chrono::system_clock;
  std::optional<clock::duration> smallest;
  auto prev = clock::now();
  for (int i = 1; i < 1000; ++i) {
    auto now = clock::now();
    if (now > prev) {
      auto step = now - prev;
      if (!smallest || step < *smallest) smallest = step;
    }
    // After a backward clock jump prev keeps the later reading, so nothing is measured until the
    // clock passes it again.
    if (now >= prev) prev = now;
  }
  if (!smallest) return std::nullopt;
  // duration_cast truncates: a smallest step of 400 ns is returned as 0.
  return std::chrono::duration_cast<std::chrono::microseconds>(*smallest).count();
}

int run_program(std::vector<std::string> raw_args, const WindowRunner& runner) {
  LaunchArgs launch = classify_args(std::move(raw_args));
  decode::latency_trace_from_env();
  bool trace_latency = decode::latency_trace_enabled();

  std::optional<fs::path> log_path;
  if (!launch.console) log_path = open_log_file();
  core::log::init(core::log::Options{.colours = true, .file = log_path});
  install_panic_hook();
  // Before anything can talk to the X server: a vanished window must fail a request, not end the process.
  platform::install_x11_error_handler();
  // Called for its side effect: it creates the sink and starts the writer thread. record_telemetry
  // discards what arrives earlier.
  telemetry_sink();

  if (trace_latency) {
    auto step = measure_wall_clock_step();
    core::log::info(texts::kClockStep, {{"min_step_us", step ? std::to_string(*step) : std::string("nenhum")}});
  }
  if (log_path) {
    // The list as given, "--updated" included.
    std::vector<std::string> logged = launch.args;
    if (launch.relaunched) logged.insert(logged.begin(), "--updated");
    core::log::info(texts::kStarted,
                    {{"version", core::kVersion}, {"log", log_path->string()}, {"args", args_log_text(logged)}});
  }
  if (launch.relaunched) core::log::info(texts::kRelaunched);
  if (auto dir = portable_plugin_dir()) core::log::info(texts::kPortablePlugins, {{"dir", dir->string()}});

  // The message falls back to a fixed text when no error object was set; one that was set belongs
  // to this function and must be freed.
  GError* gst_error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &gst_error)) {
    std::fprintf(stderr, "Error: %s\n", gst_error ? gst_error->message : "GStreamer não inicializou");
    if (gst_error) g_error_free(gst_error);
    return 1;
  }
  // Needs GStreamer initialised, and comes before run_switch so that element look-ups there see
  // these registrations too.
  media::register_elements();
  // OpenSSL keeps one process-wide provider set; initialising twice is harmless.
  OPENSSL_init_ssl(0, nullptr);

  if (auto code = run_switch(launch.args, stdout, stderr)) {
    std::fflush(stdout);
    return *code;
  }

  return run_window(launch, runner);
}

// The variable can only switch vsync on: with TAVIMO_VSYNC set to "0" the settings still decide.
bool window_vsync(const std::optional<settings::Settings>& settings) {
  return core::env_equals("TAVIMO_VSYNC", "1") || (settings && settings->vsync);
}

std::unique_ptr<settings::SurroundWorker> start_surround_worker(const std::optional<fs::path>& journal) {
  audio_mixer::set_routes_journal_location(journal);
  audio_mixer::start_surround_worker();
  return audio_mixer::surround_exit_handle();
}

int run_window(const LaunchArgs& launch, const WindowRunner& runner) {
  auto settings = settings::preload_settings();
  // Without loaded settings, opening links counts as allowed. Registration is attempted just when
  // the check finds none, and its failure costs a warning, not the run.
  if ((!settings || settings->open_links_in_app)) {
    if (auto exe = executable_path()) {
      auto folders = platform::default_scheme_folders();
      if (!platform::url_scheme_registered(*exe, folders)) {
        if (auto r = platform::register_url_scheme(*exe, folders); !r)
          core::log::warn(texts::kSchemeRegistration, {{"err", r.error()}});
      }
    }
  }
  std::optional<std::string> link;
  if (!launch.args.empty() && launch.args[0].starts_with("tavimo://")) link = launch.args[0];
  auto inbox = std::make_shared<LinkInbox>();
  // Four outcomes: an error is logged and the run goes on without the single-instance guard;
  // HandedOver ends with 0; NotDelivered ends with 1; Primary falls through. The value must live
  // until the end of the function, since the restart below uses the listener inside it.
  auto instance = acquire_single_instance(link, inbox);
  if (!instance) {
    core::log::warn(texts::kSingleInstanceUnavailable, {{"err", instance.error()}});
    std::fprintf(stderr, "%s: %s\n", texts::kSingleInstanceUnavailable, instance.error().c_str());
  } else if (std::holds_alternative<HandedOver>(*instance)) {
    core::log::info(texts::kHandedOver);
    return 0;
  } else if (auto* refused = std::get_if<NotDelivered>(&*instance)) {
    core::log::warn(texts::kNotHandedOver, {{"err", refused->reason}});
    return 1;
  }
  WindowRequest request;
  request.inbox = inbox;
  request.relaunched = launch.relaunched;
  // The audio mixer's routes journal beside the settings, and the process's surround worker.
  if (auto folder = settings::storage_folder()) request.routes_journal = *folder / "audio-routes.ron";
  // Started after the single-instance decision, so a process that handed its link over starts no
  // worker.
  request.surround = start_surround_worker(request.routes_journal);
  if (link) inbox->deliver(*link);
  // A missing icon does not stop the run: request.icon stays empty and the window is still asked
  // for.
  if (auto icon = decode_icon_png(window_icon_png()); !icon) {
    core::log::warn(texts::kWindowIconUnavailable, {{"err", icon.error()}});
  } else {
    request.icon = std::move(*icon);
  }
  auto again = ::tavimo::settings::preload_settings();  // read again, as the window will
  request.vsync = window_vsync(again);
  core::log::info(texts::kPresentMode, {{"vsync", request.vsync}});
  // X11 reports no monitor in HDR, so the count is 0 here and the surface stays 8-bit.
  int hdr_displays = 0;
  for (const auto& m : capture::enumerate_monitors())
    if (m.hdr) ++hdr_displays;
  const auto hdr_output = again ? again->hdr_output : settings::HdrOutput::Auto;
  // Both conditions are needed: Auto with 0 HDR displays gives false, and so does another setting
  // with 2.
  request.hdr_surface = hdr_output == settings::HdrOutput::Auto && hdr_displays >= 1;
  core::log::info(texts::kHdrSurface, {{"hdr_output", settings::debug_text(hdr_output)},
                                       {"hdr_displays", hdr_displays},
                                       {"hdr_surface", request.hdr_surface}});
  if (!runner) {
    core::log::error(texts::kNoWindowYet);
    return 1;
  }
  const int code = runner(std::move(request));
  // A restart asked for by the window: the new copy starts once this one no longer listens.
  if (restart_requested()) {
    // no_listener takes the listener's place when the single-instance set-up failed and there is
    // no Primary to stop.
    core::WorkerThread no_listener;
    auto* primary = instance ? std::get_if<Primary>(&*instance) : nullptr;
    restart_program(primary ? primary->listener : no_listener, restart_target(),
                    [](const fs::path& p) { return platform::spawn_in_session(p); });
  }
  return code;
}

}  // namespace tavimo::app
