#pragma once
// The device calls the controller bus client makes, shaped like the platform's: device interfaces of a
// class, handles, auto-reset events and overlapped control requests. Errors are the platform's codes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tavimo::input::bus {

// Completion codes of the platform.
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorDevNotExist = 55;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorInvalidDeviceObjectParameter = 650;
inline constexpr std::uint32_t kErrorOperationAborted = 995;
inline constexpr std::uint32_t kErrorIoIncomplete = 996;

using Handle = std::uint64_t;  // 0 is no handle

struct InterfaceClass {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};
  friend bool operator==(const InterfaceClass&, const InterfaceClass&) = default;
};

// One device interface of an enumerated class: its path, or the error of reading its detail.
struct DeviceInterface {
  std::string path;
  std::uint32_t detail_error = 0;
};

// The state of one control request; zeroed before each request, it names the event to signal.
struct Overlapped {
  Handle event = 0;
  std::uint64_t request = 0;  // the layer's own token
};

class DeviceLayer {
public:
  virtual ~DeviceLayer() = default;
  // The present devices exposing the class, in enumeration order.
  virtual std::expected<std::vector<DeviceInterface>, std::uint32_t> enumerate(const InterfaceClass& cls) = 0;
  virtual std::expected<Handle, std::uint32_t> open(const std::string& path) = 0;
  virtual std::expected<Handle, std::uint32_t> duplicate(Handle handle) = 0;
  virtual std::expected<Handle, std::uint32_t> create_event() = 0;
  // Starts a control request; its outcome is only known from `result`. The output buffer must stay valid
  // until the request has completed and its result was read (or it was cancelled and waited for).
  virtual void control(Handle device, std::uint32_t code, std::span<const std::uint8_t> input,
                       std::span<std::uint8_t> output, Overlapped& overlapped) = 0;
  // The bytes written to the output, or the completion's error (996 while pending and not waiting).
  virtual std::expected<std::size_t, std::uint32_t> result(Handle device, Overlapped& overlapped, bool wait) = 0;
  // Asks a pending request to end; false when there was none to cancel.
  virtual bool cancel(Handle device, Overlapped& overlapped) = 0;
  virtual void close(Handle handle) = 0;
};

}  // namespace tavimo::input::bus
