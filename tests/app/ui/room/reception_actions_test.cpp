// The actions under the status card and the degradation line's texts.
#include "app/ui/room/reception_actions.hpp"

#include <gtest/gtest.h>

#include "app/session/session_command.hpp"
#include "app/session/session_status.hpp"
#include "app/ui/app.hpp"
#include "app/ui/room/watch_geometry.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::ui;
using namespace tavimo::ui::room;
using S = session::ViewerState;

// The stream id is always 9, which is the id the tests expect back in the retry command and the
// diagnostics target.
session::WatchedStream stream_in(S state) {
  session::WatchedStream w;
  w.stream = 9;
  w.state = std::move(state);
  return w;
}

// Goes through the seven states. Retry is held back while a connection or recovery is already
// under way, and where the codec is unsupported or the sender is away.
TEST(ReceptionActions, RetryOfferedForPlayingWaitingMediaAndErrorOnly) {
  EXPECT_TRUE(reception_retry_offered(S{S::Playing{}}));
  EXPECT_TRUE(reception_retry_offered(S{S::WaitingMedia{}}));
  EXPECT_TRUE(reception_retry_offered(S{S::Error{"falhou"}}));
  EXPECT_FALSE(reception_retry_offered(S{S::Connecting{}}));
  EXPECT_FALSE(reception_retry_offered(S{S::Recovering{}}));
  EXPECT_FALSE(reception_retry_offered(S{S::UnsupportedCodec{"AV1"}}));
  EXPECT_FALSE(reception_retry_offered(S{S::Waiting{"Ana"}}));
}

TEST(ReceptionActions, WarningKindZeroIsTheSendSideAnyOtherTheReceiveSide) {
  EXPECT_EQ(health_warning_text(0), "Envio ao SFU degradado. Verifique perda e RTT.");
  EXPECT_EQ(health_warning_text(1), "Recepção degradada. Verifique perda e latência.");
  EXPECT_EQ(health_warning_text(7), "Recepção degradada. Verifique perda e latência.");
}

// Playing gives no text at all rather than an empty one, so the caller can tell that there is no
// card to show.
TEST(ReceptionActions, StatusCardTextForEveryState) {
  EXPECT_EQ(status_card_text(S{S::Connecting{}}), "Conectando à transmissão…");
  EXPECT_EQ(status_card_text(S{S::Playing{}}), std::nullopt);
  EXPECT_EQ(status_card_text(S{S::WaitingMedia{}}), "Nenhum vídeo recebido até agora.");
  EXPECT_EQ(status_card_text(S{S::Recovering{}}), "A reprodução parou. Tentando recuperar…");
  EXPECT_EQ(status_card_text(S{S::UnsupportedCodec{"AV1 main 10"}}),
            "Este dispositivo não suporta o codec/perfil desta transmissão: AV1 main 10.");
  // Braces and a percent sign in an error must come out unchanged, which shows that the message is
  // not taken as a format string.
  EXPECT_EQ(status_card_text(S{S::Error{"{} 100% falhou"}}), "{} 100% falhou");
  EXPECT_EQ(status_card_text(S{S::Waiting{"Ana"}}), "Ana saiu da sala. Aguardando voltar…");
}

TEST(ReceptionActions, WaitingMediaShowsBothButtonsAndRetrySendsTheCommand) {
  test::TestApp t;
  const auto w = stream_in(S{S::WaitingMedia{}});
  auto draw = [&](app::App& a, UiContext& ctx) { reception_actions(a, ctx, w); };
  // The buttons are checked on this first frame, before any input. Its record is also what the
  // click below searches.
  const auto& f = t.frame(draw);
  EXPECT_NE(f.record.find("Tentar novamente", AccessRole::Button), nullptr);
  EXPECT_NE(f.record.find("Diagnóstico", AccessRole::Button), nullptr);
  // Empties the list of commands sent so far, such as those from start-up, so that what is taken
  // after the click comes from the click.
  t.session().take();
  ASSERT_TRUE(t.runner().click("Tentar novamente", AccessRole::Button));
  // Two frames carry the click through to the button's action.
  t.frame(draw);
  t.frame(draw);
  const auto sent = t.session().take();
  ASSERT_EQ(sent.size(), 1u);
  // The command must name the stream that was drawn, 9, and must be the single one sent.
  EXPECT_EQ(sent[0], session::SessionCommand{session::command::RetryReception{9}});
}

// While recovering there is no retry button, but diagnostics stay available. The button changes
// interface state and sends nothing to the session.
TEST(ReceptionActions, RecoveringShowsOnlyDiagnosticsWhichOpensTheSheet) {
  test::TestApp t;
  const auto w = stream_in(S{S::Recovering{}});
  auto draw = [&](app::App& a, UiContext& ctx) { reception_actions(a, ctx, w); };
  const auto& f = t.frame(draw);
  EXPECT_EQ(f.record.find("Tentar novamente", AccessRole::Button), nullptr);
  ASSERT_NE(f.record.find("Diagnóstico", AccessRole::Button), nullptr);
  t.session().take();
  ASSERT_TRUE(t.runner().click("Diagnóstico", AccessRole::Button));
  t.frame(draw);
  t.frame(draw);
  EXPECT_TRUE(t->stats_sheet_open);
  // The sheet is opened on the stream whose button was pressed, so the target and the open flag
  // are set together.
  EXPECT_EQ(t->room_view.stats_target, app::FeedKey::of_stream(9));
  // Proves that looking at diagnostics neither starts nor restarts a reception.
  EXPECT_TRUE(t.session().take().empty());
}

// The sheet starts open on another stream, 4. Opening diagnostics for 9 must move the target and
// leave the flag set; a plain toggle would close the sheet here.
TEST(ReceptionActions, DiagnosticsWithTheSheetOpenKeepsItOpen) {
  test::TestApp t;
  t->stats_sheet_open = true;
  t->room_view.stats_target = app::FeedKey::of_stream(4);
  t.frame([&](app::App& a, UiContext& ctx) { open_stream_diagnostics(a, ctx, 9); });
  EXPECT_TRUE(t->stats_sheet_open);
  EXPECT_EQ(t->room_view.stats_target, app::FeedKey::of_stream(9));
}

}  // namespace
