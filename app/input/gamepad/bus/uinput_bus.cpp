/*
 * Backs the controller bus with uinput gamepads. Reports go in: the bus calls the sink, which
 * writes the state to the pad kept under that serial. Rumble comes out: a worker thread polls the
 * pads and passes motor values to the bus. A pipe wakes that thread when pads come or go and at
 * shutdown. Setup takes two steps, because the bus must own the sink before the sink's thread can
 * call the bus.
 */
#include "app/input/gamepad/bus/uinput_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "app/input/gamepad/bus/vigem_client.hpp"
#include "platform/uinput_device.hpp"

namespace tavimo::input::bus {
namespace {

constexpr const char* kUinputPadName = "tavimo virtual Xbox 360 pad";

platform::UinputPadState uinput_state(const XusbReport& r) {
  return {r.buttons, r.left_trigger, r.right_trigger, r.thumb_lx, r.thumb_ly, r.thumb_rx, r.thumb_ry};
}

// Integer division scales 16 bits to 8: 65535 gives 255, 32896 gives 128, and a strength below 257
// gives 0.
std::uint8_t uinput_motor(std::uint16_t strength) { return static_cast<std::uint8_t>(strength / 257); }

// Each plugged target as a uinput gamepad; one thread answers their force-feedback traffic and hands
// played rumble to the bus as the target's motors.
class UinputSink final : public TargetSink {
public:
  explicit UinputSink(std::string node) : node_(std::move(node)) {}

  bool start(PadBus* bus) {
    bus_ = bus;
    // Nonblocking, so the drain loop in run() ends when the pipe is empty instead of hanging
    // there.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  ~UinputSink() override {
    stop_ = true;
    // stop_ is set before the wake so the loop sees it at its next test. The pipe closes only
    // after the join, since the thread still polls it.
    wake();
    if (thread_.joinable()) thread_.join();
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  std::uint32_t plugged(std::uint32_t serial, std::uint16_t vendor, std::uint16_t product) override {
    auto pad = platform::UinputGamepad::create(node_, vendor, product, kUinputPadName);
    if (!pad) return kErrorGenFailure;
    std::lock_guard lock(mutex_);
    // A serial already present gets its old pad replaced. The wake makes the thread rebuild its
    // poll list with the new one.
    pads_.insert_or_assign(serial, std::move(*pad));
    wake();
    return 0;
  }

  void report(std::uint32_t serial, const XusbReport& report) override {
    std::lock_guard lock(mutex_);
    if (auto it = pads_.find(serial); it != pads_.end()) it->second.write_state(uinput_state(report));
  }

  void unplugged(std::uint32_t serial) override {
    std::lock_guard lock(mutex_);
    pads_.erase(serial);
    wake();
  }

private:
  // A write refused because the pipe is full loses nothing: the bytes already in it end the poll.
  void wake() {
    if (wake_[1] < 0) return;
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
  }

  void run() {
    while (!stop_) {
      // Slot 0 is the pipe, so serials[i] belongs to fds[i + 1].
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      std::vector<std::uint32_t> serials;
      {
        std::lock_guard lock(mutex_);
        for (const auto& [serial, pad] : pads_) {
          fds.push_back({pad.fd(), POLLIN, 0});
          serials.push_back(serial);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
      std::vector<std::tuple<std::uint32_t, std::uint8_t, std::uint8_t>> rumbles;
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < serials.size(); ++i) {
          if (!(fds[i + 1].revents & POLLIN)) continue;
          // The pad may have been unplugged while poll ran without the lock, so it is looked up
          // again by serial.
          auto it = pads_.find(serials[i]);
          if (it == pads_.end()) continue;
          if (auto rumble = it->second.service())
            rumbles.emplace_back(serials[i], uinput_motor(rumble->strong), uinput_motor(rumble->weak));
        }
      }
      // Outside our lock: the bus calls into this sink with its own lock held.
      for (const auto& [serial, large, small] : rumbles) bus_->set_motors(serial, large, small);
    }
  }

  std::string node_;
  PadBus* bus_ = nullptr;
  std::mutex mutex_;
  std::map<std::uint32_t, platform::UinputGamepad> pads_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

std::shared_ptr<PadBus> uinput_device_layer(const std::string& node) {
  if (!platform::UinputGamepad::available(node)) return nullptr;
  auto sink = std::make_unique<UinputSink>(node);
  UinputSink* raw = sink.get();
  auto bus = std::make_shared<PadBus>(std::vector<PadBusInterface>{PadBusInterface{}}, std::move(sink));
  if (!raw->start(bus.get())) return nullptr;
  return bus;
}

std::shared_ptr<DeviceLayer> device_layer_for(const std::string& node) {
  if (auto bus = uinput_device_layer(node)) return bus;
  return std::make_shared<PadBus>(std::vector<PadBusInterface>{});
}

std::shared_ptr<DeviceLayer> system_device_layer() {
  // Built on first use and then shared; a uinput node that appears later is not picked up.
  static const std::shared_ptr<DeviceLayer> layer = device_layer_for(kUinputNode);
  return layer;
}

}  // namespace tavimo::input::bus
