/*
 * Turns key events into key-down and key-up batches for one controlled stream, taking local
 * shortcuts out on the way. The arming side and the hook thread share one process-wide state
 * behind a mutex: arm fills or clears it, then posts a message that makes the thread install or
 * remove the source. The thread alternates between reading its messages and dispatching the
 * source, whose events run through keyhook_proc into handle_armed. The watchdog compares keys seen
 * by the window with the hook's own counts and posts a reinstall when the two disagree.
 * Destruction disarms first, then quits and joins the thread.
 */
#include "app/input/keyhook.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "app/input/texts.hpp"
#include "core/env.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/worker.hpp"
#include "platform/key_table.hpp"
#include "platform/x11_keyhook_source.hpp"

namespace tavimo::input {
namespace {

using namespace std::chrono_literals;
using CM = protocol::ControlMessage;

constexpr auto kHeartbeat = 1000ms;
// Messages are read between dispatch calls, so this bounds how long a posted message waits behind
// an idle source.
constexpr auto kHookWaitSlice = 10ms;
// The watchdog uses this twice: as the shortest gap between two reinstalls and as the length of
// the span in which it adds up window keys.
constexpr auto kBypassWindow = 1s;
constexpr std::uint64_t kBypassLimit = 200;

struct ArmedHook {
  // Empty outside test mode, so no injected event is then taken for a physical one.
  std::optional<std::uint64_t> test_marker;
  std::vector<HookHotkey> table;
  ModifierFlags modifiers{};
  // Keys the host was told are down. The extended flag is part of the identity: {0x1D, false} and
  // {0x1D, true} are two keys.
  std::set<std::pair<std::uint16_t, bool>> pressed;
  // Virtual keys whose key-down was taken as a shortcut; their repeats and their key-up have to
  // stay local too.
  std::set<std::uint32_t> shortcut_down;
  bool host_echo = false;
  std::shared_ptr<HookIdChannel> ids;
  std::vector<CM> pending;
  session::LoopSender<session::RemoteInputBatch> input;
  std::uint64_t stream = 0;
  // Runs with the hook state's mutex held, so it must not arm a hook or feed in an event: the
  // mutex is not recursive.
  std::function<void()> repaint;
};

struct HookState {
  // Held for the whole handling of an event, so arming or disarming cannot replace the state
  // halfway through one.
  std::mutex mutex;
  std::optional<ArmedHook> armed;
  bool poisoned = false;  // an exception left the handling of an event half done
};

HookState& hook_state() {
  static HookState state;
  return state;
}

// Relaxed order is enough: the counters are plain tallies and no other data is published through
// them.
void bump(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
std::uint64_t read(const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); }

// One batch of every pending event: full keeps them pending, closed drops them.
void offer_pending(ArmedHook& a) {
  if (a.pending.empty()) return;
  auto sent = a.input.try_send(session::RemoteInputBatch{std::exchange(a.pending, {}), a.stream});
  if (sent) return;
  if (sent.error().reason == core::SendFailure::Full) {
    // The refused batch comes back inside the error, so its events keep their order and go out
    // ahead of those added later.
    a.pending = std::move(sent.error().item.events);
    bump(keyhook_counters().queue_full);
  }
}

// Lets go of every key the host holds for this state, then offers what is pending.
void release_pressed(ArmedHook& a) {
  for (const auto& [scan, extended] : a.pressed) {
    // The key-up goes behind older pending events, so a key-down still waiting is sent before its
    // release.
    a.pending.push_back(CM{CM::KeyUp{0, scan, extended}});
    bump(keyhook_counters().sent);
  }
  a.pressed.clear();
  offer_pending(a);
}

// Keeps the eight flags current. The generic codes 0x11, 0x12 and 0x10 share the left-hand flag,
// while 0xA3 going down sets m[1] and leaves m[0] alone. Other keys change nothing.
void track_modifier(ModifierFlags& m, std::uint32_t vk, bool down) {
  int index = -1;
  switch (vk) {
    case 0x11:
    case 0xA2: index = 0; break;
    case 0xA3: index = 1; break;
    case 0x12:
    case 0xA4: index = 2; break;
    case 0xA5: index = 3; break;
    case 0x10:
    case 0xA0: index = 4; break;
    case 0xA1: index = 5; break;
    case 0x5B: index = 6; break;
    case 0x5C: index = 7; break;
    default: return;
  }
  m[static_cast<std::size_t>(index)] = down;
}

// The modifiers must match exactly, with either side counting. A shortcut with only ctrl set
// matches while m[1] is on, but not once a Shift flag is on as well.
bool shortcut_matches(const HookHotkey& h, const KeyEvent& e, const ModifierFlags& m) {
  return h.virtual_key == e.virtual_key && h.ctrl == (m[0] || m[1]) && h.alt == (m[2] || m[3]) &&
         h.shift == (m[4] || m[5]) && h.win == (m[6] || m[7]);
}

// The scan code and extended flag the host gets; a zero scan code cannot be forwarded.
std::pair<std::uint16_t, bool> forwarded_scan(const KeyEvent& e) {
  switch (e.virtual_key) {
    case 0x03: return {0x46, true};
    case 0x13: return {platform::kPauseScan, false};
    case 0x90: return {0x45, false};
    default: break;
  }
  // Only the low byte is a scan code, and higher bits are dropped: 0x21D becomes 0x1D. A zero low
  // byte falls through to the key table.
  if (const std::uint16_t low = e.scan & 0xFF; low != 0) return {low, e.extended};
  // The key table stands for MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_EX).
  const platform::KeyRow* row = e.virtual_key <= 0xFF ? platform::key_by_virtual_key(static_cast<std::uint8_t>(e.virtual_key)) : nullptr;
  if (!row || row->scan > 0xFF) return {0, false};
  return {row->scan, row->e0};
}

// Decides one event; the caller holds the state's mutex. The order of the steps matters: injected
// input leaves before it can touch the modifier flags, the flags are updated before shortcuts are
// compared, and shortcut keys leave before anything reaches pressed or pending.
HookVerdict handle_armed(ArmedHook& a, const KeyEvent& e) {
  auto& c = keyhook_counters();
  bump(e.up ? c.ups : c.downs);
  // 4. Injected input.
  const bool marked = e.injected && a.test_marker && *a.test_marker == e.extra;
  if (e.injected && !marked) {
    // Without host_echo, events with the program's own tag are treated like other programs' input
    // and pass.
    if (e.extra == kProgramInputTag && a.host_echo) {
      bump(c.host_echo);
      return HookVerdict::Swallow;
    }
    bump(c.injected_passed);
    return HookVerdict::Pass;
  }
  // 5. Modifiers.
  track_modifier(a.modifiers, e.virtual_key, !e.up);
  // 6. Shortcuts; a held one fires once.
  if (!e.up) {
    // Checked before the table, so a repeat stays local even if the modifiers have changed since
    // the first key-down.
    if (a.shortcut_down.contains(e.virtual_key)) {
      bump(c.swallowed);
      return HookVerdict::Swallow;
    }
    for (const auto& h : a.table) {
      if (!shortcut_matches(h, e, a.modifiers)) continue;
      a.shortcut_down.insert(e.virtual_key);
      bump(c.local);
      if (a.ids) a.ids->send(h.id);
      if (a.repaint) a.repaint();
      return HookVerdict::Swallow;
    }
  }
  // 7. The key-up of a shortcut.
  if (e.up && a.shortcut_down.erase(e.virtual_key) > 0) {
    bump(c.swallowed);
    return HookVerdict::Swallow;
  }
  // 8. AltGr's fake left Ctrl.
  if ((e.scan & 0x200) != 0 && (e.virtual_key == 0x11 || e.virtual_key == 0xA2)) {
    // Only forwarding is suppressed here; the modifier flag was already updated above.
    bump(c.swallowed);
    return HookVerdict::Swallow;
  }
  // 9. What the host gets.
  const auto [scan, extended] = forwarded_scan(e);
  if (scan == 0) {
    if (e.injected) bump(c.injected_passed);
    return HookVerdict::Pass;
  }
  // 10. Pressed keys; a repeat is not sent again.
  if (e.up) {
    // The key-up is forwarded even when pressed lacks the key, which happens for a key already
    // held down at arming.
    a.pressed.erase({scan, extended});
    a.pending.push_back(CM{CM::KeyUp{0, scan, extended}});
  } else {
    if (!a.pressed.insert({scan, extended}).second) {
      bump(c.swallowed);
      return HookVerdict::Swallow;
    }
    a.pending.push_back(CM{CM::KeyDown{0, scan, extended}});
  }
  // 11. Offer everything pending.
  bump(c.sent);
  offer_pending(a);
  return HookVerdict::Swallow;
}

// The armings and reinstalls counters are left out on purpose of this list, so they run on across
// streams while the rest start again at each arming.
void zero_armed_counters() {
  auto& c = keyhook_counters();
  for (auto* counter : {&c.downs, &c.ups, &c.injected_passed, &c.host_echo, &c.sent, &c.local, &c.swallowed,
                        &c.queue_full, &c.bypass, &c.calls, &c.not_armed, &c.pumps})
    counter->store(0, std::memory_order_relaxed);
}

}  // namespace

KeyHookCounters& keyhook_counters() {
  static KeyHookCounters counters;
  return counters;
}

std::string keyhook_counters_json() {
  const auto& c = keyhook_counters();
  // The writer emits the fields in this order, so a new counter has to be placed alphabetically to
  // keep the keys ascending.
  const std::pair<const char*, const std::atomic<std::uint64_t>*> fields[] = {
      {"armings", &c.armings},     {"bypass", &c.bypass},       {"calls", &c.calls},
      {"downs", &c.downs},         {"host_echo", &c.host_echo}, {"injected_passed", &c.injected_passed},
      {"local", &c.local},         {"not_armed", &c.not_armed}, {"pumps", &c.pumps},
      {"queue_full", &c.queue_full}, {"reinstalls", &c.reinstalls}, {"sent", &c.sent},
      {"swallowed", &c.swallowed}, {"ups", &c.ups}};
  core::JsonWriter w;
  w.begin_object();
  for (const auto& [name, counter] : fields) w.key(name).integer(read(*counter));
  w.end_object();
  return w.take();
}

void HookIdChannel::send(std::uint8_t id) {
  std::lock_guard lock(mutex_);
  ids_.push_back(id);
}

std::vector<std::uint8_t> HookIdChannel::take_all() {
  std::lock_guard lock(mutex_);
  // Swapping in an empty vector under the lock hands each id out once, in the order sent.
  return std::exchange(ids_, {});
}

bool keyhook_test_mode(const std::optional<std::string>& value) { return value == std::optional<std::string>("1"); }

HookVerdict keyhook_proc(int code, const KeyEvent* event) {
  auto& c = keyhook_counters();
  bump(c.calls);
  if (code != kHookAction || event == nullptr) return HookVerdict::Pass;
  HookState& state = hook_state();
  std::lock_guard lock(state.mutex);
  if (state.poisoned || !state.armed) {
    // Also counts events that arrive after a disarm but before the thread has handled the Remove
    // message.
    bump(c.not_armed);
    return HookVerdict::Pass;
  }
  try {
    return handle_armed(*state.armed, *event);
  } catch (const std::exception&) {
    // The state may be inconsistent now, for instance a key in pressed with no pending key-down.
    // Nothing clears this flag, so later events pass for the rest of the process, even after a new
    // arming.
    state.poisoned = true;
    return HookVerdict::Pass;
  }
}

// --- The hook thread --------------------------------------------------------------------------------

struct KeyHook::Impl {
  KeyHookOptions options;
  std::shared_ptr<KeySource> source;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<KeyhookMessage> messages;
  std::thread thread;

