#include <gtest/gtest.h>

#include "app/ui/transmit/triggers.hpp"

namespace {

using namespace tavimo::ui::transmit;
using tavimo::update::UpdateCommand;

TEST(UpdateRow, CommandsBeyondTheQueueOfFourAreBusy) {
  auto [commands, worker] = tavimo::core::make_channel<UpdateCommand>(4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(send_update_command(commands, UpdateCommand::Install), UpdateSend::Queued);
  EXPECT_EQ(send_update_command(commands, UpdateCommand::Install), UpdateSend::Busy);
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
  request_update_install(t.app());
  ASSERT_EQ(t->notices.size(), 1u);
  EXPECT_EQ(t->notices[0].text, "atualização ocupada, tente de novo");
  EXPECT_EQ(t->notices[0].kind, tavimo::app::NoticeKind::Error);
  EXPECT_EQ(t->notices[0].created, t.clock().now());
  int queued = 0;
  while (t.update_commands().try_recv()) ++queued;
  EXPECT_EQ(queued, 4);
}

}  // namespace
