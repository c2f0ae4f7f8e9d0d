/*
 * Hands a stream over to OBS by writing a profile with the WHIP endpoint and token, then starting
 * OBS on that profile. The steps run in a fixed order: find the executable on PATH, check that no
 * OBS is running, write the profile files, launch. The first step that fails ends the hand-off
 * with an error kind that later becomes user text. ObsSystem supplies the search path, folders,
 * file access and process spawner, while the text builders work only from the values passed to
 * them. The version query is separate and shares only the executable search.
 */
#include "app/capture/obs_handoff.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/capture/texts.hpp"
#include "app/session/session_status.hpp"
#include "core/env.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "platform/folders.hpp"
#include "protocol/debug_text.hpp"

namespace tavimo::capture {
namespace {

namespace fs = std::filesystem;

// Used for the profile folder, the Name entry in basic.ini and the --profile argument. The three
// must agree for OBS to open the profile just written.
constexpr std::string_view kObsProfileName = "Tavimo";

bool obs_is_digit(char c) { return c >= '0' && c <= '9'; }

bool obs_equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Re-indents the writer's compact text with two spaces per level and ": " after keys; no final line feed.
std::string obs_pretty_json(std::string_view compact) {
  std::string out;
  int depth = 0;
  // Inside a string every character is copied as it is, so a brace, comma or colon in a value
  // never breaks the layout. The escaped flag keeps \" from ending the string early.
  bool in_string = false;
  bool escaped = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(2 * depth), ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // An empty object or array stays on one line: {"a":1,"b":{}} becomes {, then "a": 1, and
        // "b": {} on indented lines, then }. Its closing bracket is consumed here, so depth stays
        // balanced.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

using ObsJsonValue = std::variant<std::string_view, std::uint32_t, bool>;

// The key and any text value are views, so the strings behind them must live until the object is
// written.
struct ObsJsonMember {
  std::string_view key;
  ObsJsonValue value;
};

// One flat object with its keys in byte order.
void obs_write_sorted(core::JsonWriter& w, std::vector<ObsJsonMember> members) {
  // Callers may list members in any order. Keys must be unique, because a repeated one would be
  // written twice.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  w.begin_object();
  for (const auto& m : members) {
    w.key(m.key);
    if (auto* text = std::get_if<std::string_view>(&m.value)) {
      w.string(*text);
    } else if (auto* number = std::get_if<std::uint32_t>(&m.value)) {
      w.integer(*number);
    } else {
      w.boolean(std::get<bool>(m.value));
    }
  }
  w.end_object();
}

// Nothing is written until OBS is found and seen not to be running. The file access and spawner
// pointers in system are dereferenced as given, so both must be set.
std::expected<void, ObsHandoffError> obs_hand_off_steps(const WhipAccess& access, const ObsExportProfile& profile,
                                                        const ObsSystem& system) {
  using Kind = ObsHandoffError::Kind;
  auto executable = find_obs_install(system);
  if (!executable) return std::unexpected(ObsHandoffError{Kind::NotFound, {}});
  if (is_process_running(system.proc_folder)) return std::unexpected(ObsHandoffError{Kind::Running, {}});
  if (!system.config_folder) {
    return std::unexpected(ObsHandoffError{Kind::Config, std::string(texts::kObsNoConfigHome)});
  }
  auto folder = write_obs_profile(*system.config_folder, access, profile, *system.files);
  if (!folder) return std::unexpected(ObsHandoffError{Kind::Config, folder.error()});
  // The first argument is the program's own name, as argv[0]; the options after it select the
  // profile and start streaming at once.
  platform::SpawnRequest request{
      *executable, {"obs", "--profile", std::string(kObsProfileName), "--startstreaming"}, executable->parent_path()};
  if (auto started = system.spawner->start_detached(request); !started) {
    return std::unexpected(ObsHandoffError{Kind::Launch, started.error()});
  }
  core::log::info(texts::kObsStarted, {{"path", executable->string()}, {"profile", folder->string()}});
  return {};
}

}  // namespace

WhipAccess WhipAccess::from_status(const session::WhipTokenStatus& status) {
  return WhipAccess{status.endpoint, status.token};
}

// The token is replaced by a fixed mask, so neither its text nor its length reaches a log; the
// endpoint is shown.
std::string debug_text(const WhipAccess& access) {
  std::string out = "WhipAccess { endpoint: ";
  protocol::append_debug(out, std::string_view(access.endpoint));
  out += ", token: \"***\" }";
  return out;
}

// Only Config and Launch carry a detail text, which is set into their message; NotFound and
// Running ignore it.
std::string ObsHandoffError::to_string() const {
  switch (kind) {
    case Kind::NotFound:
      return std::string(texts::kObsNotFound);
    case Kind::Running:
      return std::string(texts::kObsRunning);
    case Kind::Config:
      return fmt::format(fmt::runtime(texts::kObsConfig), text);
    case Kind::Launch:
      return fmt::format(fmt::runtime(texts::kObsLaunch), text);
  }
  return {};
}

ObsSystem ObsSystem::from_environment() {
  ObsSystem system;
  system.path = core::env_value("PATH");
  system.config_folder = obs_config_folder(core::env_value("XDG_CONFIG_HOME"), platform::home_dir());
  return system;
}

// An absolute XDG_CONFIG_HOME wins: /x/cfg gives /x/cfg/obs-studio. An unset, empty or relative
// one is passed over, and a home of /home/u then gives /home/u/.config/obs-studio. With neither
// there is no folder, which the hand-off reports as a Config error.
std::optional<fs::path> obs_config_folder(const std::optional<std::string>& xdg_config_home,
                                          const std::optional<fs::path>& home) {
  if (xdg_config_home && !xdg_config_home->empty()) {
    fs::path base(*xdg_config_home);
    if (base.is_absolute()) return base / "obs-studio";
  }
  if (home && !home->empty()) return *home / ".config" / "obs-studio";
  return std::nullopt;
}

std::optional<fs::path> obs_executable_exists(const fs::path& folder) {
  fs::path candidate = folder / "obs";
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted. The type check is needed
  // because a folder named obs can also pass the X_OK test.
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (::access(candidate.c_str(), X_OK) != 0) return std::nullopt;
  return candidate;
}

// Walks PATH from left to right and returns the first match, as a shell would. An unset PATH finds
// nothing.
std::optional<fs::path> find_obs_install(const ObsSystem& system) {
  if (!system.path) return std::nullopt;
  std::string_view rest = *system.path;
  while (true) {
    auto colon = rest.find(':');
    fs::path entry(std::string(rest.substr(0, colon)));
    // Empty and relative entries are skipped, so the result does not depend on the current folder:
    // in /opt/bin::/usr/bin only the two absolute folders are tried.
    if (entry.is_absolute()) {
      if (auto found = obs_executable_exists(entry)) return found;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Looks through the numeric folders of a proc tree and compares each process name in comm. A tree
// that cannot be opened or listed gives false.
bool is_process_running(const fs::path& proc_folder) {
  std::error_code ec;
  fs::directory_iterator it(proc_folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), obs_is_digit)) continue;
    std::ifstream comm(it->path() / "comm");
    std::string line;
    // A process may end between the listing and this read, so an unreadable comm is passed over
    // and the search goes on.
    if (!comm || !std::getline(comm, line)) continue;
    // The whole name must match, in any case: OBS counts, obs-helper does not.
    if (obs_equals_ignoring_ascii_case(line, "obs")) return true;
  }
  return false;
}

// Takes the first run of three dot-separated numbers and ignores what follows: "OBS Studio -
// 30.2.3-rc1" gives 30, 2, 3, while "30.2" alone gives none.
std::optional<ObsVersion> parse_obs_version(std::string_view output) {
  for (std::size_t start = 0; start < output.size(); ++start) {
    // Starts only at the beginning of a digit run. Otherwise a failed match on a long number would
    // be retried from its later digits.
    if (!obs_is_digit(output[start]) || (start > 0 && obs_is_digit(output[start - 1]))) continue;
    std::uint32_t parts[3] = {};
    const char* p = output.data() + start;
    const char* end = output.data() + output.size();
    bool whole = true;
    for (int i = 0; i < 3 && whole; ++i) {
      if (i > 0) {
        if (p == end || *p != '.') {
          whole = false;
          break;
        }
        ++p;
      }
      auto [next, ec] = std::from_chars(p, end, parts[i]);
      // A number too large for 32 bits also fails here, and the search moves on to the next digit
      // run.
      if (ec != std::errc{} || next == p) whole = false;
      p = next;
    }
    if (whole) return ObsVersion{parts[0], parts[1], parts[2]};
  }
  return std::nullopt;
}

// None covers each way of not knowing the version: OBS not found, the run failing, or output
// without a three-part number.
std::optional<ObsVersion> obs_version(const ObsSystem& system) {
  auto executable = find_obs_install(system);
  if (!executable) return std::nullopt;
  platform::SpawnRequest request{*executable, {"obs", "--version"}, executable->parent_path()};
  auto output = system.spawner->run_bounded(request, platform::RunLimits{system.version_limit, 4096});
  if (!output) return std::nullopt;
  return parse_obs_version(*output);
}

std::string obs_encoder_id(ObsEncoderFamily family, settings::VideoCodec codec) {
  // Columns: H.264 (every codec but H.265 and AV1), H.265, AV1.
  static constexpr std::string_view kIds[5][3] = {
      {"h264_texture_amf", "h265_texture_amf", "av1_texture_amf"},
      {"obs_nvenc_h264_tex", "obs_nvenc_hevc_tex", "obs_nvenc_av1_tex"},
      {"obs_qsv11_v2", "obs_qsv11_hevc", "obs_qsv11_av1"},
      {"ffmpeg_vaapi_tex", "hevc_ffmpeg_vaapi_tex", "av1_ffmpeg_vaapi_tex"},
      {"obs_x264", "obs_x264", "obs_x264"},
  };
  // The family's enum value picks the row, so the rows must stay in enumerator order. Value 1 with
  // H265 gives row 1, column 1: obs_nvenc_hevc_tex. The last row repeats one id because that
  // encoder is used whatever the codec.
  std::size_t column = codec == settings::VideoCodec::H265 ? 1 : codec == settings::VideoCodec::Av1 ? 2 : 0;
  return std::string(kIds[static_cast<std::size_t>(family)][column]);
}

std::string obs_basic_ini(const ObsExportProfile& p) {
  long sdr_white = 300;
  long peak = 1000;
  if (p.monitor) {
    // A missing or non-positive level keeps the fallback: a monitor with no white level and
    // luminance 0, as enumerate_monitors leaves them, is written as 300 and 1000. A known 240.4 is
    // rounded to 240.
    if (p.monitor->sdr_white_nits && *p.monitor->sdr_white_nits > 0) sdr_white = std::lround(*p.monitor->sdr_white_nits);
    if (p.monitor->max_luminance > 0) peak = std::lround(p.monitor->max_luminance);
  }
  // A rate of 0 becomes 1, so the file never holds a zero frame rate.
  std::uint32_t fps = std::max<std::uint32_t>(p.fps, 1);
  // The text begins with a UTF-8 byte order mark, ahead of the first section.
  std::string out = "\xEF\xBB\xBF";
  out += fmt::format("[General]\nName={}\n\n", kObsProfileName);
  out += "[Output]\nMode=Advanced\n\n";
  out += "[Stream1]\nEnableMultitrackVideo=false\n\n";
  out += fmt::format(
      "[AdvOut]\nEncoder={}\nApplyServiceSettings=true\nUseRescale=false\nTrackIndex=1\nAudioEncoder=ffmpeg_opus\n"
      "Track1Bitrate={}\n\n",
      obs_encoder_id(p.family, p.codec), std::clamp<std::uint32_t>(p.audio_kbps, 32, 510));
  out += fmt::format("[Video]\nBaseCX={}\nBaseCY={}\nOutputCX={}\nOutputCY={}\nFPSType=1\n", p.base_width, p.base_height,
                     p.output_width, p.output_height);
  out += fmt::format("FPSCommon={0}\nFPSInt={0}\nFPSNum={0}\nFPSDen=1\nScaleType=lanczos\n", fps);
  // Pixel format and colour space change together: HDR writes P010 with 2100PQ, SDR writes NV12
  // with 709.
  out += fmt::format("ColorFormat={}\nColorSpace={}\nColorRange=Partial\n", p.hdr ? "P010" : "NV12", p.hdr ? "2100PQ" : "709");
  out += fmt::format("SdrWhiteLevel={}\nHdrNominalPeakLevel={}\n\n", sdr_white, peak);
  out += "[Audio]\nSampleRate=48000\nChannelSetup=Stereo\n";
  return out;
}

// Starts from the settings shared by all families, then adds those under the names each family
// uses. Nvenc with H264, low latency and 6000 kbps ends up with bf 0, bitrate 6000, keyint_sec 1,
// lookahead false, preset2 p1, profile high, rate_control CBR and tune ll.
std::string obs_stream_encoder_json(const ObsExportProfile& p) {
  using settings::VideoCodec;
  std::vector<ObsJsonMember> m = {
      {"rate_control", std::string_view("CBR")},
      {"bitrate", std::max<std::uint32_t>(p.video_kbps, 100)},
      {"keyint_sec", std::uint32_t{p.low_latency ? 1u : 2u}},
  };
  switch (p.family) {
    case ObsEncoderFamily::Amf:
      m.push_back({"preset", std::string_view(p.low_latency ? "speed" : "quality")});
      m.push_back({"pre_analysis", false});
      break;
    case ObsEncoderFamily::Nvenc:
      m.push_back({"preset2", std::string_view(p.low_latency ? "p1" : "p4")});
      m.push_back({"tune", std::string_view("ll")});
      m.push_back({"lookahead", false});
      break;
    case ObsEncoderFamily::Qsv:
      m.push_back({"target_usage", std::string_view(p.low_latency ? "speed" : "balanced")});
      m.push_back({"bframes", std::uint32_t{0}});
      break;
    case ObsEncoderFamily::Vaapi:
      m.push_back({"profile", std::uint32_t{p.codec == VideoCodec::Av1 ? 0u : p.codec == VideoCodec::H265 ? 1u : 100u}});
      break;
    case ObsEncoderFamily::X264:
      m.push_back({"preset", std::string_view("veryfast")});
      m.push_back({"tune", std::string_view("zerolatency")});
      break;
  }
  // Vaapi already has a numeric profile from the switch; a second one here would repeat the key.
  if (p.family != ObsEncoderFamily::Vaapi) {
    if (p.codec == VideoCodec::H264) m.push_back({"profile", std::string_view("high")});
    if (p.codec == VideoCodec::Av1) m.push_back({"profile", std::string_view("main")});
  }
  // Qsv is left out because its B-frame count was set above as bframes.
  if (p.family != ObsEncoderFamily::Qsv && p.codec != VideoCodec::H265) m.push_back({"bf", std::uint32_t{0}});
  core::JsonWriter w;
  obs_write_sorted(w, std::move(m));
  return obs_pretty_json(w.str());
}

// The outer keys are written by hand in byte order, settings before type, matching the sorted
// inner object.
std::string obs_service_json(const WhipAccess& access) {
  core::JsonWriter w;
  w.begin_object().key("settings");
  obs_write_sorted(w, {{"bearer_token", std::string_view(access.token)},
                       {"server", std::string_view(access.endpoint)},
                       {"service", std::string_view("WHIP")}});
  w.key("type").string("whip_custom").end_object();
  return obs_pretty_json(w.str());
}

// The folder is created first, since the files are written into it. The first failure returns its
// reason, and files already replaced by then keep their new content.
std::expected<fs::path, std::string> write_obs_profile(const fs::path& config_folder, const WhipAccess& access,
                                                       const ObsExportProfile& profile, settings::FileSystem& files) {
  fs::path folder = config_folder / "basic" / "profiles" / std::string(kObsProfileName);
  if (auto made = files.create_folders(folder); !made) return std::unexpected(made.error());
  if (auto r = settings::write_atomically(files, folder, "basic.ini", obs_basic_ini(profile)); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = settings::write_atomically(files, folder, "streamEncoder.json", obs_stream_encoder_json(profile)); !r) {
    return std::unexpected(r.error());
  }
  // Holds the bearer token: the temporary is created owner-only before any byte of it is written.
  if (auto r = settings::write_atomically(files, folder, "service.json", obs_service_json(access)); !r) {
    return std::unexpected(r.error());
  }
  return folder;
}

// Wraps the steps so that every failure is logged in one place; the caller still receives the same
// error to show.
std::expected<void, ObsHandoffError> hand_off_to_obs(const WhipAccess& access, const ObsExportProfile& profile,
                                                     const ObsSystem& system) {
  auto result = obs_hand_off_steps(access, profile, system);
  if (!result) core::log::warn(texts::kObsFailed, {{"err", result.error().to_string()}});
  return result;
}

}  // namespace tavimo::capture
