#pragma once
// What a transmission owns besides its pipeline and peer: the audio mixer, the remote-input injector and
// the cursor reader. The leg reaches them only through these interfaces, built by factories the program
// fills at start-up; until the audio and remote-input parts exist, the stand-ins below say plainly what
// they cannot do.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/control_input.hpp"
#include "app/session/loop_channel.hpp"
#include "app/session/mixer_state.hpp"
#include "app/session/transmit_request.hpp"
#include "app/session/transmit_side.hpp"
#include "protocol/control.hpp"
#include "protocol/records.hpp"

namespace tavimo::capture {

// --- Audio mixer ---------------------------------------------------------------------------------

struct MixerStart {
  session::CaptureTarget target;
  settings::MixerConfig config;
  bool audio = true;  // the preset's choice
  std::uint32_t opus_kbps = 96;
  bool low_delay = false;  // remote-control mode
  bool publishing = true;
};

// The running mixer of a transmission; dropping it closes its commands and joins its thread.
class AudioMixer {
public:
  virtual ~AudioMixer() = default;
  // Whether sound goes out through it.
  virtual bool carries_sound() const = 0;
  // Its Opus packets (queue of kMixerPacketQueue), taken once by the leg; none when it sends nothing.
  virtual std::optional<core::Receiver<session::OutgoingPacket>> take_packets() = 0;
  virtual session::MixerCommandOutcome set_config(std::uint64_t mixer, std::uint64_t revision,
                                                  settings::MixerConfig config) = 0;
  virtual void set_muted(bool muted) = 0;
  // The transmission's target, the preset's audio and whether the publish pipeline plays; the mixer
  // hears of it only when one of them changed.
  virtual void set_target(const session::CaptureTarget&, bool /*audio*/, bool /*live*/) {}
  // Its published state when the version moved since the last call.
  virtual std::optional<session::MixerStatus> take_status() = 0;
};

// Starts a mixer and waits for it to be ready; the error text fails the transmission start.
using MixerFactory = std::function<std::expected<std::unique_ptr<AudioMixer>, std::string>(const MixerStart&)>;

// --- Input injector ------------------------------------------------------------------------------

enum class InputKind : std::uint8_t { Keyboard, Mouse, Gamepad };

// Why an input was not injected; its text is what a Failed outcome carries.
struct InjectError {
  enum class Kind : std::uint8_t {
    AbsoluteWithoutSource,
    UnknownButton,
    NotAllowed,
    PadIndexOutOfRange,
    PadsUnavailable,
    Refused,
    PartialSend,
  };
  Kind kind = Kind::NotAllowed;
  InputKind input = InputKind::Keyboard;  // NotAllowed
  std::uint8_t number = 0;                // UnknownButton: the button; PadIndexOutOfRange: the index
  PadError::Kind pad = PadError::Kind::Failed;                     // PadsUnavailable
  protocol::InputRefusal refusal = protocol::InputRefusal::OwnWindow;  // Refused
  std::uint32_t sent = 0;                 // PartialSend
  std::uint64_t requested = 0;

  // "keyboard input not allowed", "input refused: OwnWindow", "SendInput injected 0 of 1 events", ...
  std::string to_string() const;
  bool operator==(const InjectError&) const = default;
};

struct InjectorStats {
  std::uint64_t injected = 0;
  std::uint64_t denied = 0;
  std::uint64_t elevated = 0;
  std::uint64_t refused = 0;
  std::uint64_t keys_held = 0;
  std::uint64_t buttons_held = 0;
  std::uint8_t pads_plugged = 0;
  std::optional<PadError::Kind> pad_failure;
  bool operator==(const InjectorStats&) const = default;
};

// The transmission's injector: what the control messages use (ControlInjector), and what the leg adds.
class InputInjector : public ControlInjector {
public:
  virtual void set_players(std::vector<protocol::Player> players) = 0;
  // As release_keyboard_mouse, then forgets the pads, the pad failure, the viewers told and the players.
  virtual void release_and_reset() = 0;
  virtual void reset_pads() = 0;
  virtual void set_source(const session::CaptureTarget& target) = 0;
  virtual InjectorStats stats() const = 0;
};

using InjectorFactory = std::function<std::unique_ptr<InputInjector>(const session::CaptureTarget&)>;

// --- Cursor reader -------------------------------------------------------------------------------

// Reports the cursor's position and shape relative to the capture target; dropping it stops and joins
// its thread.
class CursorReader {
public:
  virtual ~CursorReader() = default;
};

using CursorReaderFactory = std::function<std::expected<std::unique_ptr<CursorReader>, std::string>(
    const session::CaptureTarget&, session::LoopSender<session::CursorUpdate>)>;

// --- The set the program fills ---------------------------------------------------------------------

struct TransmitPorts {
  MixerFactory mixer;
  InjectorFactory injector;
  CursorReaderFactory cursor_reader;
};

// The stand-ins: a mixer that starts at once and sends nothing (tests only: the program's transmissions
// use the audio mixer), an injector that injects nothing, a cursor reader that reports nothing.
TransmitPorts standin_ports();
MixerFactory standin_mixer();
InjectorFactory standin_injector();
CursorReaderFactory standin_cursor_reader();

}  // namespace tavimo::capture
