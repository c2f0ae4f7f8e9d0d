#pragma once
// The viewer's game controller reader: the thread "gamepad-guest" polls the controllers of the slot mask
// every 1 ms and, while forwarding is on, sends each changed state as one gamepad message per batch; the
// host's rumble comes back through set_pad_vibration.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/session/loop_channel.hpp"
#include "app/session/session_command.hpp"
#include "core/clock.hpp"
#include "protocol/control.hpp"

namespace tavimo::input {

// One controller as the XInput view reads it.
struct PadReading {
  std::uint32_t packet = 0;  // changes with every change of the state
  protocol::GamepadReport report;
};

class PadSource {
public:
  virtual ~PadSource() = default;
  // The state of user index `index` (0 to 3); none when no controller is there.
  virtual std::optional<PadReading> read(std::uint8_t index) = 0;
  // Motor speeds 0 to 65535.
  virtual void set_motors(std::uint8_t index, std::uint16_t left, std::uint16_t right) = 0;
};

// TAVIMO_GAMEPAD_SLOT's value: "none" 0, a number 0 to 3 (blanks and a "+" allowed) its bit, else 0x0F.
std::uint8_t gamepad_slot_mask(const std::optional<std::string>& value);

struct GamepadReaderShared {
  std::atomic<std::uint8_t> stop{0};
  std::atomic<std::uint8_t> connected{0};
  std::atomic<std::uint8_t> rumble_mask{0};
  std::uint8_t slot_mask = 0x0F;
};

// One reader's passes, apart from its thread: `pass` is one pass at `now` without its 1 ms pause.
class GamepadReaderLoop {
public:
  GamepadReaderLoop(std::uint64_t stream, session::LoopSender<session::RemoteInputBatch> input, PadSource& source,
                    GamepadReaderShared& shared, std::function<bool()> forwarding);
  void pass(core::Instant now);
  // The end: neutral reports for what is held, the owed ones, motors to 0, connected 0.
  void finish();

private:
  struct Slot {
    bool current = false;
    std::uint32_t packet = 0;
    protocol::GamepadReport report;
    bool sent = false;
    protocol::GamepadReport last_sent;
    bool connected = false;
    std::optional<core::Instant> probed;
    bool neutral_owed = false;
  };
  void switch_forwarding(bool active);
  void diff(std::uint8_t index, const std::optional<PadReading>& reading);
  void offer(std::uint8_t index, const protocol::GamepadReport& report);
  void offer_owed();

  std::uint64_t stream_;
  session::LoopSender<session::RemoteInputBatch> input_;
  PadSource& source_;
  GamepadReaderShared& shared_;
  std::function<bool()> forwarding_;
  bool active_ = false;
  std::array<Slot, 4> slots_{};
  std::uint8_t published_ = 0;
};

class GamepadReader {
public:
  GamepadReader(std::shared_ptr<GamepadReaderShared> shared, std::shared_ptr<PadSource> source);
  ~GamepadReader();
  GamepadReader(const GamepadReader&) = delete;
  GamepadReader& operator=(const GamepadReader&) = delete;

  // Ignored for a pad above 3 or outside the slot mask; motors as strength x 257. Any thread.
  void set_pad_vibration(std::uint8_t pad, std::uint8_t large, std::uint8_t small);
  const GamepadReaderShared& shared() const { return *shared_; }

  void adopt(std::thread thread) { thread_ = std::move(thread); }

private:
  std::shared_ptr<GamepadReaderShared> shared_;
  std::shared_ptr<PadSource> source_;
  std::thread thread_;
};

struct GamepadReaderOptions {
  std::function<std::optional<std::string>()> slot_env;  // TAVIMO_GAMEPAD_SLOT (default: the environment)
  std::function<bool()> forwarding;                      // whether controller input is forwarded now
  std::shared_ptr<std::atomic<bool>> controller_active;  // set while the reader runs
};

std::shared_ptr<GamepadReader> start_gamepad_reader(std::uint64_t stream,
                                                    session::LoopSender<session::RemoteInputBatch> input,
                                                    std::shared_ptr<PadSource> source, GamepadReaderOptions options);

// The evdev source: gamepads under /dev/input mapped onto the XInput layout (none found: every slot empty).
std::shared_ptr<PadSource> evdev_pad_source();

}  // namespace tavimo::input
