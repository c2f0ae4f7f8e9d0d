/*
 * Follows the update row from its plain model up to a drawn button. Status values go through
 * update_row_model to become a label, a button and a progress value, while checks and installs go
 * to a bounded command channel and opening a folder goes to a callback passed in. What cannot be
 * done ends as a Busy result, a notice or a log line. The last test draws the row, clicks it and
 * follows the result to the window's close command and the restart flag.
 */
#include <gtest/gtest.h>

#include "app/ui/transmit/triggers.hpp"
#include "app/restart.hpp"
#include "app/ui/toolkit/layout.hpp"

namespace {

using namespace tavimo::ui::transmit;
using tavimo::update::UpdateCommand;

TEST(UpdateRow, CommandsBeyondTheQueueOfFourAreBusy) {
  auto [commands, worker] = tavimo::core::make_channel<UpdateCommand>(4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(send_update_command(commands, UpdateCommand::Install), UpdateSend::Queued);
  EXPECT_EQ(send_update_command(commands, UpdateCommand::Install), UpdateSend::Busy);
  // Taking one command frees one slot, so the Check below is queued and the channel is back at
  // four.
  EXPECT_EQ(worker.try_recv().value(), UpdateCommand::Install);
  EXPECT_EQ(send_update_command(commands, UpdateCommand::Check), UpdateSend::Queued);
  {
    auto gone = std::move(worker);
  }
  EXPECT_EQ(send_update_command(commands, UpdateCommand::Check), UpdateSend::Busy);
}

}  // namespace

#include "app/ui/app.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

TEST(UpdateRow, FifthInstallAgainstAStalledWorkerToasts) {
  tavimo::test::TestApp t;
  for (int i = 0; i < 4; ++i) request_update_install(t.app());
  EXPECT_TRUE(t->notices.empty());
  // Nothing has drained the queue, so it still holds four and this install is refused with a
  // notice.
  request_update_install(t.app());
  ASSERT_EQ(t->notices.size(), 1u);
  EXPECT_EQ(t->notices[0].text, "atualização ocupada, tente de novo");
  EXPECT_EQ(t->notices[0].kind, tavimo::app::NoticeKind::Error);
  EXPECT_EQ(t->notices[0].created, t.clock().now());
  // Four, not five: the refused install was dropped, not kept for later.
  int queued = 0;
  while (t.update_commands().try_recv()) ++queued;
  EXPECT_EQ(queued, 4);
}

}  // namespace

#include "app/ui/transmit/update_row.hpp"
#include "core/log.hpp"

