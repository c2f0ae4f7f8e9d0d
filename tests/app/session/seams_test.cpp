// The seams compile on their own and can be implemented by a side above the session.
#include "app/session/reception.hpp"
#include "app/session/session_command.hpp"
#include "app/session/transmit_side.hpp"

#include <gtest/gtest.h>

namespace tavimo::session {
namespace {

TEST(SessionCommands, VariantOrderAndNames) {
  EXPECT_EQ(SessionCommand(command::Join{}).index(), 0u);
  EXPECT_EQ(SessionCommand(command::SetMixer{}).index(), 5u);
  EXPECT_EQ(SessionCommand(command::Watch{}).index(), 12u);
  EXPECT_EQ(SessionCommand(command::SetLayer{}).index(), 16u);
  EXPECT_EQ(SessionCommand(command::SaveClip{}).index(), 20u);
  EXPECT_EQ(SessionCommand(command::RevokeControl{}).index(), 26u);
  EXPECT_EQ(SessionCommand(command::Leave{}).index(), 27u);
  EXPECT_EQ(command_name(command::Join{"wss://x", "sala", "segredo", {}, {}}), "Join");
  EXPECT_EQ(command_name(command::SetControlIdleLimit{}), "SetControlIdleLimit");
}

}  // namespace
}  // namespace tavimo::session
