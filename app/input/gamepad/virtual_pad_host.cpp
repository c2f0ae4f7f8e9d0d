/*
 * Passes controller reports through a queue to one worker thread that plugs in virtual pads and
 * feeds them. start_virtual_pads() opens the bus, starts the worker and returns a QueuedPadSet,
 * which shares just the queue and the plugged count with it. The worker takes the whole backlog at
 * once, reduces it to the newest report per viewer and pad, creates missing pads and submits.
 * Rumble goes the other way: a detached thread per pad reads notifications and sends motor changes
 * to the viewer. Closing the queue lets the worker finish the backlog, unplug its pads and end.
 */
#include "app/input/gamepad/virtual_pad_host.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "app/input/gamepad/bus/pad_bus.hpp"
#include "app/input/texts.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/worker.hpp"

namespace tavimo::input {
namespace {

using namespace std::chrono_literals;
using CM = protocol::ControlMessage;
using PadKey = std::pair<std::uint64_t, std::uint8_t>;

// 200 rounds with 5 ms between them give a new pad about one second to show up in a slot.
constexpr int kSlotSearchRounds = 200;
constexpr auto kSlotSearchStep = 5ms;
constexpr auto kReportRetry = 2ms;

struct PadReportCommand {
  protocol::GamepadReport report;
  std::uint64_t viewer = 0;
  std::uint8_t pad = 0;
};
struct PadReleaseCommand {
  std::uint64_t viewer = 0;
};
using PadCommand = std::variant<PadReportCommand, PadReleaseCommand>;

// The command queue: unbounded, closed when the last set goes.
struct PadQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<PadCommand> items;
  bool closed = false;

  void push(PadCommand c) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      items.push_back(std::move(c));
    }
    ready.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_one();
  }
  // Waits for one command, then takes the whole backlog; empty once closed and drained.
  std::vector<PadCommand> take_batch() {
    std::unique_lock lock(mutex);
    // Testing closed together with the backlog means a batch can be empty only after close() with
    // nothing left, which is the sign run() ends on.
    ready.wait(lock, [&] { return closed || !items.empty(); });
    std::vector<PadCommand> out(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    items.clear();
    return out;
  }
};

class QueuedPadSet final : public VirtualPadSet {
public:
  QueuedPadSet(std::shared_ptr<PadQueue> queue, std::shared_ptr<std::atomic<std::uint8_t>> plugged)
      : queue_(std::move(queue)), plugged_(std::move(plugged)) {}
  // Does not wait for the worker: commands already queued are still handled, and the pads are
  // unplugged on the worker's thread afterwards.
  ~QueuedPadSet() override { queue_->close(); }
  void submit(protocol::SessionId viewer, std::uint8_t pad, const protocol::GamepadReport& report) override {
    queue_->push(PadReportCommand{report, viewer.value, pad});
  }
  void release_viewer(protocol::SessionId viewer) override { queue_->push(PadReleaseCommand{viewer.value}); }
  // Relaxed order is enough because the count stands alone and no other data is published through
  // it.
  std::uint8_t plugged_count() const override { return plugged_->load(std::memory_order_relaxed); }

private:
  std::shared_ptr<PadQueue> queue_;
  std::shared_ptr<std::atomic<std::uint8_t>> plugged_;
};

void offer(ControllerSender& sender, std::uint64_t viewer, CM message) {
  (void)sender.try_send(session::ControllerMessage{protocol::SessionId{viewer}, std::move(message)});
}

// The host's XInput view: the bus's four user slots (physical pads of a Linux host do not take them).
std::array<bool, bus::kUserSlots> xinput_slots(const bus::VigemBus& b) {
  // If the layer is not a PadBus, the array below stays false throughout, which create() reads as
  // no slot in use.
  if (auto* pad_bus = dynamic_cast<bus::PadBus*>(&b.layer())) return pad_bus->xinput_slots();
  return {};
}

void rumble_loop(bus::XusbNotification notification, ControllerSender sender, std::uint64_t viewer,
                 std::uint8_t pad) {
  std::pair<std::uint8_t, std::uint8_t> last{0, 0};
  for (;;) {
    notification.request();
    auto r = notification.result(true);
    // An error is the loop's only way out; a result without a value just leads to the next
    // request.
    if (!r) break;
    if (!*r) continue;
    const std::pair pair{(*r)->large_motor, (*r)->small_motor};
    // last starts at zero for both motors, so a first notification with the motors off sends
    // nothing, and neither does one that leaves both strengths as they were.
    if (pair == last) continue;
    last = pair;
    offer(sender, viewer, CM{CM::Rumble{pad, pair.first, pair.second}});
  }
}

// One thread runs this and alone touches plugged_ and failed_, so they need no lock. A key is in
// at most one of them: create() is tried only for a key found in neither.
class PadWorker {
public:
  PadWorker(bus::VigemBus b, std::shared_ptr<PadQueue> queue, ControllerSender sender,
            std::shared_ptr<std::atomic<std::uint8_t>> plugged, std::function<void(core::Duration)> sleep)
      : bus_(std::move(b)), queue_(std::move(queue)), sender_(std::move(sender)), plugged_count_(std::move(plugged)),
        sleep_(std::move(sleep)) {}

