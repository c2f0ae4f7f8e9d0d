/*
 * Finds the virtual sink by its description, brings it back when the server has lost it, and
 * replaces it with a 7.1 one when its format is wrong. Each search lists the server's sinks afresh
 * and sorts 7.1 ones first, so callers work with the front entry. device_step does this once per
 * pass and keeps its retry times in the caller's state. The installation run loads the sink and
 * writes the marker file that later allows device_step to reload it. Clock and sleep are passed
 * in, so the waits can run on a manual clock.
 */
#include "app/audio_mixer/surround/device.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>

#include "app/audio_mixer/texts.hpp"
#include "core/log.hpp"
#include "platform/folders.hpp"

namespace tavimo::audio_mixer {
namespace {

constexpr std::chrono::seconds kDeviceWait{15};
constexpr std::chrono::seconds kRestoreWindow{3};
constexpr std::chrono::milliseconds kInstallPause{500};
constexpr int kProbeAttempts = 10;
constexpr const char* k71Map = "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right";

// Sink names that can stand in module arguments as they are.
bool plain_sink_name(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
  });
}

// The name goes in unquoted, which is why set_surround_format checks it with plain_sink_name
// first. The description must stay equal to kVirtualDeviceName, or virtual_device_from_sink no
// longer recognises the sink. Only 8 channels get an explicit map.
std::string sink_arguments(const std::string& name, std::uint8_t channels) {
  std::string map = channels == 8 ? fmt::format(" channel_map={}", k71Map) : std::string();
  return fmt::format("sink_name={} format=float32le rate=48000 channels={}{} sink_properties=\"device.description='{}'\"",
                     name, channels, map, kVirtualDeviceName);
}

// A failed listing counts as "not there", so the installation then tries to load the sink.
bool has_our_sink(SurroundLayer& layer) {
  auto sinks = layer.sinks();
  return sinks && std::any_of(sinks->begin(), sinks->end(), [](const auto& s) { return s.name == kSurroundSinkName; });
}

}  // namespace

// Order does not matter, since the bits are joined with OR: front-left and front-right give 0x3,
// and the eight positions of k71Map give 0x63F, which is kSurroundMask. One unknown position makes
// the whole mask 0, so such a sink cannot pass as 7.1.
std::uint32_t channel_mask_of(std::span<const std::string> map) {
  static const std::map<std::string, std::uint32_t> bits{
      {"front-left", 0x1},  {"front-right", 0x2}, {"front-center", 0x4}, {"lfe", 0x8},
      {"rear-left", 0x10},  {"rear-right", 0x20}, {"side-left", 0x200},  {"side-right", 0x400}};
  std::uint32_t mask = 0;
  for (const auto& p : map) {
    auto it = bits.find(p);
    if (it == bits.end()) return 0;
    mask |= it->second;
  }
  return mask;
}

bool virtual_device_order(const VirtualDevice& a, const VirtualDevice& b) {
  if (a.in_7_1() != b.in_7_1()) return a.in_7_1();
  return a.id < b.id;  // std::string compares bytes, a prefix first
}

std::optional<VirtualDevice> virtual_device_from_sink(const platform::PulseSink& sink) {
  if (sink.description != kVirtualDeviceName) return std::nullopt;
  return VirtualDevice{sink.name, sink.description, channel_mask_of(sink.channel_map), sink.rate, sink.channels};
}

std::string surround_sink_arguments(std::uint8_t channels) { return sink_arguments(kSurroundSinkName, channels); }

std::expected<std::vector<VirtualDevice>, std::string> find_virtual_device(SurroundLayer& layer) {
  auto sinks = layer.sinks();
  if (!sinks) return std::unexpected(sinks.error());
  std::vector<VirtualDevice> out;
  for (const auto& s : *sinks)
    if (auto d = virtual_device_from_sink(s)) out.push_back(std::move(*d));
  std::stable_sort(out.begin(), out.end(), virtual_device_order);
  return out;
}

void sleep_for_real(core::Duration d) { std::this_thread::sleep_for(d); }

