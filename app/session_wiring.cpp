/*
 * Fills in the hooks through which a session starts the program's telemetry, clip writer, timer
 * request, transmission, gamepad reader and reception. Nothing is started for the last four until
 * the session calls their hook. The gamepad and reception hooks share two objects, the rumble
 * relay and the controller flag, which connect a reader and a reception that are created
 * separately.
 */
#include "app/session_wiring.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include "app/clip_writer.hpp"
#include "app/telemetry_log.hpp"
#include "app/telemetry_records.hpp"
#include "app/timer_resolution.hpp"

#include "app/audio_mixer/transmit_mixer.hpp"
#include "app/capture/transmit_side.hpp"
#include "app/decode/reception_side.hpp"
#include "app/input/cursor_reader.hpp"
#include "app/input/gamepad/gamepad_reader.hpp"
#include "app/input/gamepad/virtual_pad_host.hpp"
#include "app/input/input_injector.hpp"
#include "app/input/keyhook.hpp"
#include "app/input/selfguard.hpp"
#include "app/session/gamepad_forwarding.hpp"
#include "platform/x11_injection.hpp"

namespace tavimo::app {
namespace {

// One held 1 ms timer request, given back when the last copy goes.
struct TimerRequest {
  // Copying is deleted because the destructor releases the request: a second object would release
  // it twice.
  TimerRequest() = default;
  TimerRequest(const TimerRequest&) = delete;
  TimerRequest& operator=(const TimerRequest&) = delete;
  ~TimerRequest() { release_timer_resolution(); }
};

// The host's rumble goes to the controller reader now running, if any.
class GuestPadVibration final : public decode::PadVibration {
public:
  void set_pad_vibration(std::uint8_t pad, std::uint8_t large_motor, std::uint8_t small_motor) override {
    std::lock_guard lock(mutex_);
    // The lock yields null once the reader is gone, and the rumble is then dropped. Otherwise the
    // temporary shared pointer keeps the reader alive through the call.
    if (auto reader = current_.lock()) reader->set_pad_vibration(pad, large_motor, small_motor);
  }
  void set_reader(const std::shared_ptr<input::GamepadReader>& reader) {
    std::lock_guard lock(mutex_);
    current_ = reader;
  }

private:
  std::mutex mutex_;
  // Weak, so that the relay does not keep a reader running after the session lets go of its
  // handle.
  std::weak_ptr<input::GamepadReader> current_;
};

}  // namespace

session::SessionStart app_session_start() {
  session::SessionStart start;
  start.telemetry = [](std::string_view record) { record_telemetry_text(record); };
  start.start_clip_writer = clip_writer_start();
  start.raise_timer_resolution = []() -> std::shared_ptr<void> {
    // A failed raise returns no handle, so no release follows a request that was not granted. The
    // shared_ptr<void> still runs the TimerRequest destructor, as it remembers the type it was
    // made with.
    if (!raise_timer_resolution()) return nullptr;
    return std::make_shared<TimerRequest>();
  };
  start.make_transmit_side = [](session::TransmitHost& host) {
    capture::TransmitSideOptions options;
    options.telemetry_record = send_record;
    options.ports.injector =
        input::injector_factory(platform::make_program_injection_backend,
                                input::virtual_pads_allowed(host.controller_sender()), host.clock());
    options.ports.mixer = audio_mixer::transmission_mixer_factory(host.waker());
    options.ports.cursor_reader = input::cursor_reader_factory();
    options.own_injected_messages = input::own_injected_messages;
    return capture::make_transmit_side(host, std::move(options));
  };
  // Both lambdas capture these pointers by value, so the two objects live on after this function
  // returns, and every reader and reception made from this start gets the same pair.
  auto vibration = std::make_shared<GuestPadVibration>();
  auto controller_active = std::make_shared<std::atomic<bool>>(false);
  start.start_gamepad_reader = [vibration, controller_active](
                                   std::uint64_t stream,
                                   session::LoopSender<session::RemoteInputBatch> input) -> std::shared_ptr<void> {
    input::GamepadReaderOptions options;
    options.controller_active = controller_active;
    // Written by the window every frame; without a window it stays 0 and nothing is forwarded.
    options.forwarding = [] { return session::gamepad_forwarding_active.load(std::memory_order_relaxed) != 0; };
    auto reader = input::start_gamepad_reader(stream, std::move(input), input::evdev_pad_source(), std::move(options));
    // A newly started reader replaces the previous one as the target of the rumble.
    vibration->set_reader(reader);
    return reader;
  };
  start.make_reception = [vibration, controller_active](session::WatchHost& host) {
    decode::ReceptionOptions options;
    options.vibration = vibration;
    options.controller_active = controller_active;
    options.tick_hooks.keyhook_counters_json = input::keyhook_counters_json;
    // The switch is asked for each record, so a change of it applies to receptions already
    // running.
    options.decoders.hooks.trace_emit = [](std::string record) {
      if (decode::latency_trace_enabled()) record_telemetry_text(record);
    };
    return decode::make_reception(host, std::move(options));
  };
  return start;
}

}  // namespace tavimo::app
