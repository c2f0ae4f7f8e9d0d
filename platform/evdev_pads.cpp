/*
 * Finds up to four gamepads among a folder's event devices and turns their evdev events into
 * XInput-style state. The scan runs once, opening devices without blocking and recording their
 * axis ranges; the pad set then owns the descriptors. Each read drains the queued events into the
 * pad's stored state and returns a copy, so held buttons and stick positions carry over between
 * calls. A pad whose read fails is closed but keeps its slot, so the other indices don't shift.
 */
#include "platform/evdev_pads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

namespace tavimo::platform {
namespace {

constexpr std::size_t kEvdevSlots = 4;

// The mask is an array of unsigned long: with 64-bit words, code 304 (BTN_SOUTH) is bit 48 of word
// 4. A code past the end counts as absent.
bool has_bit(const std::vector<unsigned long>& bits, unsigned bit) {
  const std::size_t per = sizeof(unsigned long) * 8;
  return bit / per < bits.size() && (bits[bit / per] >> (bit % per)) & 1ul;
}

std::vector<unsigned long> event_bits(int fd, unsigned type, unsigned max) {
  // The extra word makes room for bit `max` itself: KEY_MAX, 767, needs 12 words of 64 bits. A
  // failed query leaves the mask empty, so the scan rejects the device.
  std::vector<unsigned long> bits(max / (sizeof(unsigned long) * 8) + 1, 0);
  if (ioctl(fd, EVIOCGBIT(type, static_cast<unsigned>(bits.size() * sizeof(unsigned long))), bits.data()) < 0)
    bits.assign(bits.size(), 0);
  return bits;
}

std::uint16_t xinput_button(unsigned code) {
  switch (code) {
    case BTN_SOUTH: return 0x1000;
    case BTN_EAST: return 0x2000;
    case BTN_NORTH: return 0x4000;  // BTN_X
    case BTN_WEST: return 0x8000;   // BTN_Y
    case BTN_TL: return 0x0100;
    case BTN_TR: return 0x0200;
    case BTN_SELECT: return 0x0020;
    case BTN_START: return 0x0010;
    case BTN_MODE: return 0x0400;
    case BTN_THUMBL: return 0x0040;
    case BTN_THUMBR: return 0x0080;
    case BTN_DPAD_UP: return 0x0001;
    case BTN_DPAD_DOWN: return 0x0002;
    case BTN_DPAD_LEFT: return 0x0004;
    case BTN_DPAD_RIGHT: return 0x0008;
    default: return 0;
  }
}

struct Axis {
  std::int32_t min = 0;
  std::int32_t max = 0;
};

// Has no destructor on purpose of ownership: moving or copying a pad leaves `fd` open, and
// EvdevPadSet closes it.
struct EvdevPad {
  int fd = -1;
  EvdevPadState state;
  std::array<Axis, ABS_CNT> axes{};
  int effect = -1;

  // -32768..32767 over the axis's range (inverted: evdev Y grows downwards).
  static std::int16_t stick(const Axis& a, std::int32_t v, bool invert) {
    // An axis whose range could not be read stays at 0 to 0; it reads as centred instead of
    // dividing by zero.
    if (a.max <= a.min) return 0;
    // With a range of 0 to 255, 0 gives -32768, 128 gives 128 and 255 gives 32767.
    double u = (static_cast<double>(v) - a.min) / (a.max - a.min) * 65535.0 - 32768.0;
    // Swaps the two extremes exactly; plain negation would turn -32768 into 32768, which does not
    // fit.
    if (invert) u = -1.0 - u;
    return static_cast<std::int16_t>(std::clamp(u, -32768.0, 32767.0));
  }
  static std::uint8_t trigger(const Axis& a, std::int32_t v) {
    if (a.max <= a.min) return 0;
    return static_cast<std::uint8_t>(std::clamp((static_cast<double>(v) - a.min) / (a.max - a.min) * 255.0, 0.0, 255.0));
  }
  void hat(std::uint16_t negative, std::uint16_t positive, std::int32_t v) {
    // Both directions are cleared first, so a jump from -1 straight to 1 leaves no opposite bit
    // set.
    state.buttons = static_cast<std::uint16_t>(state.buttons & ~(negative | positive));
    if (v < 0) state.buttons |= negative;
    if (v > 0) state.buttons |= positive;
  }
  void apply(const input_event& e) {
    const EvdevPadState before = state;
    if (e.type == EV_KEY) {
      if (const std::uint16_t bit = xinput_button(e.code)) {
        // Autorepeat arrives as value 2 and counts as held.
        state.buttons = static_cast<std::uint16_t>(e.value ? state.buttons | bit : state.buttons & ~bit);
      }
    } else if (e.type == EV_ABS && e.code < ABS_CNT) {
      const Axis& a = axes[e.code];
      switch (e.code) {
        case ABS_X: state.thumb_lx = stick(a, e.value, false); break;
        case ABS_Y: state.thumb_ly = stick(a, e.value, true); break;
        case ABS_RX: state.thumb_rx = stick(a, e.value, false); break;
        case ABS_RY: state.thumb_ry = stick(a, e.value, true); break;
        case ABS_Z: state.left_trigger = trigger(a, e.value); break;
        case ABS_RZ: state.right_trigger = trigger(a, e.value); break;
        case ABS_HAT0X: hat(0x0004, 0x0008, e.value); break;
        case ABS_HAT0Y: hat(0x0001, 0x0002, e.value); break;
        default: break;
      }
    }
    const auto fields = [](const EvdevPadState& x) {
      return std::tuple{x.buttons, x.left_trigger, x.right_trigger, x.thumb_lx, x.thumb_ly, x.thumb_rx, x.thumb_ry};
    };
    // Compares decoded values, so an autorepeat or an unmapped code leaves the packet number
    // alone, while several changes in one read advance it several times.
    if (fields(before) != fields(state)) ++state.packet;
  }
};

class EvdevPadSet final : public EvdevPads {
public:
  explicit EvdevPadSet(std::vector<EvdevPad> pads) : pads_(std::move(pads)) {}
  ~EvdevPadSet() override {
    for (auto& p : pads_)
      if (p.fd >= 0) close(p.fd);
  }
  // A copy would close the same descriptors a second time.
  EvdevPadSet(const EvdevPadSet&) = delete;
  EvdevPadSet& operator=(const EvdevPadSet&) = delete;

