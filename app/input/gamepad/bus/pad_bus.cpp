/*
 * An in-memory controller bus that answers the device calls by itself. Each control request gets
 * an entry in a pending table and is normally completed on the spot; a notification may stay open
 * until motors are set, its target is unplugged, it is cancelled or its handle is closed. Reading
 * the result removes the entry. Plugged targets belong to an open device and go away with its last
 * handle. One mutex guards all state and is held during the sink's plugged, report and unplugged
 * calls, so a sink must not call back into the bus from them.
 */
#include "app/input/gamepad/bus/pad_bus.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace tavimo::input::bus {
namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::string_view kPadBusPathPrefix = "padbus:";

// An event has device false and file 0; files are numbered from 1, so 0 never means an open
// device.
struct BusHandle {
  bool device = false;
  std::uint64_t file = 0;  // the open device a handle and its copies share
};

struct BusTarget {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::uint64_t file = 0;
  // Chosen once at plug-in and empty if no slot was free; the target is plugged either way.
  std::optional<unsigned> slot;
  std::uint8_t large = 0;
  std::uint8_t small = 0;
  bool unreported = false;  // motors set while no notification was pending
  std::optional<XusbReport> report;
};

// Stays in the table after completion until its result is read. The serial is filled in only for a
// notification whose target was found, which is what unplugging and motor changes match on.
struct BusRequest {
  Handle handle = 0;
  std::uint32_t code = 0;
  std::uint32_t serial = 0;
  std::span<std::uint8_t> output;
  bool done = false;
  std::uint32_t error = 0;
  std::size_t bytes = 0;
};

}  // namespace

struct PadBus::Impl {
  mutable std::mutex mutex;
  std::condition_variable completed;
  std::vector<PadBusInterface> interfaces;
  std::unique_ptr<TargetSink> sink;
  PadBusSwitches switches;
  std::map<Handle, BusHandle> handles;
  // Counts the open handles of each device; its targets are unplugged when the count reaches 0.
  std::map<std::uint64_t, std::size_t> file_refs;
  std::map<std::uint32_t, BusTarget> targets;
  // Holds completed requests too, until they are read. Map entries keep their place while others
  // come and go, which lets a waiter hold on to its iterator with the lock released.
  std::map<std::uint64_t, BusRequest> pending;
  std::map<std::uint32_t, std::size_t> counts;
  std::map<std::uint32_t, std::vector<std::uint8_t>> inputs;
  std::array<bool, kUserSlots> physical{};
  Handle next_handle = 0x100;
  std::uint64_t next_file = 1;
  std::uint64_t next_request = 1;

  // Needs the lock held. Dropping the output span ensures that a finished request no longer refers
  // to the caller's buffer. All waiters are woken because they share one condition variable and
  // each checks its own request.
  void finish(BusRequest& request, std::uint32_t error, std::size_t bytes = 0) {
    request.done = true;
    request.error = error;
    request.bytes = bytes;
    request.output = {};
    completed.notify_all();
  }

  // A reply written into the caller's buffer, spoilt as the switch asks.
  void reply(BusRequest& request, std::array<std::uint8_t, 12> bytes) {
    // The output must have room for 12 bytes, which the callers check before a request gets here.
    // ShortByOne writes and reports 11 bytes; SizeOffByOne keeps the length but raises the first
    // byte by one. The copy has to come before finish, which clears the output.
    std::size_t length = bytes.size();
    if (switches.reply_fault == ReplyFault::ShortByOne) length -= 1;
    if (switches.reply_fault == ReplyFault::SizeOffByOne) bytes[0] = static_cast<std::uint8_t>(bytes[0] + 1);
    std::copy_n(bytes.begin(), length, request.output.begin());
    finish(request, 0, length);
  }

  // A target without a slot is reported with slot 0.
  void complete_notification(BusRequest& request, const BusTarget& target) {
    reply(request, notification_block({request.serial, target.large, target.small,
                                       static_cast<std::uint8_t>(target.slot.value_or(0))}));
  }

  // Finished requests are skipped so that an outcome nobody has read yet isn't overwritten.
  // Nothing is erased here; the aborted entries wait for result.
  void abort_where(auto&& match) {
    for (auto& [id, request] : pending)
      if (!request.done && match(request)) finish(request, kErrorOperationAborted);
  }

