#pragma once
// Small value types of the room session that logs, the status and the headless drivers print: the leg
// a datagram belongs to, why a receive pipeline did not start, a watched stream's state, and how a
// controller drives the host. Each has a shown text and a diagnostic text (variant name and payload).
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tavimo::session {

// Which media leg a received datagram belongs to.
struct Leg {
  enum class Kind : std::uint8_t { Publish, Direct, Watch };
  Kind kind = Kind::Publish;
  std::uint64_t id = 0;  // Direct: the connection's epoch; Watch: the stream id; Publish: 0

  static constexpr Leg publish() { return {Kind::Publish, 0}; }
  static constexpr Leg direct(std::uint64_t epoch) { return {Kind::Direct, epoch}; }
  static constexpr Leg watch(std::uint64_t stream) { return {Kind::Watch, stream}; }

  // "Publish", "Direct(3)", "Watch(7)"
  std::string debug_text() const;
  friend bool operator==(const Leg&, const Leg&) = default;
};

struct PipelineStartError {
  enum class Kind : std::uint8_t { Invalid, MissingElement, StartFailed };
  Kind kind = Kind::Invalid;
  std::string text;  // the parse error, the element's name or kind, or the failed state change

  // "pipeline inválido: {}", "elemento {} ausente no pipeline", "não foi possível iniciar o pipeline: {}"
  std::string to_string() const;
  // "Invalid(...)", "MissingElement(appsrc)", "StartFailed(...)"
  std::string debug_text() const;
  friend bool operator==(const PipelineStartError&, const PipelineStartError&) = default;
};

// The state of one watched stream.
struct ViewerState {
  struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  struct Playing {
    friend bool operator==(const Playing&, const Playing&) = default;
  };
  struct WaitingMedia {
    friend bool operator==(const WaitingMedia&, const WaitingMedia&) = default;
  };
  struct Recovering {
    friend bool operator==(const Recovering&, const Recovering&) = default;
  };
  struct UnsupportedCodec {
    std::string text;
    friend bool operator==(const UnsupportedCodec&, const UnsupportedCodec&) = default;
  };
  struct Error {
    std::string text;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Waiting {
    std::string text;
    friend bool operator==(const Waiting&, const Waiting&) = default;
  };
  using Value = std::variant<Connecting, Playing, WaitingMedia, Recovering, UnsupportedCodec, Error, Waiting>;
  Value value;

  // The variant's name: "Connecting", ..., "Waiting".
  std::string_view name() const;
  // The name, and for the three with a text the text quoted in parentheses: Error("...").
  std::string debug_text() const;
  friend bool operator==(const ViewerState&, const ViewerState&) = default;
};

// How a controller drives the host: keyboard and mouse, or game controllers.
enum class ControlMode : std::uint8_t { Control, Play };

std::string_view control_mode_name(ControlMode mode);  // "Control", "Play"

}  // namespace tavimo::session