  void post(KeyhookMessage m) {
    {
      std::lock_guard lock(mutex);
      messages.push_back(m);
    }
    wake.notify_one();
  }
  std::vector<KeyhookMessage> take() {
    std::lock_guard lock(mutex);
    std::vector<KeyhookMessage> out(messages.begin(), messages.end());
    messages.clear();
    return out;
  }
};

namespace {

bool install_source(KeySource& source, bool again) {
  auto r = source.install();
  if (!r) {
    core::log::warn(again ? texts::kHookNotReinstalled : texts::kHookNotInstalled, {{"err", r.error()}});
    return false;
  }
  core::log::info(again ? texts::kHookReinstalled : texts::kHookInstalled, {{"handle", "x11-grab"}});
  return true;
}

// The body of the hook thread, and the one place that installs, removes or dispatches the source.
// The local installed flag makes a repeated Install or Remove harmless, and a failed install
// leaves it false so that a later message can try again.
void keyhook_thread(KeyHook::Impl& impl) {
  KeySource& source = *impl.source;
  bool installed = false;
  auto next_pump = std::chrono::steady_clock::now() + kHeartbeat;
  const auto proc = [](const KeyEvent& e) { return keyhook_proc(kHookAction, &e); };
  for (;;) {
    for (KeyhookMessage m : impl.take()) {
      switch (m) {
        case KeyhookMessage::Install:
          if (!installed) installed = install_source(source, false);
          break;
        case KeyhookMessage::Remove:
          if (installed) source.remove();
          installed = false;
          break;
        case KeyhookMessage::Reinstall:
          if (installed) {
            source.remove();
            core::log::info(texts::kHookRemovedForReinstall, {{"handle", "x11-grab"}, {"removed", true}});
          }
          installed = install_source(source, true);
          break;
        case KeyhookMessage::Quit:
          if (installed) source.remove();
          return;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_pump) {
      bump(keyhook_counters().pumps);
      next_pump += kHeartbeat;
      // After a stall the missed beats are skipped. With a beat due at 1000 ms and now at 4500 ms,
      // one pump is counted, 2000 is already past, and the next beat is set to 5500.
      if (next_pump <= now) next_pump = now + kHeartbeat;
    }
    const auto until_pump = std::chrono::duration_cast<core::Duration>(next_pump - now);
    // This is the loop's only wait, so it runs even while the source is not installed. The shorter
    // limit wins, which keeps the heartbeat on time.
    source.dispatch(std::min<core::Duration>(kHookWaitSlice, until_pump), proc);
  }
}

}  // namespace

KeyHook::KeyHook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), ids_(std::make_shared<HookIdChannel>()) {
  bypass_window_start_ = impl_->options.clock->now();
}

void KeyHook::post(KeyhookMessage message) { impl_->post(message); }

// Disarming first lets go of the host's held keys and queues Remove ahead of Quit. The join must
// finish before impl_ is destroyed, because the thread works through a raw pointer to it.
KeyHook::~KeyHook() {
  arm(std::nullopt);
  post(KeyhookMessage::Quit);
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::unique_ptr<KeyHook> start_keyhook(std::unique_ptr<KeySource> source, KeyHookOptions options) {
  if (!source) return nullptr;
  auto impl = std::make_unique<KeyHook::Impl>();
  impl->options = std::move(options);
  if (!impl->options.clock) impl->options.clock = &core::system_clock();
  impl->source = std::move(source);
  std::promise<void> ready;
  auto signal = ready.get_future();
  try {
    // The raw pointer stays valid when impl is moved into the KeyHook below, since only the owner
    // changes and not the heap object.
    impl->thread = std::thread([raw = impl.get(), ready = std::move(ready)]() mutable {
      core::set_current_thread_name("keyhook");
      ready.set_value();
      try {
        keyhook_thread(*raw);
      } catch (const std::exception&) {
        // The join discards what ended the thread.
      }
    });
  } catch (const std::system_error& e) {
    core::log::warn(texts::kHookThreadFailed, {{"err", e.what()}});
    return nullptr;
  }
  signal.wait();
  // The constructor is private and open to this friend function, which is why std::make_unique
  // cannot be used.
  return std::unique_ptr<KeyHook>(new KeyHook(std::move(impl)));
}

// Called from the owner's side; armed_stream_ is this object's own record and has no lock, while
// the state shared with the thread is touched under its mutex.
void KeyHook::arm(std::optional<HookArmRequest> request) {
  HookState& state = hook_state();
  auto& c = keyhook_counters();
  if (!request) {
    // Declared outside the locked block so that the old sender and callback are destroyed after
    // the mutex is released.
    std::optional<ArmedHook> dropped;
    {
      std::lock_guard lock(state.mutex);
      if (state.armed && armed_stream_) {
        release_pressed(*state.armed);
        dropped = std::exchange(state.armed, std::nullopt);
      } else if (state.armed) {
        // This object has armed nothing, so the state belongs to another KeyHook; it is left in
        // place and just gets its pending events offered.
        offer_pending(*state.armed);
      }
    }
    if (!armed_stream_) return;
    const auto stream = *std::exchange(armed_stream_, std::nullopt);
    post(KeyhookMessage::Remove);
    core::log::info(texts::kHookDisarmed,
                    {{"stream", stream},
                     {"downs", read(c.downs)},
                     {"ups", read(c.ups)},
                     {"injected_passed", read(c.injected_passed)},
                     {"host_echo", read(c.host_echo)},
                     {"sent", read(c.sent)},
                     {"local", read(c.local)},
                     {"swallowed", read(c.swallowed)},
                     {"queue_full", read(c.queue_full)},
                     {"bypass", read(c.bypass)},
                     {"reinstalls", read(c.reinstalls)},
                     {"calls", read(c.calls)},
                     {"not_armed", read(c.not_armed)},
                     {"pumps", read(c.pumps)}});
    return;
  }
  // For the stream already armed, the new request's shortcuts, sender, repaint and host_echo are
  // ignored.
  if (armed_stream_ && *armed_stream_ == request->stream) {
    std::lock_guard lock(state.mutex);
    if (state.armed) offer_pending(*state.armed);
    return;
  }
  ArmedHook fresh;
  if (keyhook_test_mode(impl_->options.test_marker_env ? impl_->options.test_marker_env()
                                                       : core::env_value("TAVIMO_TEST_KEYHOOK_INJECTED")))
    fresh.test_marker = kKeyhookTestMarker;
  // A modifier held since before arming sends no new key-down, so its flag has to be read from the
  // source or shortcuts using it would not match.
  fresh.modifiers = impl_->source->modifiers();
  fresh.table = std::move(request->shortcuts);
  fresh.host_echo = request->host_echo;
  fresh.ids = ids_;
  fresh.input = std::move(request->input);
  fresh.stream = request->stream;
  fresh.repaint = std::move(request->repaint);
  bump(c.armings);
  zero_armed_counters();
  // Must go back to zero together with downs and ups, which the watchdog compares it with.
  last_seen_ = 0;
  bypass_run_ = 0;
  bypass_window_start_ = impl_->options.clock->now();
  bypass_window_count_ = 0;
  raw_keyboard_released_ = true;  // X11 has no raw keyboard registration to give back
  std::optional<ArmedHook> previous;
  {
    std::lock_guard lock(state.mutex);
    if (state.poisoned) {
      // The new state is dropped; the hook stays as not armed.
    } else {
      // The keys the previous stream's host holds are let go first.
      if (state.armed) release_pressed(*state.armed);
      previous = std::exchange(state.armed, std::move(fresh));
    }
  }
  armed_stream_ = request->stream;
  // Posted after the state is in place, so the first events of a fresh install find it armed. When
  // switching streams the source is already installed and this does nothing.
  post(KeyhookMessage::Install);
  core::log::info(texts::kHookArmed, {{"stream", request->stream}, {"raw_keyboard_released", raw_keyboard_released_}});
}

bool keyhook_watchdog(KeyHook& hook, std::uint64_t n) {
  if (n == 0 || !hook.armed()) return false;
  auto& c = keyhook_counters();
  const core::Instant now = hook.impl_->options.clock->now();
  bump(c.bypass, n);
  const std::uint64_t seen = read(c.downs) + read(c.ups);
  // No hook event since the last call means these n keys bypassed the hook. One key in each of two
  // such calls, or two in one call, brings the run to 2; any hook event in between resets it.
  if (seen == hook.last_seen_) {
    hook.bypass_run_ += n;
  } else {
    hook.bypass_run_ = 0;
    hook.last_seen_ = seen;
  }
  // When the last reinstall is too recent the run is kept, so a later call can still trigger one.
  if (hook.bypass_run_ >= 2 && (!hook.last_reinstall_ || now - *hook.last_reinstall_ >= kBypassWindow)) {
    hook.bypass_run_ = 0;
    hook.last_reinstall_ = now;
    hook.raw_keyboard_released_ = true;
    bump(c.reinstalls);
    hook.post(KeyhookMessage::Reinstall);
    core::log::warn(texts::kHookBypassed, {{"bypass", read(c.bypass)},
                                          {"seen", seen},
                                          {"calls", read(c.calls)},
                                          {"not_armed", read(c.not_armed)},
                                          {"pumps", read(c.pumps)}});
  }
  // The span is fixed, not sliding: it restarts at the first call with keys at least one second
  // after its start. Within one span, 150 and then 60 keys make 210 and return true, while exactly
  // 200 returns false.
  if (now - hook.bypass_window_start_ >= kBypassWindow) {
    hook.bypass_window_start_ = now;
    hook.bypass_window_count_ = n;
  } else {
    hook.bypass_window_count_ += n;
  }
  return hook.bypass_window_count_ > kBypassLimit;
}

}  // namespace tavimo::input

namespace tavimo::input {
namespace {

class X11KeySource final : public KeySource {
public:
  explicit X11KeySource(std::unique_ptr<platform::X11KeyGrab> grab) : grab_(std::move(grab)) {}
  std::expected<void, std::string> install() override { return grab_->install(); }
  void remove() override { grab_->remove(); }
  void dispatch(core::Duration timeout, const std::function<HookVerdict(const KeyEvent&)>& proc) override {
    grab_->dispatch(timeout, [&](const platform::GrabbedKey& key) {
      KeyEvent e;
      e.virtual_key = key.virtual_key;
      e.scan = key.scan;
      e.extended = key.extended;
      e.up = key.up;
      e.injected = key.from_xtest;
      // X11 events carry no extra information: our own carry the tag, other XTest input the test marker
      // (which counts only in test mode).
      if (key.from_xtest) e.extra = key.tagged ? kProgramInputTag : kKeyhookTestMarker;
      // Under the grab a passed event reaches no other window: it is counted by the hook and dropped.
      (void)proc(e);
    });
  }
  ModifierFlags modifiers() override { return grab_->modifiers(); }

private:
  std::unique_ptr<platform::X11KeyGrab> grab_;
};

}  // namespace

std::unique_ptr<KeySource> program_key_source() {
  auto grab = platform::make_x11_key_grab();
  // A null source is passed on as it is; start_keyhook answers it with a null hook.
  if (!grab) return nullptr;
  return std::make_unique<X11KeySource>(std::move(grab));
}

std::unique_ptr<KeySource> x11_key_source(const std::string& display_name) {
  auto grab = platform::make_x11_key_grab(display_name);
  if (!grab) return nullptr;
  return std::make_unique<X11KeySource>(std::move(grab));
}

}  // namespace tavimo::input