// Success means that the server's own listing shows the sink in 7.1, not merely that the load call
// succeeded. Up to the unload nothing is changed, so a refusal leaves the sink as it was.
std::expected<void, std::string> set_surround_format(SurroundLayer& layer, const std::string& id, const core::Clock& clock,
                                                     const Sleeper& sleep) {
  auto sinks = layer.sinks();
  if (!sinks) return std::unexpected(sinks.error());
  auto sink = std::find_if(sinks->begin(), sinks->end(), [&](const auto& s) { return s.name == id; });
  if (sink == sinks->end()) return std::unexpected(fmt::format(fmt::runtime(texts::kSinkMissing), id));
  auto modules = layer.modules();
  if (!modules) return std::unexpected(modules.error());
  // The sink must belong to a null-sink module, because only that module is unloaded and loaded
  // again. A sink without an owner module matches nothing here.
  auto module = std::find_if(modules->begin(), modules->end(), [&](const auto& m) {
    return sink->owner_module && m.index == *sink->owner_module && m.name == kSurroundModule;
  });
  if (module == modules->end() || !plain_sink_name(id))
    return std::unexpected(fmt::format(fmt::runtime(texts::kSinkNotOurs), id));
  // Unloading comes first because the new sink takes the same name, and two cannot share it.
  if (auto r = layer.unload_module(module->index); !r) return std::unexpected(r.error());
  if (auto r = layer.load_module(kSurroundModule, sink_arguments(id, 8)); !r) return std::unexpected(r.error());

  const core::Instant deadline = clock.now() + kFormatReadBack;
  for (;;) {
    // Reset on each round, so the warning reports only the last read. A sink that was read but is
    // not yet in 7.1 leaves it empty.
    std::optional<std::string> read_error;
    auto found = layer.sinks();
    if (!found) {
      read_error = found.error();
    } else {
      auto s = std::find_if(found->begin(), found->end(), [&](const auto& x) { return x.name == id; });
      if (s == found->end()) read_error = fmt::format(fmt::runtime(texts::kSinkMissing), id);
      else if (auto d = virtual_device_from_sink(*s); d && d->in_7_1()) return {};
    }
    if (clock.now() >= deadline) {
      if (read_error) core::log::warn(texts::kFormatNotRead, {{"error", *read_error}});
      return std::unexpected(std::string(texts::kFormatRefused));
    }
    sleep(kFormatReadPause);
  }
}

// Runs in three stages: reload a lost sink, correct the format, then fill the result from the
// latest search.
DeviceStepResult device_step(DeviceStepState& state, const DeviceStepContext& c) {
  const core::Instant now = c.clock.now();
  auto found = find_virtual_device(c.layer);
  // Our sink lives only as long as the server: while the installation's marker exists, it comes back.
  std::error_code ec;
  if (found && found->empty() && !c.marker.empty() && std::filesystem::is_regular_file(c.marker, ec) &&
      (!state.last_reload || now - *state.last_reload >= kFormatAttemptSpacing)) {
    // Noted before the load, so a failed load also waits out the 10 s spacing.
    state.last_reload = now;
    auto loaded = c.layer.load_module(kSurroundModule, surround_sink_arguments());
    core::log::info(texts::kDeviceReloaded, {{"ok", loaded.has_value()}, {"error", loaded ? "" : loaded.error()}});
    if (loaded) found = find_virtual_device(c.layer);
  }
  // A format error or request only has meaning for a sink outside 7.1, so both are dropped here,
  // also when the search failed.
  if (!found || found->empty() || found->front().in_7_1()) {
    state.format_requested = false;
    state.format_error.reset();
  } else {
    // The spacing counts from the start of the pass that tried. After an attempt at 100 s, a pass
    // at 109 s skips and leaves format_requested set; one at 110 s may try again.
    const bool recent = state.last_format_attempt && now - *state.last_format_attempt < kFormatAttemptSpacing;
    if ((c.routes_desired || state.format_requested) && !recent) {
      state.last_format_attempt = now;
      state.format_requested = false;
      if (auto r = set_surround_format(c.layer, found->front().id, c.clock, c.sleep)) {
        state.format_error.reset();
        // Searched again so that this same pass can publish the corrected device.
        found = find_virtual_device(c.layer);
      } else {
        state.format_error = fmt::format(fmt::runtime(texts::kFormatFailed), r.error());
      }
    }
  }
  DeviceStepResult out;
  out.driver_package_found = c.layer.server_answers();
  if (!found) {
    out.message = found.error();
  } else if (found->empty()) {
    out.message = out.driver_package_found ? texts::kInstallDevice : texts::kNeedsPackage;
  } else if (found->front().in_7_1()) {
    out.device = found->front();
    out.device_name = found->front().name;
  } else {
    out.device_name = found->front().name;
    out.message = state.format_error ? *state.format_error : std::string(texts::kOutOf71);
  }
  return out;
}