  std::optional<EvdevPadState> read(std::uint8_t index) override {
    if (index >= pads_.size() || pads_[index].fd < 0) return std::nullopt;
    EvdevPad& pad = pads_[index];
    input_event events[64];
    for (;;) {
      const ssize_t n = ::read(pad.fd, events, sizeof events);
      // The descriptor is non-blocking, so EAGAIN means the queue is drained and the state is
      // current.
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        close(pad.fd);  // unplugged
        pad.fd = -1;
        return std::nullopt;
      }
      for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(input_event)); ++i) pad.apply(events[i]);
    }
    return pad.state;
  }

  void set_motors(std::uint8_t index, std::uint16_t strong, std::uint16_t weak) override {
    if (index >= pads_.size() || pads_[index].fd < 0) return;
    EvdevPad& pad = pads_[index];
    ff_effect effect{};
    effect.type = FF_RUMBLE;
    // An id of -1 asks the kernel for a new effect; later calls pass the stored id and update that
    // effect in place.
    effect.id = static_cast<std::int16_t>(pad.effect);
    effect.u.rumble.strong_magnitude = strong;
    effect.u.rumble.weak_magnitude = weak;
    effect.replay.length = 0xFFFF;
    if (ioctl(pad.fd, EVIOCSFF, &effect) < 0) return;
    pad.effect = effect.id;
    input_event play{};
    play.type = EV_FF;
    play.code = static_cast<std::uint16_t>(effect.id);
    // 1 plays the uploaded effect, 0 stops it when both motors are zero.
    play.value = (strong || weak) ? 1 : 0;
    (void)!::write(pad.fd, &play, sizeof play);
  }

private:
  std::vector<EvdevPad> pads_;
};

}  // namespace

std::unique_ptr<EvdevPads> open_evdev_pads(const std::string& folder) {
  std::vector<std::string> paths;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir))
      if (std::strncmp(entry->d_name, "event", 5) == 0) paths.push_back(folder + "/" + entry->d_name);
    closedir(dir);
  }
  // readdir promises no order, so sorting keeps user indices repeatable for the same devices. The
  // order is textual: event10 comes before event2.
  std::sort(paths.begin(), paths.end());
  std::vector<EvdevPad> pads;
  for (const auto& path : paths) {
    if (pads.size() == kEvdevSlots) break;
    // Write access is needed for rumble; a device that refuses it is skipped.
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    const auto keys = event_bits(fd, EV_KEY, KEY_MAX);
    const auto abs = event_bits(fd, EV_ABS, ABS_MAX);
    if (!has_bit(keys, BTN_GAMEPAD) || !has_bit(abs, ABS_X)) {
      close(fd);
      continue;
    }
    EvdevPad pad;
    pad.fd = fd;
    for (unsigned code = 0; code < ABS_CNT; ++code) {
      input_absinfo info{};
      if (has_bit(abs, code) && ioctl(fd, EVIOCGABS(code), &info) == 0) pad.axes[code] = {info.minimum, info.maximum};
    }
    pads.push_back(std::move(pad));
  }
  return std::make_unique<EvdevPadSet>(std::move(pads));
}

}  // namespace tavimo::platform
