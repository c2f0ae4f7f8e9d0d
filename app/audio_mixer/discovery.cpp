/*
 * Lists the programs that have playback streams on the sound server and keeps their peak levels
 * current. One worker thread owns the connection, the meter streams and the icon cache; it rescans
 * at intervals, folds each stream's process up to the topmost one of the same executable, and
 * refreshes the levels between scans. Results leave the thread through a shared latest-value cell,
 * which snapshot() and version() read. Nothing is sent on the stop channel: dropping its sender is
 * what ends the thread.
 */
#include "app/audio_mixer/discovery.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>

#include "media/png_reader.hpp"
#include "platform/pulse_client.hpp"

namespace tavimo::audio_mixer {
namespace {

constexpr int kMaxClimb = 32;
constexpr std::size_t kMaxIconFile = 4u << 20;

class ProcTable final : public ProcessTable {
public:
  std::optional<std::uint32_t> parent_of(std::uint32_t pid) const override { return process_parent(pid); }
  std::optional<ProcessIdentity> identity(std::uint32_t pid, std::uint32_t parent_pid) const override {
    return ProcessIdentity::read(pid, parent_pid);
  }
};

std::string last_component(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Icon names come from the playing client; only a plain file name is looked up.
bool plain_icon_name(const std::string& name) {
  // The view is given its length of 3 so that the NUL counts as a refused character instead of
  // ending the list. Refusing a leading dot also rules out "..".
  return !name.empty() && name.size() <= 255 && name.front() != '.' &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

std::optional<std::vector<std::uint8_t>> read_icon_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  char buf[8192];
  // The last read usually comes up short and sets the fail state, yet gcount() still tells how
  // many bytes arrived; without that test the tail of the file would be lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.insert(bytes.end(), buf, buf + in.gcount());
    // The limit is tested after each chunk, so at most 8192 bytes beyond 4 MiB are ever held.
    if (bytes.size() > kMaxIconFile) return std::nullopt;
  }
  return bytes;
}

struct HeldMeter {
  std::string path;
  std::unique_ptr<platform::PulseRecordStream> stream;
};

// Each round rescans if the interval has passed, reads the meters, publishes the list and then
// waits. With a pause of 75 ms and a rescan every 750 ms, levels are refreshed about ten times per
// scan.
void discovery_thread(core::Receiver<int> stop, std::shared_ptr<AudioDiscovery::Cell> cell, const core::Clock& clock) {
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  std::unique_ptr<platform::PulseConnection> connection;
  std::map<std::uint32_t, HeldMeter> meters;
  IconCache icons([](const std::string& name) { return load_app_icon(name); });
  AudioAppList current;
  std::optional<core::Instant> last_scan;
  for (;;) {
    if (!last_scan || clock.now() - *last_scan >= kDiscoveryRescan) {
      std::string failure;
      if (!connection || !connection->connected()) {
        // The streams were opened on the old connection, so they are dropped before it; the same
        // order is kept when the thread ends.
        meters.clear();
        connection.reset();
        auto c = platform::PulseConnection::connect("tavimo-app discovery");
        if (c) connection = std::move(*c);
        else failure = c.error();
      }
      auto sessions = connection ? connection->sink_inputs()
                                 : std::expected<std::vector<platform::PulseSinkInput>, std::string>(std::unexpected(failure));
      if (!sessions) {
        // A failed connect or query publishes an empty list with the reason, and the next rescan
        // tries again.
        current = AudioAppList{{}, sessions.error()};
        meters.clear();
      } else {
        ScanResult scan = scan_audio_apps(*sessions, proc_process_table(), own_pid, icons);
        current = AudioAppList{std::move(scan.apps), std::nullopt};
        // Meters that still work move over to the new map, so a rescan doesn't interrupt them.
        // Whatever stays behind, because its input is gone or its stream failed, is destroyed when
        // the map is replaced.
        std::map<std::uint32_t, HeldMeter> kept;
        for (auto& m : scan.meters) {
          auto held = meters.find(m.sink_input);
          if (held != meters.end() && !held->second.stream->failure()) {
            kept.emplace(m.sink_input, HeldMeter{m.path, std::move(held->second.stream)});
            continue;
          }
          platform::PulseRecordOptions options;
          options.sink_input = m.sink_input;
          options.peak_detect = true;
          options.stream_name = "tavimo-app level";
          // An input whose meter can't be opened still has its application listed, just without a
          // level from it; the next scan tries again.
          if (auto stream = connection->record(options)) kept.emplace(m.sink_input, HeldMeter{m.path, std::move(*stream)});
        }
        meters = std::move(kept);
      }
      // Taken after the scan, so a slow server doesn't cause scans back to back.
      last_scan = clock.now();
    }
    std::vector<MeterPeak> peaks;
    peaks.reserve(meters.size());
    for (auto& [index, meter] : meters) peaks.push_back({meter.path, meter.stream->take_peak()});
    update_app_levels(current.apps, peaks);
    cell->store(current);
    // The pause doubles as the stop signal: a timeout goes round again, while a closed channel
    // ends the loop at once.
    auto r = stop.recv_for(kDiscoveryLevelPause);
    if (r || r.error() == core::RecvError::Closed) break;
  }
  meters.clear();
  connection.reset();
  cell->close();
}

}  // namespace

const ProcessTable& proc_process_table() {
  static const ProcTable table;
  return table;
}

ProcessIdentity climb_to_root(ProcessIdentity start, const ProcessTable& table) {
  ProcessIdentity current = std::move(start);
  for (int i = 0; i < kMaxClimb; ++i) {
    // The parent's own parent is looked up as well, because the next round climbs on from there.
    // Example: 300 and its parent 200 run the same image and 200's parent 100 is a shell, so the
    // climb stops at 200.
    auto parent = table.identity(current.parent_pid, table.parent_of(current.parent_pid).value_or(0));
    // A parent that is newer than its child can't have started it; its id was reused by another
    // process.
    if (!parent || parent->image_path != current.image_path || parent->creation_time > current.creation_time ||
        parent->pid == current.pid)
      break;
    current = std::move(*parent);
  }
  return current;
}

const std::optional<std::vector<std::uint8_t>>& IconCache::get(const std::string& path, const std::string& icon_name) {
  auto found = icons_.find(path);
  // The key is the application path, so the icon name of the first stream seen decides and later
  // names are ignored. The returned reference stays valid as the cache grows, since map entries
  // don't move.
  if (found == icons_.end()) found = icons_.emplace(path, loader_ ? loader_(icon_name) : std::nullopt).first;
  return found->second;
}

std::vector<std::uint8_t> icon_from_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out(std::size_t(kIconSize) * kIconSize * 4, 0);
  // An empty picture or too few bytes gives a fully transparent icon, which keeps the reads below
  // inside the input.
  if (width == 0 || height == 0 || rgba.size() < std::size_t(width) * height * 4) return out;
  for (std::uint32_t y = 0; y < kIconSize; ++y) {
    // From a height of 64, row 1 takes source row 2; from a height of 16, rows 0 and 1 both take
    // row 0. The product is formed in 64 bits so that large heights can't overflow it.
    auto sy = static_cast<std::uint32_t>(std::uint64_t(y) * height / kIconSize);
    for (std::uint32_t x = 0; x < kIconSize; ++x) {
      auto sx = static_cast<std::uint32_t>(std::uint64_t(x) * width / kIconSize);
      const std::uint8_t* s = rgba.data() + (std::size_t(sy) * width + sx) * 4;
      std::uint8_t* d = out.data() + (std::size_t(y) * kIconSize + x) * 4;
      unsigned a = s[3];
      // Adding 127 rounds to the nearest value: colour 200 at alpha 128 gives 25727 / 255 = 100.
      for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * a + 127) / 255);
      d[3] = s[3];
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> load_app_icon(const std::string& icon_name, std::span<const std::string> roots) {
  if (!plain_icon_name(icon_name)) return std::nullopt;
  static const std::string kDefaultRoots[] = {"/usr/share"};
  if (roots.empty()) roots = kDefaultRoots;
  for (const auto& root : roots) {
    for (const char* folder : {"/icons/hicolor/32x32/apps/", "/pixmaps/"}) {
      auto bytes = read_icon_file(root + folder + icon_name + ".png");
      if (!bytes) continue;
      auto picture = media::decode_icon_png(*bytes);
      // A file that doesn't decode is passed over like a missing one, and the next folder gets its
      // turn.
      if (!picture) continue;
      return icon_from_rgba(picture->rgba, picture->width, picture->height);
    }
  }
  return std::nullopt;
}

ScanResult scan_audio_apps(std::span<const platform::PulseSinkInput> sessions, const ProcessTable& table,
                           std::uint32_t own_pid, IconCache& icons) {
  ScanResult result;
  for (const auto& session : sessions) {
    if (!session.pid || *session.pid == 0 || *session.pid == own_pid) continue;
    std::uint32_t pid = *session.pid;
    auto identity = table.identity(pid, table.parent_of(pid).value_or(0));
    // The process may have exited since the server listed its stream; such an input gets neither
    // an entry nor a meter.
    if (!identity) continue;
    ProcessIdentity root = climb_to_root(std::move(*identity), table);
    // Recorded per input, not per application: two streams of one program give two meters with the
    // same path, which update_app_levels() merges.
    result.meters.push_back({session.index, root.image_path});
    const auto& icon = icons.get(root.image_path, session.icon_name);
    auto app = std::find_if(result.apps.begin(), result.apps.end(), [&](const AudioApp& a) { return a.path == root.image_path; });
    if (app == result.apps.end()) {
      result.apps.push_back(AudioApp{root.image_path, last_component(root.image_path), {}, {}, icon, std::nullopt, false});
      // push_back may have moved the elements, so the iterator is taken anew.
      app = result.apps.end() - 1;
    }
    // A corked stream is paused; one stream that isn't corked is enough to make the application
    // active.
    if (!session.corked) app->active = true;
    if (std::find(app->session_pids.begin(), app->session_pids.end(), pid) == app->session_pids.end())
      app->session_pids.push_back(pid);
    // This comes last because it moves from root, whose path is used above.
    if (std::find(app->processes.begin(), app->processes.end(), root) == app->processes.end())
      app->processes.push_back(std::move(root));
  }
  for (auto& app : result.apps) app.processes = root_processes(app.processes);
  std::sort(result.apps.begin(), result.apps.end(), [](const AudioApp& a, const AudioApp& b) { return a.path < b.path; });
  return result;
}

void update_app_levels(std::vector<AudioApp>& apps, std::span<const MeterPeak> peaks) {
  // Levels are cleared first so that an application whose meters are gone doesn't keep its last
  // reading.
  for (auto& app : apps) app.level_db.reset();
  for (const auto& meter : peaks) {
    if (!meter.peak) continue;
    auto app = std::find_if(apps.begin(), apps.end(), [&](const AudioApp& a) { return a.path == meter.path; });
    if (app == apps.end()) continue;
    float peak = *meter.peak;
    // A peak of 1.0 gives 0 dB, 0.5 about -6 dB, and silence stops at -120 dB instead of minus
    // infinity.
    float level = std::isnan(peak) ? peak : 20.0f * std::log10(std::max(peak, 0.000001f));
    // NaN is stored when nothing better is there, and the next real number replaces it.
    if (!app->level_db || std::isnan(*app->level_db) || (!std::isnan(level) && level > *app->level_db)) app->level_db = level;
  }
}

AudioDiscovery AudioDiscovery::start(const core::Clock& clock) {
  AudioDiscovery d;
  d.cell_ = std::make_shared<Cell>(AudioAppList{});
  auto [sender, receiver] = core::make_channel<int>(std::numeric_limits<std::size_t>::max());
  d.stop_ = std::move(sender);
  try {
    // The thread keeps a reference to the clock, which must outlive it, and its own share of the
    // cell.
    d.thread_ = std::thread([receiver = std::move(receiver), cell = d.cell_, &clock]() mutable {
      discovery_thread(std::move(receiver), std::move(cell), clock);
    });
  } catch (const std::system_error& e) {
    d.cell_->store(AudioAppList{{}, e.code().message()});
    d.stop_.reset();
  }
  return d;
}

AudioDiscovery& AudioDiscovery::operator=(AudioDiscovery&& other) noexcept {
  // The old thread has to be joined first, since assigning to a joinable std::thread terminates
  // the program.
  if (this != &other) {
    stop();
    stop_ = std::move(other.stop_);
    cell_ = std::move(other.cell_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

AudioDiscovery::~AudioDiscovery() { stop(); }

void AudioDiscovery::stop() {
  // The sender must go before the join: its closing wakes the thread, and without it the join
  // would wait forever. Calling stop() again does nothing, and afterwards snapshot() is empty and
  // version() is 0.
  stop_.reset();
  if (thread_.joinable()) thread_.join();
  cell_.reset();
}

AudioAppList AudioDiscovery::snapshot() const { return cell_ ? cell_->get() : AudioAppList{}; }

std::uint64_t AudioDiscovery::version() const { return cell_ ? cell_->version() : 0; }

}  // namespace tavimo::audio_mixer
