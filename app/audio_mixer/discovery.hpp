#pragma once
// The applications that play audio: one entry per root executable over the server's sink-inputs, with
// an icon and a live peak level, kept up to date by one background thread per AudioDiscovery handle.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/audio_mixer/process_identity.hpp"
#include "core/clock.hpp"
#include "core/queue.hpp"

namespace tavimo::platform {
struct PulseSinkInput;
}

namespace tavimo::audio_mixer {

inline constexpr std::uint32_t kIconSize = 32;
inline constexpr std::chrono::milliseconds kDiscoveryRescan{750};
inline constexpr std::chrono::milliseconds kDiscoveryLevelPause{75};

struct AudioApp {
  std::string path;  // image path of the root process: the key
  std::string name;  // its last component
  std::vector<ProcessIdentity> processes;  // root processes, in the order first met
  std::vector<std::uint32_t> session_pids;
  std::optional<std::vector<std::uint8_t>> icon;  // 32 x 32 RGBA, premultiplied, row 0 on top
  std::optional<float> level_db;
  bool active = false;

  bool operator==(const AudioApp&) const = default;
};

struct AudioAppList {
  std::vector<AudioApp> apps;  // ascending byte order of path
  std::optional<std::string> error;

  bool operator==(const AudioAppList&) const = default;
};

// What a scan reads of the processes; /proc in the program, tables in tests.
class ProcessTable {
public:
  virtual ~ProcessTable() = default;
  virtual std::optional<std::uint32_t> parent_of(std::uint32_t pid) const = 0;
  virtual std::optional<ProcessIdentity> identity(std::uint32_t pid, std::uint32_t parent_pid) const = 0;
};
const ProcessTable& proc_process_table();

// Climbs at most 32 times to a parent of the same image path that is not newer and not the same id.
ProcessIdentity climb_to_root(ProcessIdentity start, const ProcessTable& table);

// Icons by application path, filled on first sight; a failed load is kept as absent and not retried.
class IconCache {
public:
  using Loader = std::function<std::optional<std::vector<std::uint8_t>>(const std::string& icon_name)>;
  explicit IconCache(Loader loader) : loader_(std::move(loader)) {}
  const std::optional<std::vector<std::uint8_t>>& get(const std::string& path, const std::string& icon_name);

private:
  Loader loader_;
  std::map<std::string, std::optional<std::vector<std::uint8_t>>> icons_;
};

// An icon name as a 32 x 32 premultiplied RGBA picture from the hicolor theme's 32x32 apps or the pixmaps
// folder under each of `roots` (default /usr/share). Names that could leave those folders are refused.
std::optional<std::vector<std::uint8_t>> load_app_icon(const std::string& icon_name,
                                                       std::span<const std::string> roots = {});
// Any RGBA picture scaled (nearest sample) to 32 x 32 with its colours premultiplied by alpha.
std::vector<std::uint8_t> icon_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

struct ScanMeter {
  std::uint32_t sink_input = 0;
  std::string path;
};
struct ScanResult {
  std::vector<AudioApp> apps;
  std::vector<ScanMeter> meters;  // one per sink-input that was listed
};
// One scan over the server's sink-inputs: own process and inputs without a process id left out.
ScanResult scan_audio_apps(std::span<const platform::PulseSinkInput> sessions, const ProcessTable& table,
                           std::uint32_t own_pid, IconCache& icons);

// A peak (linear) read of one meter; none when the read failed.
struct MeterPeak {
  std::string path;
  std::optional<float> peak;
};
// Levels from peaks: 20 log10(max(peak, 1e-6)) dB, the loudest meter of each application (NaN never wins).
void update_app_levels(std::vector<AudioApp>& apps, std::span<const MeterPeak> peaks);

class AudioDiscovery {
public:
  AudioDiscovery() = default;  // absent: no thread, an empty list
  // Starts the thread; when it cannot start, the handle has none and its list carries the system's text.
  static AudioDiscovery start(const core::Clock& clock = core::system_clock());
  AudioDiscovery(AudioDiscovery&&) noexcept = default;
  AudioDiscovery& operator=(AudioDiscovery&& other) noexcept;
  ~AudioDiscovery();

  AudioAppList snapshot() const;
  std::uint64_t version() const;
  bool running() const { return thread_.joinable(); }
  void stop();

  using Cell = core::LatestCell<AudioAppList>;

private:
  core::Sender<int> stop_;
  std::shared_ptr<Cell> cell_;
  std::thread thread_;
};

}  // namespace tavimo::audio_mixer