  // Picks the lowest slot held by neither a physical pad nor a target: with a pad in 0 and a
  // target in 1, the answer is 2.
  std::optional<unsigned> free_slot() const {
    for (unsigned slot = 0; slot < kUserSlots; ++slot) {
      if (physical[slot]) continue;
      const bool taken = std::any_of(targets.begin(), targets.end(),
                                     [&](const auto& entry) { return entry.second.slot == slot; });
      if (!taken) return slot;
    }
    return std::nullopt;
  }

  // The serial is copied first since erasing the entry ends the life of its key. Waiting
  // notifications are aborted whichever handle started them; otherwise they could wait for motors
  // that never come.
  void unplug(std::map<std::uint32_t, BusTarget>::iterator it) {
    const std::uint32_t serial = it->first;
    abort_where([&](const BusRequest& r) { return r.code == kIoctlNotification && r.serial == serial; });
    if (sink) sink->unplugged(serial);
    targets.erase(it);
  }

  // Handles one request; leaves it pending only for a notification waiting for motors.
  void handle(BusRequest& request, const BusHandle& file, std::span<const std::uint8_t> input) {
    switch (request.code) {
      case kIoctlCheckVersion: {
        const auto version = read_version_request(input);
        if (!version || *version != kBusVersion || switches.version_check_fails)
          return finish(request, kErrorInvalidParameter);
        return finish(request, 0);
      }
      case kIoctlPlugin: {
        const auto plug = read_plugin_request(input);
        if (!plug || plug->serial == 0 || plug->target_type != kTargetXbox360)
          return finish(request, kErrorInvalidParameter);
        if (switches.plugin_refusal != 0) return finish(request, switches.plugin_refusal);
        // Duplicates are refused before the sink is asked, so it never sees a second plug-in for a
        // live serial. If the sink refuses, its error is returned and no target is added.
        if (targets.contains(plug->serial)) return finish(request, kErrorAlreadyExists);
        if (sink) {
          if (const std::uint32_t error = sink->plugged(plug->serial, plug->vendor, plug->product); error != 0)
            return finish(request, error);
        }
        BusTarget target;
        target.vendor = plug->vendor;
        target.product = plug->product;
        target.file = file.file;
        target.slot = free_slot();
        targets.emplace(plug->serial, target);
        return finish(request, 0);
      }
      case kIoctlUnplug: {
        const auto serial = read_serial_request(input);
        if (!serial) return finish(request, kErrorInvalidParameter);
        auto it = targets.find(*serial);
        if (it == targets.end()) return finish(request, kErrorDevNotExist);
        unplug(it);
        return finish(request, 0);
      }
      case kIoctlWaitReady: {
        const auto serial = read_serial_request(input);
        if (!serial || switches.readiness_unsupported) return finish(request, kErrorInvalidParameter);
        // A target is ready as soon as it is plugged in, so this never waits.
        return finish(request, targets.contains(*serial) ? 0 : kErrorDevNotExist);
      }
      case kIoctlSubmitReport: {
        const auto submit = read_submit_request(input);
        if (!submit) return finish(request, kErrorInvalidParameter);
        auto it = targets.find(submit->serial);
        if (switches.submissions_gone || it == targets.end()) return finish(request, kErrorDevNotExist);
        it->second.report = submit->report;
        if (sink) sink->report(submit->serial, submit->report);
        return finish(request, 0);
      }
      case kIoctlUserIndex: {
        const auto block = read_user_index_block(input);
        // The size is checked here because reply copies without looking at it.
        if (!block || request.output.size() < 12) return finish(request, kErrorInvalidParameter);
        auto it = targets.find(block->serial);
        if (it == targets.end()) return finish(request, kErrorDevNotExist);
        if (!it->second.slot) return finish(request, kErrorInvalidDeviceObjectParameter);
        return reply(request, user_index_block({block->serial, *it->second.slot}));
      }
      case kIoctlNotification: {
        const auto block = read_notification_block(input);
        if (!block || request.output.size() < 12) return finish(request, kErrorInvalidParameter);
        auto it = targets.find(block->serial);
        if (it == targets.end()) return finish(request, kErrorDevNotExist);
        request.serial = block->serial;
        // Motor values set while nobody was listening are delivered at once, but only the latest:
        // after 10/20 and then 30/40, the next notification carries 30/40. Otherwise the request
        // is left unfinished for set_motors to complete.
        if (it->second.unreported) {
          it->second.unreported = false;
          complete_notification(request, it->second);
        }
        return;
      }
      default: return finish(request, kErrorInvalidParameter);
    }
  }
};

