/*
 * Turns controller states in XInput form into evdev events on a uinput node and brings rumble back
 * the other way. create() declares buttons, axes and rumble before it brings the device up; then
 * write_state() sends states out while service() answers what games ask of the device. Both use
 * the one non-blocking descriptor, which a single UinputGamepad owns at a time. Effects uploaded
 * through service() stay in its map for later play events to look up.
 */
#include "platform/uinput_device.hpp"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tavimo::platform {
namespace {

// create() declares a key for each row and write_state() reports the same rows, so a button added
// to the table reaches both.
struct UinputButton {
  std::uint16_t bit;
  int code;
};
// XInput button bits and the evdev buttons of an Xbox 360 pad; the D-pad bits go to the hat.
constexpr UinputButton kUinputButtons[] = {
    {0x0010, BTN_START}, {0x0020, BTN_SELECT}, {0x0040, BTN_THUMBL}, {0x0080, BTN_THUMBR},
    {0x0100, BTN_TL},    {0x0200, BTN_TR},     {0x0400, BTN_MODE},   {0x1000, BTN_A},
    {0x2000, BTN_B},     {0x4000, BTN_X},      {0x8000, BTN_Y},
};
constexpr std::uint16_t kUinputDpadUp = 0x0001, kUinputDpadDown = 0x0002;
constexpr std::uint16_t kUinputDpadLeft = 0x0004, kUinputDpadRight = 0x0008;

// For requests whose argument is a plain integer; those that take a struct call ioctl directly
// with a pointer.
bool uinput_ioctl(int fd, unsigned long request, int value) { return ::ioctl(fd, request, value) >= 0; }

bool uinput_abs(int fd, int code, int minimum, int maximum) {
  uinput_abs_setup setup{};
  setup.code = static_cast<std::uint16_t>(code);
  setup.absinfo.minimum = minimum;
  setup.absinfo.maximum = maximum;
  return uinput_ioctl(fd, UI_SET_ABSBIT, code) && ::ioctl(fd, UI_ABS_SETUP, &setup) >= 0;
}

bool uinput_emit(int fd, int type, int code, int value) {
  input_event event{};
  event.type = static_cast<std::uint16_t>(type);
  event.code = static_cast<std::uint16_t>(code);
  event.value = value;
  return ::write(fd, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
}

// Sticks span ±32767; XInput's Y points up, evdev's down.
int uinput_axis(int value) { return std::clamp(value, -32767, 32767); }

}  // namespace

bool UinputGamepad::available(const std::string& node) {
  const int fd = ::open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::expected<UinputGamepad, int> UinputGamepad::create(const std::string& node, std::uint16_t vendor,
                                                        std::uint16_t product, const std::string& name) {
  const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  UinputGamepad pad(fd);
  // Capabilities have to be declared before UI_DEV_CREATE. The && chain stops at the first
  // failure, so errno still belongs to the call that failed.
  bool ok = uinput_ioctl(fd, UI_SET_EVBIT, EV_KEY) && uinput_ioctl(fd, UI_SET_EVBIT, EV_ABS) &&
            uinput_ioctl(fd, UI_SET_EVBIT, EV_FF) && uinput_ioctl(fd, UI_SET_EVBIT, EV_SYN) &&
            uinput_ioctl(fd, UI_SET_FFBIT, FF_RUMBLE);
  for (const auto& button : kUinputButtons) ok = ok && uinput_ioctl(fd, UI_SET_KEYBIT, button.code);
  ok = ok && uinput_abs(fd, ABS_X, -32767, 32767) && uinput_abs(fd, ABS_Y, -32767, 32767) &&
       uinput_abs(fd, ABS_RX, -32767, 32767) && uinput_abs(fd, ABS_RY, -32767, 32767) &&
       uinput_abs(fd, ABS_Z, 0, 255) && uinput_abs(fd, ABS_RZ, 0, 255) && uinput_abs(fd, ABS_HAT0X, -1, 1) &&
       uinput_abs(fd, ABS_HAT0Y, -1, 1);
  if (ok) {
    uinput_setup setup{};
    setup.id.bustype = BUS_USB;
    setup.id.vendor = vendor;
    setup.id.product = product;
    setup.id.version = 1;
    // setup starts zeroed and the last byte is not written, so a longer name is cut and still ends
    // in a null.
    std::strncpy(setup.name, name.c_str(), UINPUT_MAX_NAME_SIZE - 1);
    setup.ff_effects_max = 16;
    ok = ::ioctl(fd, UI_DEV_SETUP, &setup) >= 0 && ::ioctl(fd, UI_DEV_CREATE) >= 0;
  }
  if (!ok) {
    // close() may overwrite errno, so it is saved first. Emptying pad.fd_ keeps the destructor
    // from sending UI_DEV_DESTROY for a device that was never created.
    const int error = errno;
    ::close(std::exchange(pad.fd_, -1));
    return std::unexpected(error);
  }
  return pad;
}

// The source is left at -1, so its destructor neither removes the device nor closes the
// descriptor.
UinputGamepad::UinputGamepad(UinputGamepad&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), effects_(std::move(other.effects_)), playing_(other.playing_) {}

UinputGamepad& UinputGamepad::operator=(UinputGamepad&& other) noexcept {
  if (this != &other) {
    destroy();
    fd_ = std::exchange(other.fd_, -1);
    effects_ = std::move(other.effects_);
    playing_ = other.playing_;
  }
  return *this;
}

UinputGamepad::~UinputGamepad() { destroy(); }

void UinputGamepad::destroy() {
  if (fd_ < 0) return;
  ::ioctl(fd_, UI_DEV_DESTROY);
  ::close(std::exchange(fd_, -1));
}

bool UinputGamepad::write_state(const UinputPadState& state) {
  bool ok = true;
  for (const auto& button : kUinputButtons)
    ok = ok && uinput_emit(fd_, EV_KEY, button.code, (state.buttons & button.bit) ? 1 : 0);
  // Opposite directions cancel: left and right together give 1 - 1 = 0. Up is -1, as evdev's Y
  // grows downwards.
  const int hat_x = (state.buttons & kUinputDpadRight ? 1 : 0) - (state.buttons & kUinputDpadLeft ? 1 : 0);
  const int hat_y = (state.buttons & kUinputDpadDown ? 1 : 0) - (state.buttons & kUinputDpadUp ? 1 : 0);
  // Negation happens in int, so a stick at -32768 becomes 32768 and is clamped to 32767.
  // SYN_REPORT comes last because it closes the group of events as one state.
  ok = ok && uinput_emit(fd_, EV_ABS, ABS_X, uinput_axis(state.thumb_lx)) &&
       uinput_emit(fd_, EV_ABS, ABS_Y, uinput_axis(-state.thumb_ly)) &&
       uinput_emit(fd_, EV_ABS, ABS_RX, uinput_axis(state.thumb_rx)) &&
       uinput_emit(fd_, EV_ABS, ABS_RY, uinput_axis(-state.thumb_ry)) &&
       uinput_emit(fd_, EV_ABS, ABS_Z, state.left_trigger) && uinput_emit(fd_, EV_ABS, ABS_RZ, state.right_trigger) &&
       uinput_emit(fd_, EV_ABS, ABS_HAT0X, hat_x) && uinput_emit(fd_, EV_ABS, ABS_HAT0Y, hat_y) &&
       uinput_emit(fd_, EV_SYN, SYN_REPORT, 0);
  return ok;
}

std::optional<UinputRumble> UinputGamepad::service() {
  const UinputRumble before = playing_;
  input_event event{};
  // The descriptor is non-blocking, so read() fails once the queue is empty and the loop ends.
  while (::read(fd_, &event, sizeof event) == static_cast<ssize_t>(sizeof event)) {
    if (event.type == EV_UINPUT && event.code == UI_FF_UPLOAD) {
      uinput_ff_upload upload{};
      // event.value carries the request id that ties BEGIN and END together; the game's upload
      // call waits until END hands it retval.
      upload.request_id = static_cast<std::uint32_t>(event.value);
      if (::ioctl(fd_, UI_BEGIN_FF_UPLOAD, &upload) < 0) continue;
      if (upload.effect.type == FF_RUMBLE) {
        effects_[upload.effect.id] = {upload.effect.u.rumble.strong_magnitude, upload.effect.u.rumble.weak_magnitude};
        upload.retval = 0;
      } else {
        upload.retval = -EINVAL;
      }
      ::ioctl(fd_, UI_END_FF_UPLOAD, &upload);
    } else if (event.type == EV_UINPUT && event.code == UI_FF_ERASE) {
      uinput_ff_erase erase{};
      erase.request_id = static_cast<std::uint32_t>(event.value);
      if (::ioctl(fd_, UI_BEGIN_FF_ERASE, &erase) < 0) continue;
      effects_.erase(static_cast<int>(erase.effect_id));
      erase.retval = 0;
      ::ioctl(fd_, UI_END_FF_ERASE, &erase);
    } else if (event.type == EV_FF && event.code != FF_GAIN) {
      // For EV_FF the code is the effect id and the value a play count, 0 for stop. FF_GAIN is
      // kept out above because its value is a level, not a play count.
      auto it = effects_.find(event.code);
      playing_ = (event.value > 0 && it != effects_.end()) ? it->second : UinputRumble{};
    }
  }
  if (playing_ == before) return std::nullopt;
  return playing_;
}

}  // namespace tavimo::platform