  void run() {
    for (;;) {
      auto batch = queue_->take_batch();
      if (batch.empty()) break;
      handle(std::move(batch));
    }
    shutdown();
  }

private:
  void handle(std::vector<PadCommand> batch) {
    std::vector<std::pair<PadKey, protocol::GamepadReport>> pending;
    for (auto& command : batch) {
      if (auto* r = std::get_if<PadReportCommand>(&command)) {
        if (r->pad > 3) continue;
        const PadKey key{r->viewer, r->pad};
        // A later report for the same key overwrites the earlier one in place, so a backlog of ten
        // reports for one pad costs one submit and the pads keep the order in which they first
        // appeared.
        auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& e) { return e.first == key; });
        if (it != pending.end())
          it->second = r->report;
        else
          pending.emplace_back(key, r->report);
        continue;
      }
      const std::uint64_t v = std::get<PadReleaseCommand>(command).viewer;
      // A release cancels what the viewer queued before it but not what follows. For r1, r2,
      // release, r3 on one pad, the old target is unplugged and r3 alone remains, plugging in a
      // fresh one. Clearing failed_ also gives the viewer a new try. The targets go before pending
      // is worked through, ahead of any new pad.
      std::erase_if(pending, [&](const auto& e) { return e.first.first == v; });
      std::erase_if(failed_, [&](const PadKey& k) { return k.first == v; });
      const std::size_t removed = std::erase_if(plugged_, [&](const auto& e) { return e.first.first == v; });
      if (removed > 0) core::log::info(texts::kPadsOfPlayerUnplugged, {{"player", v}, {"count", removed}});
    }
    for (const auto& [key, report] : pending) {
      if (auto it = plugged_.find(key); it != plugged_.end()) {
        submit(it->second, key, report);
        continue;
      }
      // A failed key is skipped until its viewer is released. Otherwise each further report would
      // repeat create(), with its slot search of up to a second, and send GamepadUnavailable
      // again.
      if (failed_.contains(key)) continue;
      auto created = create(key);
      if (!created) {
        failed_.insert(key);
        offer(sender_, key.first, CM{CM::GamepadUnavailable{created.error()}});
        continue;
      }
      auto& target = plugged_.emplace(key, std::move(*created)).first->second;
      submit(target, key, report);
    }
    plugged_count_->store(static_cast<std::uint8_t>(std::min<std::size_t>(plugged_.size(), 255)));
  }

  std::expected<bus::VigemTarget, protocol::GamepadUnavailableReason> create(const PadKey& key) {
    const auto [viewer, pad] = key;
    // This snapshot must be taken before the plug-in, since the new pad is recognised as a slot
    // that was free then and is taken now: {1,0,0,0} followed by {1,1,0,0} gives slot 1.
    const auto before = xinput_slots(bus_);
    if (std::all_of(before.begin(), before.end(), [](bool b) { return b; })) {
      core::log::warn(texts::kNoPadSlotAll, {{"player", viewer}, {"index", pad}, {"in_use", 4}});
      return std::unexpected(protocol::GamepadUnavailableReason::NoSlot);
    }
    auto fail = [&](const bus::VigemError& e) {
      core::log::warn(texts::kPadNotPlugged, {{"err", e.text()}, {"player", viewer}, {"index", pad}});
      return std::unexpected(protocol::GamepadUnavailableReason::Failed);
    };
    auto target = bus::VigemTarget::create(bus_);
    if (!target) return fail(target.error());
    if (auto r = bus::vigem_plugin(*target); !r) return fail(r.error());
    if (auto r = bus::vigem_wait_ready(*target); !r) return fail(r.error());
    std::optional<unsigned> slot;
    // The slot may appear some time after the target reports ready, so the view is read
    // repeatedly; the search stops at the first newly taken slot.
    for (int round = 0; round < kSlotSearchRounds && !slot; ++round) {
      const auto now = xinput_slots(bus_);
      for (unsigned i = 0; i < bus::kUserSlots && !slot; ++i)
        if (now[i] && !before[i]) slot = i;
      if (!slot) sleep_(kSlotSearchStep);
    }
    std::optional<std::uint32_t> user_index;
    // The user index serves the log lines alone; if it cannot be read, "None" is logged and the
    // pad is still used.
    if (auto u = bus::vigem_user_index(*target)) user_index = *u;
    const std::string user_text = user_index ? std::to_string(*user_index) : std::string("None");
    if (!slot) {
      core::log::warn(texts::kPadWithoutSlot, {{"player", viewer}, {"index", pad}, {"user_index", user_text}});
      return std::unexpected(protocol::GamepadUnavailableReason::NoSlot);
    }
    if (auto notification = bus::XusbNotification::create(*target); !notification) {
      core::log::warn(texts::kPadRumbleUnavailable,
                      {{"err", notification.error().text()}, {"player", viewer}, {"index", pad}});
    } else {
      try {
        // The thread owns its notification and its own copy of the sender, so it needs nothing
        // from the worker after the start. If it cannot be started, the pad works without rumble.
        std::thread(rumble_loop, std::move(*notification), sender_, viewer, pad).detach();
      } catch (const std::system_error& e) {
        core::log::warn(texts::kPadRumbleUnavailable, {{"err", e.what()}, {"player", viewer}, {"index", pad}});
      }
    }
    core::log::info(texts::kPadPlugged, {{"player", viewer}, {"index", pad}, {"slot", *slot}, {"user_index", user_text}});
    return std::move(*target);
  }

  void submit(bus::VigemTarget& target, const PadKey& key, const protocol::GamepadReport& r) {
    // Filled by position, so the order must match XusbReport's fields; two swapped thumb values
    // would still compile.
    const bus::XusbReport x{r.buttons, r.left_trigger, r.right_trigger, r.thumb_lx, r.thumb_ly, r.thumb_rx, r.thumb_ry};
    auto sent = bus::vigem_submit_report(target, x);
    // Only a target that is not ready gets a second try, and just one; any other error, or a
    // second failure, is logged at debug level and the pad stays plugged in.
    if (!sent && sent.error().kind == bus::VigemError::TargetNotReady) {
      sleep_(kReportRetry);
      sent = bus::vigem_submit_report(target, x);
    }
    if (!sent)
      core::log::debug(texts::kPadReportNotApplied,
                       {{"err", sent.error().text()}, {"player", key.first}, {"index", key.second}});
  }

  void shutdown() {
    const std::size_t count = plugged_.size();
    plugged_.clear();  // each target unplugs and closes as it goes
    plugged_count_->store(0);
    if (count > 0) core::log::info(texts::kPadsUnplugged, {{"count", count}});
  }

  bus::VigemBus bus_;
  std::shared_ptr<PadQueue> queue_;
  ControllerSender sender_;
  std::shared_ptr<std::atomic<std::uint8_t>> plugged_count_;
  std::function<void(core::Duration)> sleep_;
  std::map<PadKey, bus::VigemTarget> plugged_;
  std::set<PadKey> failed_;
};

}  // namespace