PadBus::PadBus(std::vector<PadBusInterface> interfaces, std::unique_ptr<TargetSink> sink)
    : impl_(std::make_unique<Impl>()) {
  impl_->interfaces = std::move(interfaces);
  impl_->sink = std::move(sink);
}

PadBus::~PadBus() {
  std::unique_ptr<TargetSink> sink;
  {
    // The lock keeps the sink's thread out of set_motors while the remaining targets are reported
    // as unplugged.
    std::lock_guard lock(impl_->mutex);
    sink = std::move(impl_->sink);
    if (sink)
      for (const auto& entry : impl_->targets) sink->unplugged(entry.first);
  }
  // Dropped outside the lock and while the bus is whole: the sink's thread may still call set_motors.
  sink.reset();
}

std::expected<std::vector<DeviceInterface>, std::uint32_t> PadBus::enumerate(const InterfaceClass& cls) {
  std::lock_guard lock(impl_->mutex);
  std::vector<DeviceInterface> out;
  // An unknown class yields an empty list, not an error.
  if (cls != kVigemInterfaceClass) return out;
  for (std::size_t i = 0; i < impl_->interfaces.size(); ++i)
    out.push_back({std::string(kPadBusPathPrefix) + std::to_string(i), impl_->interfaces[i].detail_error});
  return out;
}

std::expected<Handle, std::uint32_t> PadBus::open(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  for (std::size_t i = 0; i < impl_->interfaces.size(); ++i) {
    if (path != std::string(kPadBusPathPrefix) + std::to_string(i)) continue;
    if (impl_->interfaces[i].open_error != 0) return std::unexpected(impl_->interfaces[i].open_error);
    // Every open gets its own file number, even for the same path, so targets plugged through one
    // open don't depend on another.
    const std::uint64_t file = impl_->next_file++;
    impl_->file_refs[file] = 1;
    const Handle handle = impl_->next_handle++;
    impl_->handles[handle] = BusHandle{true, file};
    return handle;
  }
  return std::unexpected(kErrorFileNotFound);
}

std::expected<Handle, std::uint32_t> PadBus::duplicate(Handle handle) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->handles.find(handle);
  if (it == impl_->handles.end()) return std::unexpected(kErrorInvalidHandle);
  const BusHandle copy = it->second;
  // The copy keeps the device and its targets alive after the original is closed. Requests aren't
  // shared, though: each must be read or cancelled through the handle that started it.
  if (copy.device) ++impl_->file_refs[copy.file];
  const Handle out = impl_->next_handle++;
  impl_->handles[out] = copy;
  return out;
}

// Events exist only as handles to be checked and counted. None is ever signalled; waiting goes
// through result.
std::expected<Handle, std::uint32_t> PadBus::create_event() {
  std::lock_guard lock(impl_->mutex);
  const Handle out = impl_->next_handle++;
  impl_->handles[out] = BusHandle{false, 0};
  return out;
}

void PadBus::control(Handle device, std::uint32_t code, std::span<const std::uint8_t> input,
                     std::span<std::uint8_t> output, Overlapped& overlapped) {
  std::lock_guard lock(impl_->mutex);
  // Counting and recording come before the checks, so refused requests show up in the statistics
  // as well.
  ++impl_->counts[code];
  impl_->inputs[code].assign(input.begin(), input.end());
  // The input is taken now: it may share the caller's buffer with the output.
  const std::vector<std::uint8_t> copy(input.begin(), input.end());
  const std::uint64_t id = impl_->next_request++;
  overlapped.request = id;
  // The entry is made even for a bad handle, because control returns nothing and the error can
  // only be collected through result.
  BusRequest& request = impl_->pending[id];
  request.handle = device;
  request.code = code;
  request.output = output;
  auto it = impl_->handles.find(device);
  auto event = impl_->handles.find(overlapped.event);
  // The event may be 0, but any other value must name an open event and not a device.
  if (it == impl_->handles.end() || !it->second.device ||
      (overlapped.event != 0 && (event == impl_->handles.end() || event->second.device)))
    return impl_->finish(request, kErrorInvalidHandle);
  impl_->handle(request, it->second, copy);
}

std::expected<std::size_t, std::uint32_t> PadBus::result(Handle device, Overlapped& overlapped, bool wait) {
  std::unique_lock lock(impl_->mutex);
  auto it = impl_->pending.find(overlapped.request);
  if (it == impl_->pending.end() || it->second.handle != device) return std::unexpected(kErrorInvalidParameter);
  if (!it->second.done) {
    if (!wait) return std::unexpected(kErrorIoIncomplete);
    // Waiting releases the lock, so other calls can finish this request; only result erases
    // entries, so the iterator stays valid.
    impl_->completed.wait(lock, [&] { return it->second.done; });
  }
  // Copied out before the erase. An outcome can be read once, errors included; a second read gets
  // kErrorInvalidParameter. A poll that finds the request unfinished leaves it in place.
  const BusRequest done = it->second;
  impl_->pending.erase(it);
  if (done.error != 0) return std::unexpected(done.error);
  return done.bytes;
}

