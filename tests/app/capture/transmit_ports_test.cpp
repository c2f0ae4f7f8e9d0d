// The stand-ins of the mixer, the injector and the cursor reader, and the injector's error texts.
#include <gtest/gtest.h>

#include "app/capture/transmit_ports.hpp"

namespace tavimo::capture {
namespace {

using M = protocol::ControlMessage;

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
  pads.pad = PadError::Kind::DriverMissing;
  InjectError refused{InjectError::Kind::Refused};
  refused.refusal = protocol::InputRefusal::HostShortcut;
  InjectError partial{InjectError::Kind::PartialSend};
  partial.sent = 1;
  partial.requested = 3;
  for (const auto& c : {Case{InjectError{InjectError::Kind::AbsoluteWithoutSource}, "absolute mouse needs a monitor or window source"},
                        Case{button, "unknown mouse button 9"}, Case{denied, "gamepad input not allowed"},
                        Case{pads, "virtual pads unavailable: NoDriver"}, Case{refused, "input refused: HostShortcut"},
                        Case{partial, "SendInput injected 1 of 3 events"}}) {
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

TEST(TransmitPorts, StandInInjectorInjectsNothingAndSaysWhy) {
  auto injector = standin_injector()(session::MonitorTarget{});
  const protocol::SessionId viewer{5};
  const auto outcome = [&](std::uint32_t mask, M::Body body) { return injector->apply(viewer, mask, M{std::move(body)}); };
  using K = InjectOutcome::Kind;

  // The permission gate comes first and counts what it denies.
  auto denied = outcome(kAllowMouse, M::KeyDown{1, 30, false});
  EXPECT_EQ(denied.kind, K::NotAllowed);
  EXPECT_EQ(denied.input_class, "keyboard");
  EXPECT_EQ(injector->stats().denied, 1u);

  // Allowed input is not injected.
  EXPECT_EQ(outcome(kAllowKeyboard, M::KeyDown{2, 30, false}).kind, K::Failed);
  auto move = outcome(kAllowMouse, M::MouseMove{3, 1, 1});
  EXPECT_EQ(move.kind, K::Failed);
  EXPECT_EQ(move.error, "SendInput injected 0 of 1 events");
  EXPECT_EQ(injector->stats().injected, 0u);

  // A controller's pad: unavailable virtual pads, told once per viewer until the pads are reset.
  EXPECT_FALSE(injector->pad_error_for_viewer(viewer));
  EXPECT_EQ(outcome(kAllowGamepad, M::Gamepad{}).kind, K::PadsUnavailable);
  auto told = injector->pad_error_for_viewer(viewer);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->display(), "controle virtual indisponível: injeção de entrada indisponível nesta plataforma");
  EXPECT_FALSE(injector->pad_error_for_viewer(viewer));
  EXPECT_TRUE(injector->pad_error_for_viewer(protocol::SessionId{6}));
  EXPECT_EQ(injector->stats().pad_failure, PadError::Kind::Failed);
  injector->reset_pads();
  EXPECT_FALSE(injector->pad_error_for_viewer(viewer));

  // Kinds that inject nothing pass.
  EXPECT_EQ(outcome(0, M::Ping{}).kind, K::Injected);
  EXPECT_EQ(outcome(kAllowKeyboard, M::ReleaseAll{}).kind, K::Injected);
  EXPECT_FALSE(injector->take_elevated_state());
}

TEST(TransmitPorts, StandInMixerAndCursorReader) {
  auto mixer = standin_mixer()(MixerStart{});
  ASSERT_TRUE(mixer);
  EXPECT_FALSE((*mixer)->carries_sound());
  EXPECT_FALSE((*mixer)->take_packets());
  EXPECT_EQ((*mixer)->set_config(1, 1, {}).kind, session::MixerCommandOutcome::Kind::Unavailable);
  EXPECT_FALSE((*mixer)->take_status());
  EXPECT_TRUE(standin_cursor_reader()(session::MonitorTarget{}, {}));
}

}  // namespace
}  // namespace tavimo::capture
