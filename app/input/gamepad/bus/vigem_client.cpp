/*
 * Talks to the controller bus through a DeviceLayer, turning each operation into one control
 * request and its error code into a VigemError. A bus is opened first, a target is created from it
 * and plugged in, and only then do the readiness, user index, report and notification calls work;
 * before that they answer NotPluggedIn. Serial 0 means "not plugged" throughout. Targets and
 * notifications each hold a duplicated handle and a share of the layer, so they can outlive the
 * VigemBus they came from. Target requests block until done, while a notification can stay pending
 * between calls.
 */
#include "app/input/gamepad/bus/vigem_client.hpp"

#include <array>
#include <span>
#include <utility>

#include "app/input/texts.hpp"

namespace tavimo::input::bus {
namespace {

// A buffered, overlapped control request waited for at once; the call's own answer is not looked at.
std::expected<std::size_t, std::uint32_t> vigem_request(DeviceLayer& layer, Handle device, Handle event,
                                                        std::uint32_t code, std::span<const std::uint8_t> input,
                                                        std::span<std::uint8_t> output = {}) {
  // The Overlapped and the callers' buffers live on the stack, so the call must wait for
  // completion before it returns. A target reuses one event for all its requests, so two of them
  // must not run at the same time.
  Overlapped overlapped{};
  overlapped.event = event;
  layer.control(device, code, input, output, overlapped);
  return layer.result(device, overlapped, true);
}

VigemError vigem_win32(std::uint32_t code) { return VigemError{VigemError::Win32, code}; }

// Consecutive "serial in use" answers after which the plug-in search gives up.
constexpr int kSerialsInUseLimit = 256;
constexpr std::uint32_t kLastSerial = 65534;

}  // namespace

// Only Win32 and BusAccessFailed carry a code worth showing; the other kinds are fixed texts.
std::string VigemError::text() const {
  switch (kind) {
    case Win32: return std::string(texts::kVigemWin32) + std::to_string(code);
    case BusNotFound: return texts::kVigemBusNotFound;
    case BusAccessFailed: return std::string(texts::kVigemBusAccessFailed) + std::to_string(code);
    case BusVersionMismatch: return texts::kVigemBusVersionMismatch;
    case NoFreeSlot: return texts::kVigemNoFreeSlot;
    case AlreadyConnected: return texts::kVigemAlreadyConnected;
    case NotPluggedIn: return texts::kVigemNotPluggedIn;
    case TargetNotReady: return texts::kVigemTargetNotReady;
    case UserIndexOutOfRange: return texts::kVigemUserIndexOutOfRange;
    case OperationAborted: return texts::kVigemOperationAborted;
  }
  // Reached only by a kind outside the enumerators, which is shown like a Win32 error.
  return std::string(texts::kVigemWin32) + std::to_string(code);
}

// ---- bus ----

std::expected<VigemBus, VigemError> VigemBus::open(std::shared_ptr<DeviceLayer> layer) {
  auto interfaces = layer->enumerate(kVigemInterfaceClass);
  if (!interfaces) return std::unexpected(vigem_win32(interfaces.error()));
  if (interfaces->empty()) return std::unexpected(VigemError{VigemError::BusNotFound});
  // Each failing interface overwrites this, so when none passes the caller gets the reason of the
  // last one tried.
  VigemError last{VigemError::BusNotFound};
  for (const auto& entry : *interfaces) {
    if (entry.detail_error != 0) {
      last = vigem_win32(entry.detail_error);
      continue;
    }
    auto handle = layer->open(entry.path);
    if (!handle) {
      last = VigemError{VigemError::BusAccessFailed, handle.error()};
      continue;
    }
    auto event = layer->create_event();
    bool passed = false;
    if (event) {
      const auto request = version_request();
      // Only success or failure counts here; the error code of a failed check is dropped and
      // reported as a version mismatch.
      passed = vigem_request(*layer, *handle, *event, kIoctlCheckVersion, request).has_value();
      layer->close(*event);
    }
    if (!passed) {
      layer->close(*handle);
      last = VigemError{VigemError::BusVersionMismatch};
      continue;
    }
    // The layer is moved only on this way out, because earlier rounds of the loop still need it.
    // The handle now belongs to the VigemBus.
    return VigemBus(std::move(layer), *handle);
  }
  return std::unexpected(last);
}

// Zeroing the source's handle keeps its destructor from closing the handle a second time, or from
// using the layer it no longer has.
VigemBus::VigemBus(VigemBus&& other) noexcept
    : layer_(std::move(other.layer_)), handle_(std::exchange(other.handle_, 0)) {}

VigemBus& VigemBus::operator=(VigemBus&& other) noexcept {
  if (this != &other) {
    // The old handle belongs to the old layer, so it is closed before layer_ is replaced.
    if (handle_ != 0) layer_->close(handle_);
    layer_ = std::move(other.layer_);
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

VigemBus::~VigemBus() {
  if (handle_ != 0) layer_->close(handle_);
}

// ---- targets ----

std::expected<VigemTarget, VigemError> VigemTarget::create(const VigemBus& bus) {
  auto handle = bus.layer().duplicate(bus.handle());
  if (!handle) return std::unexpected(vigem_win32(handle.error()));
  auto event = bus.layer().create_event();
  // No VigemTarget owns the duplicate yet, so it has to be closed by hand here.
  if (!event) {
    bus.layer().close(*handle);
    return std::unexpected(vigem_win32(event.error()));
  }
  VigemTarget target;
  target.layer_ = bus.shared_layer();
  target.handle_ = *handle;
  target.event_ = *event;
  return target;
}

VigemTarget::VigemTarget(VigemTarget&& other) noexcept
    : layer_(std::move(other.layer_)),
      handle_(std::exchange(other.handle_, 0)),
      event_(std::exchange(other.event_, 0)),
      serial_(std::exchange(other.serial_, 0)),
      vendor_(other.vendor_),
      product_(other.product_) {}

VigemTarget& VigemTarget::operator=(VigemTarget&& other) noexcept {
  if (this != &other) {
    // Unplugs and closes what this target held while its own layer, handle and event are still in
    // place.
    release();
    layer_ = std::move(other.layer_);
    handle_ = std::exchange(other.handle_, 0);
    event_ = std::exchange(other.event_, 0);
    serial_ = std::exchange(other.serial_, 0);
    vendor_ = other.vendor_;
    product_ = other.product_;
  }
  return *this;
}

VigemTarget::~VigemTarget() { release(); }

// The unplug request needs both the handle and the event, so it comes before the closes. Its
// outcome is ignored, as a destructor has nobody to tell. A moved-from target has no layer and
// returns at once.
void VigemTarget::release() {
  if (!layer_) return;
  if (serial_ != 0) (void)vigem_unplug(*this);
  if (handle_ != 0) layer_->close(std::exchange(handle_, 0));
  if (event_ != 0) layer_->close(std::exchange(event_, 0));
}

// Tries serials upwards from 1 and keeps the first one the bus accepts. With 1 and 2 in use, the
// third request succeeds and serial_ becomes 3. On failure serial_ stays 0, so the target still
// counts as unplugged.
std::expected<void, VigemError> vigem_plugin(VigemTarget& target) {
  if (target.serial_ != 0) return std::unexpected(VigemError{VigemError::AlreadyConnected});
  // Only a serial in use moves the search on; any other refusal would be the same for every serial.
  int in_use = 0;
  for (std::uint32_t serial = 1; serial <= kLastSerial; ++serial) {
    const auto request = plugin_request({serial, kTargetXbox360, target.vendor_, target.product_});
    auto done = vigem_request(*target.layer_, target.handle_, target.event_, kIoctlPlugin, request);
    if (done) {
      target.serial_ = serial;
      return {};
    }
    if (done.error() != kErrorAlreadyExists) return std::unexpected(vigem_win32(done.error()));
    // Every earlier round was also "in use", so the count equals the serial and the search stops
    // after serial 256.
    if (++in_use == kSerialsInUseLimit) break;
  }
  return std::unexpected(VigemError{VigemError::NoFreeSlot});
}

// serial_ is cleared only when the bus agrees. After a failure the target still counts as plugged,
// so the call can be repeated and release() tries once more.
std::expected<void, VigemError> vigem_unplug(VigemTarget& target) {
  if (target.serial_ == 0) return std::unexpected(VigemError{VigemError::NotPluggedIn});
  const auto request = serial_request(target.serial_);
  auto done = vigem_request(*target.layer_, target.handle_, target.event_, kIoctlUnplug, request);
  if (!done) return std::unexpected(vigem_win32(done.error()));
  target.serial_ = 0;
  return {};
}

std::expected<void, VigemError> vigem_wait_ready(VigemTarget& target) {
  if (target.serial_ == 0) return std::unexpected(VigemError{VigemError::NotPluggedIn});
  const auto request = serial_request(target.serial_);
  auto done = vigem_request(*target.layer_, target.handle_, target.event_, kIoctlWaitReady, request);
  // A bus without the request answers "invalid parameter": the target is ready as soon as it is plugged.
  if (!done && done.error() != kErrorInvalidParameter) return std::unexpected(vigem_win32(done.error()));
  return {};
}

std::expected<std::uint32_t, VigemError> vigem_user_index(VigemTarget& target) {
  if (target.serial_ == 0) return std::unexpected(VigemError{VigemError::NotPluggedIn});
  auto buffer = user_index_block({target.serial_, 0});
  // The same block is input and output: it goes out with the serial and index 0, and the reply
  // overwrites it.
  auto done = vigem_request(*target.layer_, target.handle_, target.event_, kIoctlUserIndex, buffer, buffer);
  if (!done) {
    // This one code gets its own kind, so callers can tell a missing user index from a failed
    // request.
    if (done.error() == kErrorInvalidDeviceObjectParameter)
      return std::unexpected(VigemError{VigemError::UserIndexOutOfRange});
    return std::unexpected(vigem_win32(done.error()));
  }
  // A short reply would leave request bytes in the block, and those would parse as index 0. The
  // length is therefore checked before reading, and a wrong size field is refused as well.
  const auto reply = *done < buffer.size() ? std::nullopt : read_user_index_block(buffer);
  if (!reply) return std::unexpected(vigem_win32(kErrorInvalidData));
  return reply->user_index;
}

std::expected<void, VigemError> vigem_submit_report(VigemTarget& target, const XusbReport& report) {
  if (target.serial_ == 0) return std::unexpected(VigemError{VigemError::NotPluggedIn});
  const auto request = submit_request({target.serial_, report});
  auto done = vigem_request(*target.layer_, target.handle_, target.event_, kIoctlSubmitReport, request);
  if (!done) {
    // Reported apart from other failures so a caller can tell a target that is not ready from a
    // broken bus.
    if (done.error() == kErrorDevNotExist) return std::unexpected(VigemError{VigemError::TargetNotReady});
    return std::unexpected(vigem_win32(done.error()));
  }
  return {};
}

// ---- notifications ----

struct XusbNotification::State {
  std::shared_ptr<DeviceLayer> layer;
  Handle handle = 0;
  Overlapped overlapped{};
  std::array<std::uint8_t, 12> buffer{};
  std::uint32_t serial = 0;
  bool pending = false;  // issued and its outcome not read yet
};

// Copies the serial, so unplugging the target later does not change what this object asks for.
// Nothing is sent until request().
std::expected<XusbNotification, VigemError> XusbNotification::create(const VigemTarget& target) {
  if (target.serial_ == 0) return std::unexpected(VigemError{VigemError::NotPluggedIn});
  auto handle = target.layer_->duplicate(target.handle_);
  if (!handle) return std::unexpected(vigem_win32(handle.error()));
  auto event = target.layer_->create_event();
  if (!event) {
    target.layer_->close(*handle);
    return std::unexpected(vigem_win32(event.error()));
  }
  auto state = std::make_unique<State>();
  state->layer = target.layer_;
  state->handle = *handle;
  state->overlapped.event = *event;
  state->serial = target.serial_;
  state->buffer = notification_block({target.serial_, 0, 0, 0});
  return XusbNotification(std::move(state));
}

XusbNotification::XusbNotification(std::unique_ptr<State> state) : state_(std::move(state)) {}

XusbNotification::XusbNotification(XusbNotification&& other) noexcept : state_(std::move(other.state_)) {}

XusbNotification& XusbNotification::operator=(XusbNotification&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

XusbNotification::~XusbNotification() { release(); }

// The order matters: the bus may write into the buffer and Overlapped until the request ends. If
// cancel() did not finish it, the wait here does, and only then are the handles closed and the
// state freed.
void XusbNotification::release() {
  if (!state_) return;
  cancel();
  if (state_->pending) (void)state_->layer->result(state_->handle, state_->overlapped, true);
  state_->layer->close(state_->handle);
  state_->layer->close(state_->overlapped.event);
  state_.reset();
}

std::uint32_t XusbNotification::serial() const { return state_ ? state_->serial : 0; }

// The previous request must have been read or cancelled first, since this resets the Overlapped it
// completes through. The event is carried over because the reset would lose it.
void XusbNotification::request() {
  if (!state_ || state_->serial == 0) return;
  // The reply stays in the buffer: the next request sends it back unchanged.
  const Handle event = state_->overlapped.event;
  state_->overlapped = Overlapped{};
  state_->overlapped.event = event;
  state_->layer->control(state_->handle, kIoctlNotification, state_->buffer, state_->buffer, state_->overlapped);
  // Set whatever the bus did with the request: control() returns nothing, so even an immediate
  // failure is learned through result().
  state_->pending = true;
}

std::expected<std::optional<XusbRumble>, VigemError> XusbNotification::result(bool wait) {
  if (!state_) return std::unexpected(vigem_win32(kErrorInvalidHandle));
  auto done = state_->layer->result(state_->handle, state_->overlapped, wait);
  if (!done) {
    // Still running, so pending stays true and the caller can ask again.
    if (done.error() == kErrorIoIncomplete) return std::optional<XusbRumble>{};
    state_->pending = false;
    if (done.error() == kErrorOperationAborted) {
      // With serial 0, request() and cancel() do nothing from now on. Other errors keep the
      // serial, so a new request may follow them.
      state_->serial = 0;  // never issued again
      return std::unexpected(VigemError{VigemError::OperationAborted});
    }
    return std::unexpected(vigem_win32(done.error()));
  }
  state_->pending = false;
  const auto reply = *done < state_->buffer.size() ? std::nullopt : read_notification_block(state_->buffer);
  if (!reply) return std::unexpected(vigem_win32(kErrorInvalidData));
  return XusbRumble{reply->large_motor, reply->small_motor, reply->led_number};
}

void XusbNotification::cancel() {
  if (!state_ || state_->serial == 0) return;
  // On success the aborted outcome is collected here, so the buffer is free again. The serial is
  // kept, unlike when result() reads the abort, so request() still works afterwards.
  if (state_->layer->cancel(state_->handle, state_->overlapped)) {
    (void)state_->layer->result(state_->handle, state_->overlapped, true);
    state_->pending = false;
  }
}

}  // namespace tavimo::input::bus