bool PadBus::cancel(Handle device, Overlapped& overlapped) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->pending.find(overlapped.request);
  if (it == impl_->pending.end() || it->second.handle != device || it->second.done) return false;
  // The entry remains, so the caller still has to read the aborted result to remove it.
  impl_->finish(it->second, kErrorOperationAborted);
  return true;
}

void PadBus::close(Handle handle) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->handles.find(handle);
  if (it == impl_->handles.end()) return;
  const BusHandle closed = it->second;
  impl_->handles.erase(it);
  if (!closed.device) return;
  // Nothing is written for a closed handle's requests any more.
  impl_->abort_where([&](const BusRequest& r) { return r.handle == handle; });
  // One open and one duplicate make 2: the first close leaves 1 and the targets stay, the second
  // reaches 0 and unplugs them.
  if (--impl_->file_refs[closed.file] != 0) return;
  impl_->file_refs.erase(closed.file);
  // The last handle of an open device takes its targets with it.
  for (auto target = impl_->targets.begin(); target != impl_->targets.end();) {
    // The successor is taken first because unplug erases the current entry.
    auto next = std::next(target);
    if (target->second.file == closed.file) impl_->unplug(target);
    target = next;
  }
}

void PadBus::set_switches(const PadBusSwitches& switches) {
  std::lock_guard lock(impl_->mutex);
  // Applies from the next completion on, so a notification that is already waiting gets the reply
  // fault in force when it completes.
  impl_->switches = switches;
}

bool PadBus::set_motors(std::uint32_t serial, std::uint8_t large, std::uint8_t small) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->targets.find(serial);
  if (it == impl_->targets.end()) return false;
  it->second.large = large;
  it->second.small = small;
  bool delivered = false;
  // Every waiting notification for the serial is completed, not just the first. If there was none,
  // the values are flagged for the next one to pick up.
  for (auto& [id, request] : impl_->pending) {
    if (request.done || request.code != kIoctlNotification || request.serial != serial) continue;
    impl_->complete_notification(request, it->second);
    delivered = true;
  }
  it->second.unreported = !delivered;
  return true;
}

void PadBus::set_physical_pad(unsigned slot, bool present) {
  std::lock_guard lock(impl_->mutex);
  // A slot out of range is ignored. Targets already plugged in keep their slots, even if a
  // physical pad now claims the same one.
  if (slot < kUserSlots) impl_->physical[slot] = present;
}

std::array<bool, kUserSlots> PadBus::xinput_slots() const {
  std::lock_guard lock(impl_->mutex);
  auto slots = impl_->physical;
  for (const auto& entry : impl_->targets)
    if (entry.second.slot) slots[*entry.second.slot] = true;
  return slots;
}

std::vector<std::uint32_t> PadBus::plugged_serials() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::uint32_t> out;
  // The map is ordered by serial, so the list is ascending whatever the plug-in order.
  for (const auto& entry : impl_->targets) out.push_back(entry.first);
  return out;
}

std::optional<XusbReport> PadBus::last_report(std::uint32_t serial) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->targets.find(serial);
  // Empty both for a serial that isn't plugged in and for a target that has had no report yet.
  return it == impl_->targets.end() ? std::nullopt : it->second.report;
}

std::size_t PadBus::open_handles() const {
  std::lock_guard lock(impl_->mutex);
  // Events count as well as devices, so the number returns to 0 only when both kinds have been
  // closed.
  return impl_->handles.size();
}

std::size_t PadBus::requests() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t total = 0;
  for (const auto& entry : impl_->counts) total += entry.second;
  return total;
}

std::size_t PadBus::requests(std::uint32_t code) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->counts.find(code);
  return it == impl_->counts.end() ? 0 : it->second;
}

std::vector<std::uint8_t> PadBus::last_input(std::uint32_t code) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->inputs.find(code);
  // An empty result can mean that the code was never requested or that its last input was empty;
  // the request count tells which.
  return it == impl_->inputs.end() ? std::vector<std::uint8_t>{} : it->second;
}

}  // namespace tavimo::input::bus
