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