namespace {

namespace st = tavimo::update::status;

TEST(UpdateRow, OneStatePerVariant) {
  tavimo::update::AvailableUpdate release;
  release.version = "0.9.0";
  // The label uses decimal megabytes: 12,345,678 / 1,000,000 gives 12.3, where dividing by
  // 1,048,576 would give 11.8.
  release.size = 12'345'678;
  release.kind = tavimo::update::ArtifactKind::AppOnly;
  struct Case {
    tavimo::update::UpdateStatus status;
    const char* label;
    const char* button;  // "" none
    bool primary;
  };
  const Case cases[] = {
      {st::Idle{}, "", "Verificar agora", false},
      {st::UpToDate{}, "atualizado", "Verificar agora", false},
      {st::Checking{}, "verificando…", "", false},
      {st::Available{release}, "12.3 MB · só o app", "Atualizar para 0.9.0", true},
      {st::Installing{}, "instalando… o app vai reabrir", "", false},
      {st::AppImageReady{"0.9.0", "/tmp/u/tavimo.AppImage"}, "0.9.0 baixada: feche o app e abra o novo AppImage",
       "Abrir pasta", false},
      {st::Installed{"0.9.0", "/opt/t"}, "0.9.0 instalada: vale ao reabrir", "Reiniciar agora", true},
      {st::Failed{"sem rede"}, "sem rede", "Tentar de novo", false},
  };
  for (const auto& c : cases) {
    const auto m = update_row_model(c.status);
    EXPECT_EQ(m.label, c.label);
    // A missing button reads as the empty string here, so `primary` is compared only in rows that
    // have one.
    EXPECT_EQ(m.button ? m.button->text : "", c.button) << c.label;
    if (m.button) {
      EXPECT_EQ(m.button->primary, c.primary) << c.label;
    }
    EXPECT_FALSE(m.progress);
  }
  release.kind = tavimo::update::ArtifactKind::Setup;
  EXPECT_EQ(update_row_model(st::Available{release}).label, "12.3 MB · instalador completo");
  release.kind = tavimo::update::ArtifactKind::AppImage;
  EXPECT_EQ(update_row_model(st::Available{release}).label, "12.3 MB · AppImage");
}

// The ratios are 512/1024 = 0.5, 1/0 taken as 1/1 = 1, 0/0 taken as 0/1 = 0, and 5000/1000 = 5 cut
// to 1.
TEST(UpdateRow, ProgressIsClampedAndAZeroTotalCountsAsOne) {
  EXPECT_EQ(update_row_model(st::Downloading{512, 1024}).progress, 0.5f);
  EXPECT_EQ(update_row_model(st::Downloading{512, 1024}).progress_text, "50%");
  EXPECT_EQ(update_row_model(st::Downloading{1, 0}).progress, 1.0f);
  EXPECT_EQ(update_row_model(st::Downloading{0, 0}).progress, 0.0f);
  EXPECT_EQ(update_row_model(st::Downloading{5000, 1000}).progress, 1.0f);
}

TEST(UpdateRow, IntentsReachTheWorkerAndTheFolderOpener) {
  tavimo::test::TestApp t;
  // Four checks fill the queue; the fifth leaves one log line and no notice, unlike a refused
  // install.
  for (int i = 0; i < 5; ++i) apply_update_intent(t.app(), update_intent::Check{});
  EXPECT_EQ(t.log().find("verificação de atualização ocupada").size(), 1u);
  EXPECT_TRUE(t->notices.empty());

  std::vector<std::filesystem::path> opened;
  // An opener returns an error text, or nothing on success. This one records the folder it was
  // given and fails.
  const FolderOpener fails = [&](const std::filesystem::path& p) -> std::optional<std::string> {
    opened.push_back(p);
    return "xdg-open ausente";
  };
  apply_update_intent(t.app(), update_intent::OpenFolder{"/tmp/u/tavimo.AppImage"}, fails);
  // A bare file name has an empty parent path, so the opener is not called and no second warning
  // is logged.
  apply_update_intent(t.app(), update_intent::OpenFolder{"tavimo.AppImage"}, fails);
  EXPECT_EQ(opened, std::vector<std::filesystem::path>{"/tmp/u"});
  const auto warned = t.log().find("não abriu a pasta da atualização");
  ASSERT_EQ(warned.size(), 1u);
  ASSERT_NE(warned[0].field("err"), nullptr);
  EXPECT_EQ(*warned[0].field("err"), "xdg-open ausente");
}

TEST(UpdateRow, RestartNowAsksForARestartAndClosesTheWindow) {
  // The restart flag belongs to no App instance, so it is cleared here and again at the end to
  // keep tests independent.
  tavimo::app::clear_restart_request();
  tavimo::test::TestApp t;
  t.publish_update(tavimo::update::status::Installed{"2.1.0", "/opt/x"});
  auto draw = [](tavimo::app::App& a, tavimo::ui::UiContext& ctx) {
    tavimo::ui::PanelScope panel(ctx, "update-row", ctx.screen_rect());
    draw_update_row(a, ctx);
  };
  t.frame(draw);
  ASSERT_TRUE(t.runner().click("Reiniciar agora", tavimo::ui::AccessRole::Button));
  bool closed = false;
  // The click takes effect in a later frame, so the commands of three frames are searched and
  // `closed` keeps an earlier hit.
  for (int i = 0; i < 3; ++i)
    for (const auto& c : t.frame(draw).commands) closed = closed || std::holds_alternative<tavimo::ui::viewport::Close>(c);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(t->quitting);
  EXPECT_TRUE(tavimo::app::restart_requested());
  tavimo::app::clear_restart_request();
}

}  // namespace
