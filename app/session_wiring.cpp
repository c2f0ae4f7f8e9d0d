#include "app/session_wiring.hpp"

#include <memory>

#include "app/clip_writer.hpp"
#include "app/telemetry_log.hpp"
#include "app/telemetry_records.hpp"
#include "app/timer_resolution.hpp"

#include "app/audio_mixer/transmit_mixer.hpp"
#include "app/capture/transmit_side.hpp"
#include "app/decode/reception_side.hpp"
#include "app/input/cursor_reader.hpp"
#include "app/input/input_injector.hpp"
#include "app/input/keyhook.hpp"
#include "app/input/selfguard.hpp"
#include "platform/x11_injection.hpp"

namespace tavimo::app {
namespace {

// One held 1 ms timer request, given back when the last copy goes.
struct TimerRequest {
  TimerRequest() = default;
  TimerRequest(const TimerRequest&) = delete;
  TimerRequest& operator=(const TimerRequest&) = delete;
  ~TimerRequest() { release_timer_resolution(); }
};

}  // namespace

session::SessionStart app_session_start() {
  session::SessionStart start;
  start.telemetry = [](std::string_view record) { record_telemetry_text(record); };
  start.start_clip_writer = clip_writer_start();
  start.raise_timer_resolution = []() -> std::shared_ptr<void> {
    if (!raise_timer_resolution()) return nullptr;
    return std::make_shared<TimerRequest>();
  };
  start.make_transmit_side = [](session::TransmitHost& host) {
    capture::TransmitSideOptions options;
    options.telemetry_record = send_record;
    options.ports.injector =
        input::injector_factory(platform::make_program_injection_backend, input::no_virtual_pads(), host.clock());
    options.ports.mixer = audio_mixer::transmission_mixer_factory(host.waker());
    options.ports.cursor_reader = input::cursor_reader_factory();
    options.own_injected_messages = input::own_injected_messages;
    return capture::make_transmit_side(host, std::move(options));
  };
  start.make_reception = [](session::WatchHost& host) {
    decode::ReceptionOptions options;
    options.tick_hooks.keyhook_counters_json = input::keyhook_counters_json;
    options.decoders.hooks.trace_emit = [](std::string record) {
      if (decode::latency_trace_enabled()) record_telemetry_text(record);
    };
    return decode::make_reception(host, std::move(options));
  };
  return start;
}

}  // namespace tavimo::app