std::string VirtualPadError::display() const {
  if (kind == Kind::NoDriver) return texts::kVirtualPadNoDriver;
  return std::string(texts::kVirtualPadFailed) + text;
}

capture::PadError to_pad_error(const VirtualPadError& error) {
  if (error.kind == VirtualPadError::Kind::NoDriver) return {capture::PadError::Kind::DriverMissing, {}};
  return {capture::PadError::Kind::Failed, error.text};
}

bool gamepad_no_driver_switch(const std::optional<std::string>& value) {
  return value == std::optional<std::string>("1");
}

std::expected<std::shared_ptr<VirtualPadSet>, VirtualPadError> start_virtual_pads(ControllerSender sender,
                                                                                 VirtualPadOptions options) {
  // The bus is opened on the caller's thread so that a missing driver comes back as NoDriver at
  // once, before any worker exists.
  auto opened = options.open_bus ? options.open_bus() : bus::VigemBus::open();
  if (!opened) {
    if (opened.error().kind == bus::VigemError::BusNotFound) return std::unexpected(VirtualPadError{VirtualPadError::Kind::NoDriver, {}});
    return std::unexpected(VirtualPadError{VirtualPadError::Kind::Failed, opened.error().text()});
  }
  auto queue = std::make_shared<PadQueue>();
  auto plugged = std::make_shared<std::atomic<std::uint8_t>>(0);
  auto sleep = options.sleep ? options.sleep : [](core::Duration d) { std::this_thread::sleep_for(d); };
  try {
    // The detached thread holds the sole reference to the worker, and with it the bus, so both
    // live until run() returns. If the thread cannot start, they are freed here and the caller
    // gets Failed.
    std::thread([worker = std::make_shared<PadWorker>(std::move(*opened), queue, std::move(sender), plugged,
                                                      std::move(sleep))] {
      core::set_current_thread_name("gamepad-host");
      worker->run();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(VirtualPadError{VirtualPadError::Kind::Failed, e.what()});
  }
  return std::make_shared<QueuedPadSet>(std::move(queue), std::move(plugged));
}

PadProvider virtual_pads_allowed(ControllerSender sender, VirtualPadOptions options) {
  // The provider can be called repeatedly: each call reads the switch again and passes copies of
  // the sender and options to a new bus and worker.
  return [sender = std::move(sender),
          options = std::move(options)]() -> std::expected<std::shared_ptr<VirtualPadSet>, capture::PadError> {
    const auto env = options.no_driver_env ? options.no_driver_env()
                                           : core::env_value("TAVIMO_TEST_GAMEPAD_NO_DRIVER");
    if (gamepad_no_driver_switch(env)) return std::unexpected(capture::PadError{capture::PadError::Kind::DriverMissing, {}});
    auto set = start_virtual_pads(sender, options);
    if (!set) return std::unexpected(to_pad_error(set.error()));
    return *set;
  };
}

}  // namespace tavimo::input
