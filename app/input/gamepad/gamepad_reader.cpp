/*
 * Polls up to four controllers and queues their states for the session, leaving out readings that
 * bring no change. start_gamepad_reader() fills the shared flags, then starts a thread that calls
 * pass() until stop is set and ends with finish(). A pass settles the forwarding switch first,
 * then retries owed neutral reports, then reads the slots and lets diff() choose what goes to
 * offer(). The queue may refuse a batch, so offer() resets the slot's flags to have the state sent
 * again later. The slots belong to the reader thread, while the atomics in GamepadReaderShared
 * link it to the GamepadReader object.
 */
#include "app/input/gamepad/gamepad_reader.hpp"

#include <charconv>
#include <mutex>
#include <system_error>

#include "app/input/texts.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/worker.hpp"
#include "platform/evdev_pads.hpp"

namespace tavimo::input {
namespace {

using namespace std::chrono_literals;
using GamepadCM = protocol::ControlMessage;

constexpr auto kReaderPass = 1ms;
constexpr auto kProbeEvery = 1s;

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::uint8_t gamepad_slot_mask(const std::optional<std::string>& value) {
  if (!value) return 0x0F;
  std::string_view v = trimmed(*value);
  if (v == "none") return 0;
  // std::from_chars takes no leading plus, so one is removed here. " +2 " is trimmed, becomes "2"
  // and gives 1 << 2 = 0x04; "++2", "2x", "-1", "4" and an empty text give 0x0F.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc{} || end != v.data() + v.size() || n > 255 || n > 3) return 0x0F;
  return static_cast<std::uint8_t>(1u << n);
}

GamepadReaderLoop::GamepadReaderLoop(std::uint64_t stream, session::LoopSender<session::RemoteInputBatch> input,
                                     PadSource& source, GamepadReaderShared& shared, std::function<bool()> forwarding)
    : stream_(stream), input_(std::move(input)), source_(source), shared_(shared), forwarding_(std::move(forwarding)) {}

void GamepadReaderLoop::offer(std::uint8_t index, const protocol::GamepadReport& report) {
  Slot& slot = slots_[index];
  session::RemoteInputBatch batch{{GamepadCM{GamepadCM::Gamepad{0, index, report}}}, stream_};
  if (input_.try_send(std::move(batch))) {
    slot.neutral_owed = false;
    return;
  }
  // Clearing both flags defeats the early returns in diff(), so while forwarding stays on the next
  // reading of this slot is offered again even if its packet number has not changed.
  slot.current = false;
  slot.sent = false;
  // A refused all-zero report is owed: the host's pad would keep what it last held.
  if (report == protocol::GamepadReport{}) slot.neutral_owed = true;
}

void GamepadReaderLoop::offer_owed() {
  for (std::uint8_t n = 0; n < slots_.size(); ++n)
    if (slots_[n].neutral_owed) offer(n, protocol::GamepadReport{});
}

void GamepadReaderLoop::switch_forwarding(bool active) {
  if (active == active_) return;
  active_ = active;
  for (std::uint8_t n = 0; n < slots_.size(); ++n) {
    Slot& slot = slots_[n];
    if (active) {
      if (!slot.connected) continue;
      // last_sent and sent are set before offer(), because a refusal clears sent again; set
      // afterwards, they would mark a lost report as delivered.
      slot.last_sent = slot.report;
      slot.sent = true;
      offer(n, slot.report);
    } else {
      // Worked out before sent is cleared. If the queue refuses the release, it stays owed and
      // offer_owed() repeats it even while forwarding is off.
      const bool release = slot.sent && !slot.last_sent.is_neutral();
      slot.sent = false;
      if (release) offer(n, protocol::GamepadReport{});
    }
  }
}

void GamepadReaderLoop::diff(std::uint8_t n, const std::optional<PadReading>& reading) {
  Slot& slot = slots_[n];
  if (!reading) {
    const bool had = slot.sent;
    const protocol::GamepadReport last = slot.last_sent;
    slot.current = false;
    slot.connected = false;
    slot.sent = false;
    if (active_ && had && !last.is_neutral()) offer(n, protocol::GamepadReport{});
    return;
  }
  slot.connected = true;
  // An unchanged packet number ends the work only if that state was also accepted: sent is false
  // after a refusal or while forwarding is off, and then the reading is taken anew.
  if (slot.current && slot.packet == reading->packet && slot.sent) return;
  slot.current = true;
  slot.packet = reading->packet;
  slot.report = reading->report;
  if (!active_) return;
  if (slot.sent && slot.last_sent == reading->report) return;
  slot.last_sent = reading->report;
  slot.sent = true;
  offer(n, reading->report);
}

void GamepadReaderLoop::pass(core::Instant now) {
  switch_forwarding(forwarding_ && forwarding_());
  offer_owed();
  for (std::uint8_t n = 0; n < slots_.size(); ++n) {
    if ((shared_.slot_mask & (1u << n)) == 0) continue;
    Slot& slot = slots_[n];
    if (!slot.connected) {
      // After a probe at 0 ms that finds nothing, the slot is skipped until a pass at 1000 ms or
      // later.
      if (slot.probed && now - *slot.probed < kProbeEvery) continue;
      slot.probed = now;
    }
    diff(n, source_.read(n));
  }
  std::uint8_t connected = 0;
  for (const Slot& s : slots_) connected += s.connected ? 1 : 0;
  if (connected != published_) {
    published_ = connected;
    core::log::info(texts::kGuestPads, {{"connected", connected}, {"stream", stream_}});
    shared_.connected.store(connected);
  }
}

void GamepadReaderLoop::finish() {
  switch_forwarding(false);
  offer_owed();  // one more try for what the queue refused
  // Takes the bits set_pad_vibration() left and stops just those motors: a mask of 0x05 stops pads
  // 0 and 2.
  const std::uint8_t rumbling = shared_.rumble_mask.exchange(0);
  for (std::uint8_t n = 0; n < 4; ++n)
    if ((rumbling & (1u << n)) != 0) source_.set_motors(n, 0, 0);
  shared_.connected.store(0);
  input_.reset();
}

GamepadReader::GamepadReader(std::shared_ptr<GamepadReaderShared> shared, std::shared_ptr<PadSource> source)
    : shared_(std::move(shared)), source_(std::move(source)) {}

// The thread completes its pass and runs finish() before the join returns, so the last neutral
// reports have been offered by then. If no thread could be started, there is nothing to join.
GamepadReader::~GamepadReader() {
  shared_->stop.store(1);
  if (thread_.joinable()) thread_.join();
}

void GamepadReader::set_pad_vibration(std::uint8_t pad, std::uint8_t large, std::uint8_t small) {
  if (pad > 3 || (shared_->slot_mask & (1u << pad)) == 0) return;
  shared_->rumble_mask.fetch_or(static_cast<std::uint8_t>(1u << pad));
  // 257 stretches a byte over the full 16-bit range: 255 becomes 65535, 128 becomes 32896 and 0
  // stays 0.
  source_->set_motors(pad, static_cast<std::uint16_t>(large * 257), static_cast<std::uint16_t>(small * 257));
}

std::shared_ptr<GamepadReader> start_gamepad_reader(std::uint64_t stream,
                                                    session::LoopSender<session::RemoteInputBatch> input,
                                                    std::shared_ptr<PadSource> source, GamepadReaderOptions options) {
  auto shared = std::make_shared<GamepadReaderShared>();
  // slot_mask is not atomic, so it must be written before the thread starts and left unchanged
  // while it runs.
  shared->slot_mask =
      gamepad_slot_mask(options.slot_env ? options.slot_env() : core::env_value("TAVIMO_GAMEPAD_SLOT"));
  auto reader = std::make_shared<GamepadReader>(shared, source);
  try {
    // The loop keeps plain references to the source and the flags; the shared pointers captured
    // here keep both alive for it.
    reader->adopt(std::thread([stream, input = std::move(input), source, shared,
                               forwarding = std::move(options.forwarding),
                               active = std::move(options.controller_active)]() mutable {
      core::set_current_thread_name("gamepad-guest");
      if (active) active->store(true);
      GamepadReaderLoop loop(stream, std::move(input), *source, *shared, std::move(forwarding));
      while (shared->stop.load() == 0) {
        loop.pass(core::system_clock().now());
        std::this_thread::sleep_for(kReaderPass);
      }
      loop.finish();
      if (active) active->store(false);
    }));
  } catch (const std::system_error& e) {
    core::log::warn(texts::kGuestReaderThread, {{"err", e.what()}});
  }
  return reader;
}

}  // namespace tavimo::input

namespace tavimo::input {
namespace {

class EvdevPadSource final : public PadSource {
public:
  explicit EvdevPadSource(std::unique_ptr<platform::EvdevPads> pads) : pads_(std::move(pads)) {}
  std::optional<PadReading> read(std::uint8_t index) override {
    std::lock_guard lock(mutex_);
    auto s = pads_->read(index);
    if (!s) return std::nullopt;
    return PadReading{s->packet, {s->buttons, s->left_trigger, s->right_trigger, s->thumb_lx, s->thumb_ly, s->thumb_rx,
                                  s->thumb_ry}};
  }
  void set_motors(std::uint8_t index, std::uint16_t left, std::uint16_t right) override {
    std::lock_guard lock(mutex_);
    pads_->set_motors(index, left, right);
  }

private:
  std::mutex mutex_;  // the reader thread reads, the session thread sets the motors
  std::unique_ptr<platform::EvdevPads> pads_;
};

}  // namespace

std::shared_ptr<PadSource> evdev_pad_source() {
  return std::make_shared<EvdevPadSource>(platform::open_evdev_pads());
}

}  // namespace tavimo::input
