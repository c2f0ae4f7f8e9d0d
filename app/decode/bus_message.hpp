#pragma once
// What messages of a receive pipeline's bus mean to the leg.
#include <optional>
#include <string>
#include <variant>

#include "app/session/mixer_state.hpp"

typedef struct _GstMessage GstMessage;

namespace tavimo::decode {

struct AudioBusEvent {
  struct Level {
    session::AudioLevel values;  // rms and peak in dB, the loudest channel of each
  };
  struct Qos {
    std::string record;  // JSON object
  };
  struct Warning {
    std::string text;
  };
  struct Stopped {
    std::string text;
    std::string detail;  // JSON object
  };
  struct Ignored {};
  std::variant<Level, Qos, Warning, Stopped, Ignored> event;
};

AudioBusEvent describe_bus_message(GstMessage* message);
// {"dropped","element","format","jitter_ns","kind":"qos","processed","proportion"}.
std::string qos_telemetry_record(GstMessage* message);

}  // namespace tavimo::decode