std::filesystem::path surround_marker_path() { return platform::data_dir() / "surround-device"; }

int install_surround_driver(InstallContext c) {
  if (c.marker.empty()) c.marker = surround_marker_path();
  if (!c.layer.server_answers()) return 2;
  // Taken before the load, since the new sink may become the default.
  auto snapshot = c.layer.default_sink();
  if (!has_our_sink(c.layer)) {
    // Loading again while it exists would make a second sink ("….2").
    auto loaded = c.layer.load_module(kSurroundModule, surround_sink_arguments());
    if (!loaded) {
      core::log::error(texts::kDeviceNotInstalled, {{"error", loaded.error()}, {"inf", kSurroundModule}});
      return 1;
    }
    core::log::info(texts::kPackageInstalled, {{"reboot", false}});
  }
  std::error_code ec;
  std::filesystem::create_directories(c.marker.parent_path(), ec);
  if (std::ofstream marker(c.marker, std::ios::trunc); !(marker << "1\n"))
    core::log::warn(texts::kMarkerNotWritten, {{"path", c.marker.string()}});

  std::optional<VirtualDevice> device;
  for (const core::Instant deadline = c.clock.now() + kDeviceWait;;) {
    if (auto found = find_virtual_device(c.layer); found && !found->empty()) {
      device = found->front();
      break;
    }
    if (c.clock.now() >= deadline) break;
    c.sleep(kInstallPause);
  }
  // The server may hand the default to the new sink: it goes back to the one the user had.
  const core::Instant restore_end = c.clock.now() + kRestoreWindow;
  // Repeats for 3 s because the default may change some time after the load. The body runs at
  // least once, and without a known earlier default it only waits.
  do {
    if (snapshot && !snapshot->empty()) {
      auto current = c.layer.default_sink();
      if (!current || *current != *snapshot)
        if (auto r = c.layer.set_default_sink(*snapshot); !r)
          core::log::warn(texts::kDefaultNotRestored, {{"error", r.error()}, {"role", 0}});
    }
    c.sleep(kInstallPause);
  } while (c.clock.now() < restore_end);

  // Checked after the restore loop, so the user's default is put back even when no device
  // appeared.
  if (!device) return 3;
  if (device->in_7_1()) return 0;
  return set_surround_format(c.layer, device->id, c.clock, c.sleep) ? 0 : 3;
}

int install_surround_driver() {
  auto layer = pulse_surround_layer("tavimo-app install");
  return install_surround_driver({*layer, core::system_clock(), sleep_for_real, {}});
}

// Each miss is followed by a pause, the last one too, so ten misses take at least 5 s. A failed
// listing counts as a miss.
bool surround_device_present(SurroundLayer& layer, const Sleeper& sleep) {
  for (int i = 0; i < kProbeAttempts; ++i) {
    if (auto found = find_virtual_device(layer); found && !found->empty()) return true;
    sleep(kInstallPause);
  }
  return false;
}

bool surround_device_present() {
  auto layer = pulse_surround_layer("tavimo-app probe");
  return surround_device_present(*layer);
}

}  // namespace tavimo::audio_mixer
