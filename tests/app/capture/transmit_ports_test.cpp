// The stand-ins of the mixer, the injector and the cursor reader, and the injector's error texts.
#include <gtest/gtest.h>

#include "app/capture/transmit_ports.hpp"

namespace tavimo::capture {
namespace {

using M = protocol::ControlMessage;

// Each kind of error reads its own extra field, so a case fills in just the one its text needs:
// the button number, the input kind, the pad failure, the refusal or the two counts.
TEST(TransmitPorts, InjectErrorTexts) {
  struct Case {
    InjectError error;
    const char* text;
  };
  InjectError button{InjectError::Kind::UnknownButton};
  button.number = 9;
  InjectError denied{InjectError::Kind::NotAllowed};
  denied.input = InputKind::Gamepad;
  InjectError pads{InjectError::Kind::PadsUnavailable};
  pads.pad = PadFailure::NoDriver;
  InjectError refused{InjectError::Kind::Refused};
  refused.refusal = InputRefusal::HostShortcut;
  InjectError partial{InjectError::Kind::PartialSend};
  partial.sent = 1;
  partial.requested = 3;
  for (const auto& c : {Case{InjectError{InjectError::Kind::AbsoluteWithoutSource}, "absolute mouse needs a monitor or window source"},
                        Case{button, "unknown mouse button 9"}, Case{denied, "gamepad input not allowed"},
                        Case{pads, "virtual pads unavailable: NoDriver"}, Case{refused, "input refused: HostShortcut"},
                        Case{partial, "SendInput injected 1 of 3 events"}}) {
    EXPECT_EQ(c.error.to_string(), c.text);
  }
  EXPECT_EQ((VirtualPadError{PadFailure::NoDriver, {}}.to_string()),
            "o driver de controle virtual (ViGEmBus) não está instalado");
  EXPECT_EQ((VirtualPadError{PadFailure::Failed, "x"}.to_string()), "controle virtual indisponível: x");
  // The middle flag is false, so its bit is missing from the mask; the outer two map to keyboard
  // and gamepad.
  EXPECT_EQ(allowed_kinds({true, false, true}), kAllowKeyboard | kAllowGamepad);
}

TEST(TransmitPorts, StandInInjectorInjectsNothingAndSaysWhy) {
  auto injector = standin_injector()(session::MonitorTarget{});
  const protocol::SessionId viewer{5};
  // Sends one message as viewer 5 under a given permission mask. The same injector serves all
  // steps, so its counters and pad state build up and the order of the steps matters.
  const auto outcome = [&](std::uint32_t mask, M::Body body) { return injector->apply(viewer, mask, M{std::move(body)}); };

  // The permission gate comes first and counts what it denies.
  auto denied = outcome(kAllowMouse, M::KeyDown{1, 30, false});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().to_string(), "keyboard input not allowed");
  EXPECT_EQ(injector->stats().denied, 1u);

  // Allowed input is not injected.
  auto key = outcome(kAllowKeyboard, M::KeyDown{2, 30, false});
  ASSERT_FALSE(key);
  // Reported as a partial send with zero of one events, so callers handle it like any other failed
  // injection and need no separate kind.
  EXPECT_EQ(key.error().kind, InjectError::Kind::PartialSend);
  auto move = outcome(kAllowMouse, M::MouseMove{3, 1, 1});
  ASSERT_FALSE(move);
  EXPECT_EQ(move.error().to_string(), "SendInput injected 0 of 1 events");
  EXPECT_EQ(injector->stats().injected, 0u);

  // A controller's pad: unavailable virtual pads, told once per viewer until the pads are reset.
  EXPECT_FALSE(injector->pad_error_for_viewer(viewer));
  auto pad = outcome(kAllowGamepad, M::Gamepad{});
  ASSERT_FALSE(pad);
  EXPECT_EQ(pad.error().kind, InjectError::Kind::PadsUnavailable);
  auto told = injector->pad_error_for_viewer(viewer);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->to_string(), "controle virtual indisponível: injeção de entrada indisponível nesta plataforma");
  EXPECT_FALSE(injector->pad_error_for_viewer(viewer));
  // Viewer 6 sent no pad input but still gets the message: the failure belongs to the injector,
  // and only the record of who was told is kept per viewer.
  EXPECT_TRUE(injector->pad_error_for_viewer(protocol::SessionId{6}));
  EXPECT_EQ(injector->stats().pad_failure, PadFailure::Failed);
  injector->reset_pads();
  // Viewer 5 was already told, so the silence alone would prove little; after the reset the
  // failure has to come from a new pad attempt.
  EXPECT_FALSE(injector->pad_error_for_viewer(viewer));

  // Kinds that inject nothing pass.
  EXPECT_TRUE(outcome(0, M::Ping{}));
  EXPECT_TRUE(outcome(kAllowKeyboard, M::ReleaseAll{}));
  EXPECT_EQ(injector->take_block_notice(), BlockNotice::None);
}

// A missing mixer still yields an object, so the leg can call it without a null check: it carries
// no sound, has no packets or status to take, and answers a configuration change as unavailable.
TEST(TransmitPorts, StandInMixerAndCursorReader) {
  auto mixer = standin_mixer()(MixerStart{});
  ASSERT_TRUE(mixer);
  EXPECT_FALSE((*mixer)->carries_sound());
  EXPECT_FALSE((*mixer)->take_packets());
  EXPECT_EQ((*mixer)->set_config(1, 1, {}).kind, session::MixerCommandOutcome::Kind::Unavailable);
  EXPECT_FALSE((*mixer)->take_status());
  // The factory must return something usable even for a default target and an empty second
  // argument.
  EXPECT_TRUE(standin_cursor_reader()(session::MonitorTarget{}, {}));
}

}  // namespace
}  // namespace tavimo::capture
