#pragma once
// The viewer's keyboard hook: while armed for a controlled stream, every physical key event goes to the
// host as key_down/key_up in a RemoteInputBatch, except the local shortcuts, whose ids go to the UI.
// Input other programs injected passes; input this program injected (its tag) is swallowed in host-echo
// mode. A "keyhook" thread runs the key source (installed and removed on its own message queue) and a
// 1 s heartbeat.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/input/hook_shortcuts.hpp"
#include "app/session/loop_channel.hpp"
#include "app/session/session_command.hpp"
#include "core/clock.hpp"

namespace tavimo::input {

// The value the program's own injected key events carry, and the tests' marker for an injected event that
// counts as physical (TAVIMO_TEST_KEYHOOK_INJECTED = "1").
inline constexpr std::uint64_t kProgramInputTag = 0x54415649;  // "TAVI"
inline constexpr std::uint64_t kKeyhookTestMarker = 0x4B484B54;

// One key event as the hook sees it.
struct KeyEvent {
  std::uint32_t virtual_key = 0;
  std::uint32_t scan = 0;  // the scan field; 0x200 marks the fake left Ctrl of AltGr
  bool up = false;
  bool injected = false;
  bool extended = false;
  std::uint64_t extra = 0;  // extra information (the tag or the test marker of an injected event)
};

enum class HookVerdict : std::uint8_t { Pass, Swallow };

inline constexpr int kHookAction = 0;

// Left Ctrl, right Ctrl, left Alt, right Alt, left Shift, right Shift, left Win, right Win.
using ModifierFlags = std::array<bool, 8>;

struct KeyHookCounters {
  std::atomic<std::uint64_t> armings{0}, reinstalls{0}, downs{0}, ups{0}, injected_passed{0}, host_echo{0}, sent{0},
      local{0}, swallowed{0}, queue_full{0}, bypass{0}, calls{0}, not_armed{0}, pumps{0};
};
KeyHookCounters& keyhook_counters();
// The fourteen counters as a JSON object, keys ascending.
std::string keyhook_counters_json();

// Shortcut ids from the hook to the UI: unbounded, any thread.
class HookIdChannel {
public:
  void send(std::uint8_t id);
  std::vector<std::uint8_t> take_all();

private:
  std::mutex mutex_;
  std::vector<std::uint8_t> ids_;
};

struct HookArmRequest {
  std::vector<HookHotkey> shortcuts;
  session::LoopSender<session::RemoteInputBatch> input;
  std::uint64_t stream = 0;
  std::function<void()> repaint;  // empty: none
  bool host_echo = false;
};

// The hook procedure over the process's one hook state; pass or swallow.
HookVerdict keyhook_proc(int code, const KeyEvent* event);

// Whether TAVIMO_TEST_KEYHOOK_INJECTED's value turns the test marker on: exactly "1".
bool keyhook_test_mode(const std::optional<std::string>& value);

// What the hook thread drives: a source of key events that install and remove switch on and off.
class KeySource {
public:
  virtual ~KeySource() = default;
  // Starts delivering key events (and taking them from the local windows); false when it cannot.
  virtual std::expected<void, std::string> install() = 0;
  virtual void remove() = 0;
  // Waits up to `timeout` for key events and hands each to `proc` on the calling thread.
  virtual void dispatch(core::Duration timeout, const std::function<HookVerdict(const KeyEvent&)>& proc) = 0;
  // The eight modifier flags now (any thread).
  virtual ModifierFlags modifiers() = 0;
};

struct KeyHookOptions {
  const core::Clock* clock = &core::system_clock();
  // TAVIMO_TEST_KEYHOOK_INJECTED's value at arming.
  std::function<std::optional<std::string>()> test_marker_env;
};

enum class KeyhookMessage : std::uint8_t { Install, Remove, Reinstall, Quit };

class KeyHook {
public:
  KeyHook(const KeyHook&) = delete;
  KeyHook& operator=(const KeyHook&) = delete;
  ~KeyHook();

  // Arms for a stream (or re-offers pending events when already armed for it); none disarms.
  void arm(std::optional<HookArmRequest> request);
  bool armed() const { return armed_stream_.has_value(); }
  std::optional<std::uint64_t> armed_stream() const { return armed_stream_; }
  // The shortcut ids the hook sent since the last call.
  std::vector<std::uint8_t> take_shortcut_ids() { return ids_->take_all(); }

  struct Impl;

private:
  friend std::unique_ptr<KeyHook> start_keyhook(std::unique_ptr<KeySource>, KeyHookOptions);
  friend bool keyhook_watchdog(KeyHook&, std::uint64_t);
  explicit KeyHook(std::unique_ptr<Impl> impl);
  void post(KeyhookMessage message);

  std::unique_ptr<Impl> impl_;
  std::shared_ptr<HookIdChannel> ids_;
  std::optional<std::uint64_t> armed_stream_;
  core::Instant bypass_window_start_{};
  std::uint64_t bypass_window_count_ = 0;
  std::optional<core::Instant> last_reinstall_;
  std::uint64_t last_seen_ = 0;
  std::uint64_t bypass_run_ = 0;
  bool raw_keyboard_released_ = false;
};

// Starts the "keyhook" thread over `source`; none when it cannot start.
std::unique_ptr<KeyHook> start_keyhook(std::unique_ptr<KeySource> source, KeyHookOptions options = {});

// Called once a frame with the keys that reached the window: reinstalls the source when keys bypass it,
// true when more than 200 arrived within the current second.
bool keyhook_watchdog(KeyHook& hook, std::uint64_t window_keys);

// The X11 source on DISPLAY (an XI2 grab of the keyboard while installed); none without a server.
std::unique_ptr<KeySource> program_key_source();
std::unique_ptr<KeySource> x11_key_source(const std::string& display_name);

}  // namespace tavimo::input
