#pragma once
// The host's input injector: checks each input message of a controlling viewer against its permissions,
// this program's own windows and the host's global hotkeys, keeps what it pressed so that it can always
// let go, maps absolute positions onto the desktop, and hands records to the platform back end and
// controller states to the virtual controllers.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <string_view>
#include <utility>
#include <vector>

#include "app/capture/transmit_ports.hpp"
#include "app/input/virtual_pads.hpp"
#include "core/clock.hpp"
#include "platform/display.hpp"
#include "platform/input_injection.hpp"

namespace tavimo::input {

// The area absolute positions refer to.
struct MonitorSource {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const MonitorSource&) const = default;
};
struct WindowSource {
  std::uint64_t handle = 0;
  bool operator==(const WindowSource&) const = default;
};
struct NoSource {
  bool operator==(const NoSource&) const = default;
};
using CaptureSource = std::variant<NoSource, MonitorSource, WindowSource>;
CaptureSource capture_source(const session::CaptureTarget& target);

struct DesktopPixel {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const DesktopPixel&) const = default;
};

// The pixel of (x, y) in 0..65535 over the area, and the same position in 0..65535 over the virtual desktop.
DesktopPixel source_pixel(const MonitorSource& area, std::uint16_t x, std::uint16_t y);
DesktopPixel virtual_desktop_point(const MonitorSource& area, const platform::VirtualScreen& screen, std::uint16_t x,
                                   std::uint16_t y);

class InputInjector final : public capture::InputInjector {
public:
  InputInjector(const session::CaptureTarget& target, std::unique_ptr<platform::InjectionBackend> backend,
                PadProvider pads, const core::Clock& clock,
                platform::DisplayFacility& display = platform::default_display());

  capture::InjectOutcome apply(protocol::SessionId viewer, std::uint32_t allowed,
                               const protocol::ControlMessage& message) override;
  std::optional<capture::ElevatedState> take_elevated_state() override;
  std::optional<capture::PadError> pad_error_for_viewer(protocol::SessionId viewer) override;
  // Every pressed key and held button let go (one "all" batch), every controller at rest.
  void release_keyboard_mouse() override;
  void set_players(std::vector<protocol::Player> players) override;
  void release_and_reset() override;
  void reset_pads() override;
  void set_source(const session::CaptureTarget& target) override;
  capture::InjectorStats stats() const override;

private:
  using Key = std::pair<std::uint16_t, bool>;  // scan code, extended
  using PadKey = std::pair<protocol::SessionId, std::uint8_t>;

  std::expected<void, capture::InjectError> run(protocol::SessionId viewer, std::uint32_t allowed,
                                                const protocol::ControlMessage& message);
  std::expected<void, capture::InjectError> inject(std::span<const platform::InjectionRecord> records);
  std::expected<void, capture::InjectError> gamepad(protocol::SessionId viewer, std::uint8_t pad,
                                                    const protocol::GamepadReport& report);
  std::expected<void, capture::InjectError> mouse_abs(std::uint16_t x, std::uint16_t y);
  std::optional<MonitorSource> source_rect() const;
  bool pointer_is_own();
  bool completes_host_shortcut(Key key);
  void elevation_check();
  void release_batch(std::vector<platform::InjectionRecord> records, std::string_view label);
  std::vector<platform::InjectionRecord> key_ups();
  std::vector<platform::InjectionRecord> button_ups();
  void release_all_keyboard_mouse();
  void neutralise(const std::function<bool(protocol::SessionId)>& which);

  std::vector<Key> pressed_keys_;
  std::vector<std::uint8_t> held_buttons_;
  std::vector<protocol::Player> players_;
  std::optional<capture::PadError> pad_failure_;
  CaptureSource source_;
  std::unique_ptr<platform::InjectionBackend> backend_;
  PadProvider pad_provider_;
  std::map<PadKey, protocol::GamepadReport> last_reports_;
  std::set<protocol::SessionId> told_viewers_;
  std::uint64_t injected_count_ = 0;
  std::uint64_t denied_count_ = 0;
  std::uint64_t elevated_count_ = 0;
  std::uint64_t refused_count_ = 0;
  std::shared_ptr<VirtualPadSet> pad_set_;
  platform::VirtualScreen screen_;
  std::optional<DesktopPixel> last_absolute_;
  bool last_elevated_ = false;
  std::optional<capture::ElevatedState> block_notice_;
  platform::ForegroundElevation elevation_;
  platform::DisplayFacility& display_;
};

using InjectionBackendMaker = std::function<std::unique_ptr<platform::InjectionBackend>()>;

// An injector per transmission, on the given back end, clock and controllers.
capture::InjectorFactory injector_factory(InjectionBackendMaker backend, PadProvider pads, const core::Clock& clock);

}  // namespace tavimo::input
