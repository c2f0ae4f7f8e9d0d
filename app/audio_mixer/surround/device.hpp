#pragma once
// The virtual 7.1 device: an 8-channel null sink of our own, recognised by its description. Finding it,
// putting it into 7.1, the device step of each surround pass, and the installation run of
// "--install-surround-driver".
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/audio_mixer/surround/layer.hpp"
#include "core/clock.hpp"

namespace tavimo::audio_mixer {

inline constexpr const char* kVirtualDeviceName = "Steam Streaming Speakers";
inline constexpr const char* kSurroundSinkName = "tavimo_surround";
inline constexpr const char* kSurroundModule = "module-null-sink";
inline constexpr std::uint32_t kSurroundMask = 0x63F;
inline constexpr std::chrono::seconds kFormatAttemptSpacing{10};
inline constexpr std::chrono::seconds kFormatReadBack{3};
inline constexpr std::chrono::milliseconds kFormatReadPause{250};

struct VirtualDevice {
  std::string id;    // the sink's name
  std::string name;  // its description: kVirtualDeviceName
  std::uint32_t channel_mask = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;

  bool operator==(const VirtualDevice&) const = default;
  bool in_7_1() const { return channels == 8 && channel_mask == kSurroundMask && sample_rate == 48000; }
};

// Speaker mask of a channel map; 0 when any position has no speaker bit of its own.
std::uint32_t channel_mask_of(std::span<const std::string> map);
// 7.1 first; otherwise by id, byte by byte, a prefix first.
bool virtual_device_order(const VirtualDevice& a, const VirtualDevice& b);
// A sink whose description is exactly the device name.
std::optional<VirtualDevice> virtual_device_from_sink(const platform::PulseSink& sink);
// Our sink's module arguments, 8 channels in the 7.1 map, or `channels` 2 (tests of the format step).
std::string surround_sink_arguments(std::uint8_t channels = 8);

// Every matching sink in `virtual_device_order`; empty when none is present.
std::expected<std::vector<VirtualDevice>, std::string> find_virtual_device(SurroundLayer& layer);

// Waits on the real clock in the program; tests advance a manual clock instead.
using Sleeper = std::function<void(core::Duration)>;
void sleep_for_real(core::Duration d);

// A null sink of ours is loaded again in 7.1 (same name and description), then read back every 250 ms
// for 3 s. Any other sink is refused.
std::expected<void, std::string> set_surround_format(SurroundLayer& layer, const std::string& id, const core::Clock& clock,
                                                     const Sleeper& sleep = sleep_for_real);

// What the device step keeps between passes (part of the surround worker's state).
struct DeviceStepState {
  std::optional<std::string> format_error;
  std::optional<core::Instant> last_format_attempt;
  bool format_requested = false;
  std::optional<core::Instant> last_reload;  // our sink loaded again while the marker exists
};

// What a pass publishes of the device.
struct DeviceStepResult {
  std::optional<VirtualDevice> device;  // present only in 7.1
  std::optional<std::string> device_name;
  std::optional<std::string> message;
  bool driver_package_found = false;

  bool operator==(const DeviceStepResult&) const = default;
};

struct DeviceStepContext {
  SurroundLayer& layer;
  const core::Clock& clock;
  Sleeper sleep = sleep_for_real;
  bool routes_desired = false;        // something is routed
  std::filesystem::path marker;       // empty: no persistence
};
DeviceStepResult device_step(DeviceStepState& state, const DeviceStepContext& context);

// The marker that the installation writes in the program's data folder.
std::filesystem::path surround_marker_path();

// The body of "--install-surround-driver": 0 done, 1 the sink could not be loaded, 2 no server, 3 no
// 7.1 device after the waits. `marker` empty: surround_marker_path().
struct InstallContext {
  SurroundLayer& layer;
  const core::Clock& clock;
  Sleeper sleep = sleep_for_real;
  std::filesystem::path marker;
};
int install_surround_driver(InstallContext context);
int install_surround_driver();

// The job's probe: up to 10 searches 500 ms apart; true once a device is found.
bool surround_device_present(SurroundLayer& layer, const Sleeper& sleep = sleep_for_real);
bool surround_device_present();

}  // namespace tavimo::audio_mixer
