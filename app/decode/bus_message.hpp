#pragma once
// What messages of a receive pipeline's bus mean to the leg.
#include <optional>
#include <string>
#include <variant>

typedef struct _GstMessage GstMessage;
typedef struct _GstStructure GstStructure;

namespace tavimo::decode {

struct LevelValues {
  float rms = 0;   // dB, loudest channel
  float peak = 0;  // dB, loudest channel
};

// The largest double of a list field (GValueArray or GstValueList); a NaN never wins over a number.
std::optional<float> structure_channel_max(const GstStructure* structure, const char* field);
// rms and peak of an element message named "level"; none otherwise or when either is missing.
std::optional<LevelValues> level_message_values(GstMessage* message);

struct AudioBusEvent {
  struct Level {
    LevelValues values;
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
