/*
 * Supplies a mixer, an injector and a cursor reader that do no real work, and words the errors of
 * injection. The factories return no error and hand out objects that keep the leg's normal paths
 * running: no packets come from the mixer, input is checked against the permissions and then
 * refused, and the cursor stays unreported. A pad failure set by one refused controller message
 * stays until a reset and is told to each viewer once.
 */
#include "app/capture/transmit_ports.hpp"

#include <fmt/format.h>

#include "app/capture/texts.hpp"
#include "core/log.hpp"

namespace tavimo::capture {

namespace {

std::string_view input_name(InputKind kind) {
  switch (kind) {
    case InputKind::Keyboard: return "keyboard";
    case InputKind::Mouse: return "mouse";
    case InputKind::Gamepad: return "gamepad";
  }
  // Reached only by a value outside the enumerators.
  return "keyboard";
}

std::string_view refusal_name(InputRefusal refusal) {
  return refusal == InputRefusal::OwnWindow ? "OwnWindow" : "HostShortcut";
}

// Sends nothing: the transmission goes out without sound.
class SilentMixer final : public AudioMixer {
public:
  bool carries_sound() const override { return false; }
  // With no packets the start does not set the core's has_mixer, and carries_sound() being false
  // makes the status and the start line report no audio.
  std::optional<core::Receiver<session::OutgoingPacket>> take_packets() override { return std::nullopt; }
  session::MixerCommandOutcome set_config(std::uint64_t, std::uint64_t, settings::MixerConfig) override {
    return {session::MixerCommandOutcome::Kind::Unavailable, std::string(texts::kMixerUnavailable), {}};
  }
  void set_muted(bool) override {}
  std::optional<session::MixerStatus> take_status() override { return std::nullopt; }
};

// Injects nothing on this platform. Input that passes the permission gate is refused as not injected
// (a controller's pad as unavailable virtual pads), so the leg's refusal paths run.
class UnavailableInjector final : public InputInjector {
public:
  std::expected<void, InjectError> apply(protocol::SessionId, std::uint32_t allowed,
                                         const protocol::ControlMessage& message) override {
    using M = protocol::ControlMessage;
    // Permission is tested first, so a viewer without the right gets NotAllowed and counts in
    // denied, whatever the platform could do. With allowed at 0 a KeyDown adds one to denied; with
    // the keyboard bit set it comes back as 0 of 1 events sent.
    const auto gate = [&](InputKind kind, std::uint32_t bit) -> std::expected<void, InjectError> {
      if ((allowed & bit) == 0) {
        ++stats_.denied;
        InjectError e;
        e.kind = InjectError::Kind::NotAllowed;
        e.input = kind;
        return std::unexpected(e);
      }
      InjectError e;
      if (kind == InputKind::Gamepad) {
        // Remembered past this message: stats() and pad_error_for_viewer() read it until a reset.
        pad_failure_ = true;
        e.kind = InjectError::Kind::PadsUnavailable;
        e.pad = PadFailure::Failed;
      } else {
        e.kind = InjectError::Kind::PartialSend;
        e.requested = 1;
      }
      return std::unexpected(e);
    };
    const auto& body = message.body;
    if (std::holds_alternative<M::KeyDown>(body) || std::holds_alternative<M::KeyUp>(body) ||
        std::holds_alternative<M::Text>(body))
      return gate(InputKind::Keyboard, kAllowKeyboard);
    if (std::holds_alternative<M::MouseMove>(body) || std::holds_alternative<M::MouseAbs>(body) ||
        std::holds_alternative<M::Button>(body) || std::holds_alternative<M::Wheel>(body))
      return gate(InputKind::Mouse, kAllowMouse);
    if (std::holds_alternative<M::Gamepad>(body)) return gate(InputKind::Gamepad, kAllowGamepad);
    return {};  // release_all and the kinds that inject nothing
  }
  BlockNotice take_block_notice() override { return BlockNotice::None; }
  void set_players(std::vector<protocol::Player> players) override { players_ = std::move(players); }
  void release() override {}
  void release_and_reset() override {
    pad_failure_ = false;
    told_.clear();
    players_.clear();
  }
  // Clearing told_ together with the failure lets every viewer be told again if pads fail later.
  void reset_pads() override {
    pad_failure_ = false;
    told_.clear();
  }
  void set_source(const session::CaptureTarget&) override {}
  std::optional<VirtualPadError> pad_error_for_viewer(protocol::SessionId viewer) override {
    // The first call for a viewer after a failure gives the error and notes the viewer; the next
    // gives none, so each viewer gets one notice until a reset.
    if (!pad_failure_) return std::nullopt;
    for (auto told : told_)
      if (told == viewer) return std::nullopt;
    told_.push_back(viewer);
    return VirtualPadError{PadFailure::Failed, std::string(texts::kInjectorUnavailable)};
  }
  InjectorStats stats() const override {
    auto out = stats_;
    if (pad_failure_) out.pad_failure = PadFailure::Failed;
    return out;
  }

private:
  InjectorStats stats_;
  bool pad_failure_ = false;
  std::vector<protocol::SessionId> told_;
  std::vector<protocol::Player> players_;
};

class SilentCursorReader final : public CursorReader {};

}  // namespace

std::string InjectError::to_string() const {
  switch (kind) {
    case Kind::AbsoluteWithoutSource: return "absolute mouse needs a monitor or window source";
    case Kind::UnknownButton: return fmt::format("unknown mouse button {}", number);
    case Kind::NotAllowed: return fmt::format("{} input not allowed", input_name(input));
    case Kind::PadIndexOutOfRange: return fmt::format("pad index {} out of range", number);
    case Kind::PadsUnavailable:
      return fmt::format("virtual pads unavailable: {}", pad == PadFailure::NoDriver ? "NoDriver" : "Failed");
    case Kind::Refused: return fmt::format("input refused: {}", refusal_name(refusal));
    case Kind::PartialSend: return fmt::format("SendInput injected {} of {} events", sent, requested);
  }
  return {};
}

std::string VirtualPadError::to_string() const {
  // NoDriver has a fixed wording and ignores text.
  if (kind == PadFailure::NoDriver) return "o driver de controle virtual (ViGEmBus) não está instalado";
  return fmt::format("controle virtual indisponível: {}", text);
}

MixerFactory standin_mixer() {
  // The log line is written at each start of a mixer, not when the factory is made.
  return [](const MixerStart&) -> std::expected<std::unique_ptr<AudioMixer>, std::string> {
    core::log::info(texts::kMixerStandIn);
    return std::make_unique<SilentMixer>();
  };
}

InjectorFactory standin_injector() {
  return [](const session::CaptureTarget&) -> std::unique_ptr<InputInjector> {
    return std::make_unique<UnavailableInjector>();
  };
}

// The cursor sender is left unused, so no update reaches the session.
CursorReaderFactory standin_cursor_reader() {
  return [](const session::CaptureTarget&, session::LoopSender<session::CursorUpdate>)
             -> std::expected<std::unique_ptr<CursorReader>, std::string> {
    return std::make_unique<SilentCursorReader>();
  };
}

TransmitPorts standin_ports() { return {standin_mixer(), standin_injector(), standin_cursor_reader()}; }

}  // namespace tavimo::capture
