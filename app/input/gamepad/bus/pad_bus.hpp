#pragma once
// The in-process controller bus: speaks the bus driver's requests byte for byte under its interface class,
// keeps the plugged targets by serial and gives the host's XInput view its four user slots. It stands
// behind the uinput bus and serves tests on its own, with switches and hooks for them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/input/gamepad/bus/device_layer.hpp"
#include "app/input/gamepad/bus/vigem_layouts.hpp"

namespace tavimo::input::bus {

inline constexpr unsigned kUserSlots = 4;

// One device interface of the bus as enumeration lists it.
struct PadBusInterface {
  std::uint32_t detail_error = 0;  // reading its path fails with this code
  std::uint32_t open_error = 0;    // opening it fails with this code
};

enum class ReplyFault { None, ShortByOne, SizeOffByOne };

struct PadBusSwitches {
  bool readiness_unsupported = false;  // wait-ready answered with 87
  bool submissions_gone = false;       // reports answered with 55
  bool version_check_fails = false;
  std::uint32_t plugin_refusal = 0;  // not 0: every plug-in answered with this code
  ReplyFault reply_fault = ReplyFault::None;
};

// Where plugged targets live outside the bus (uinput devices); called with the bus's lock held.
class TargetSink {
public:
  virtual ~TargetSink() = default;
  // 0, or the error code the plug-in completes with.
  virtual std::uint32_t plugged(std::uint32_t serial, std::uint16_t vendor, std::uint16_t product) = 0;
  virtual void report(std::uint32_t serial, const XusbReport& report) = 0;
  virtual void unplugged(std::uint32_t serial) = 0;
};

class PadBus final : public DeviceLayer {
public:
  explicit PadBus(std::vector<PadBusInterface> interfaces = {PadBusInterface{}},
                  std::unique_ptr<TargetSink> sink = nullptr);
  ~PadBus() override;
  PadBus(const PadBus&) = delete;
  PadBus& operator=(const PadBus&) = delete;

  std::expected<std::vector<DeviceInterface>, std::uint32_t> enumerate(const InterfaceClass& cls) override;
  std::expected<Handle, std::uint32_t> open(const std::string& path) override;
  std::expected<Handle, std::uint32_t> duplicate(Handle handle) override;
  std::expected<Handle, std::uint32_t> create_event() override;
  void control(Handle device, std::uint32_t code, std::span<const std::uint8_t> input,
               std::span<std::uint8_t> output, Overlapped& overlapped) override;
  std::expected<std::size_t, std::uint32_t> result(Handle device, Overlapped& overlapped, bool wait) override;
  bool cancel(Handle device, Overlapped& overlapped) override;
  void close(Handle handle) override;

  void set_switches(const PadBusSwitches& switches);
  // A game sets the target's motors: its pending notifications complete (or the next one does at once).
  bool set_motors(std::uint32_t serial, std::uint8_t large, std::uint8_t small);
  // A physical controller in a user slot.
  void set_physical_pad(unsigned slot, bool present);
  // The host's XInput view: which of the four user slots answer.
  std::array<bool, kUserSlots> xinput_slots() const;

  std::vector<std::uint32_t> plugged_serials() const;
  std::optional<XusbReport> last_report(std::uint32_t serial) const;
  std::size_t open_handles() const;
  std::size_t requests() const;
  std::size_t requests(std::uint32_t code) const;
  // The input bytes of the last request with that code.
  std::vector<std::uint8_t> last_input(std::uint32_t code) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavimo::input::bus
