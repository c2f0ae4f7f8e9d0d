#pragma once
// Handing a transmission to OBS Studio: finding it, refusing while it runs, writing a "Tavimo" profile
// that streams over WHIP, and starting it with that profile. On Linux OBS is the `obs` on PATH, a running
// one is a process named "obs", and its settings live in $XDG_CONFIG_HOME/obs-studio.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/capture/monitor_info.hpp"
#include "app/settings/enums.hpp"
#include "app/settings/file_system.hpp"
#include "platform/spawn.hpp"

namespace tavimo::session {
struct WhipTokenStatus;
}

namespace tavimo::capture {

// What OBS needs to publish. The token is a secret: it goes into "service.json" and nowhere else.
struct WhipAccess {
  std::string endpoint;
  std::string token;

  static WhipAccess from_status(const session::WhipTokenStatus& status);
  bool operator==(const WhipAccess&) const = default;
};

// `WhipAccess { endpoint: "...", token: "***" }`
std::string debug_text(const WhipAccess& access);

enum class ObsEncoderFamily : std::uint8_t { Amf = 0, Nvenc = 1, Qsv = 2, Vaapi = 3, X264 = 4 };

// The transmission settings the profile reproduces.
struct ObsExportProfile {
  std::optional<MonitorInfo> monitor;
  std::uint32_t fps = 0;
  std::uint32_t video_kbps = 0;
  std::uint32_t audio_kbps = 0;
  bool low_latency = false;
  std::uint32_t base_width = 0;
  std::uint32_t base_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  ObsEncoderFamily family = ObsEncoderFamily::X264;
  settings::VideoCodec codec = settings::VideoCodec::H264;
  bool hdr = false;

  bool operator==(const ObsExportProfile&) const = default;
};

struct ObsHandoffError {
  enum class Kind { NotFound, Running, Config, Launch };
  Kind kind;
  std::string text;  // the system's text for Config and Launch

  // As the user sees it: "OBS Studio não encontrado neste computador", "pasta de configuração do OBS: ...".
  std::string to_string() const;
  bool operator==(const ObsHandoffError&) const = default;
};

struct ObsVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  auto operator<=>(const ObsVersion&) const = default;
};

// What the hand-off reads of this machine; `from_environment` gives the real one, tests their own.
struct ObsSystem {
  std::optional<std::string> path;                     // the PATH variable
  std::optional<std::filesystem::path> config_folder;  // obs-studio's settings folder; none without a home
  std::filesystem::path proc_folder = "/proc";
  platform::Spawner* spawner = &platform::system_spawner();
  settings::FileSystem* files = &settings::real_file_system();
  std::chrono::milliseconds version_limit{2000};

  static ObsSystem from_environment();
};

// $XDG_CONFIG_HOME/obs-studio when that is set and absolute, else ~/.config/obs-studio; none without a home.
std::optional<std::filesystem::path> obs_config_folder(const std::optional<std::string>& xdg_config_home,
                                                       const std::optional<std::filesystem::path>& home);

// folder/obs when it is an executable regular file.
std::optional<std::filesystem::path> obs_executable_exists(const std::filesystem::path& folder);
// The first `obs` of PATH's absolute entries (a relative one would move with the working folder).
std::optional<std::filesystem::path> find_obs_install(const ObsSystem& system = ObsSystem::from_environment());
// Whether a process whose name is "obs" in any ASCII case runs; unreadable entries are skipped.
bool is_process_running(const std::filesystem::path& proc_folder = "/proc");
// The first "N.N.N" of `obs --version`; none when OBS is missing, fails, or outruns the limit.
std::optional<ObsVersion> obs_version(const ObsSystem& system = ObsSystem::from_environment());
std::optional<ObsVersion> parse_obs_version(std::string_view output);

// The three files' texts.
std::string obs_encoder_id(ObsEncoderFamily family, settings::VideoCodec codec);
std::string obs_basic_ini(const ObsExportProfile& profile);
std::string obs_stream_encoder_json(const ObsExportProfile& profile);
std::string obs_service_json(const WhipAccess& access);

// Writes basic.ini, streamEncoder.json and service.json into basic/profiles/Tavimo of the
// configuration folder, each through a ".tmp" and a move; the first failure ends it. The profile folder.
std::expected<std::filesystem::path, std::string> write_obs_profile(const std::filesystem::path& config_folder,
                                                                    const WhipAccess& access,
                                                                    const ObsExportProfile& profile,
                                                                    settings::FileSystem& files);

// Finds OBS, refuses while it runs, writes the profile and starts `obs --profile Tavimo --startstreaming`
// in the executable's folder without waiting for it.
std::expected<void, ObsHandoffError> hand_off_to_obs(const WhipAccess& access, const ObsExportProfile& profile,
                                                     const ObsSystem& system = ObsSystem::from_environment());

}  // namespace tavimo::capture
