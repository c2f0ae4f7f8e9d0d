// App::send_command, App::join_room and the update check over the fake session.
#include <gtest/gtest.h>

#include "app/ui/texts.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace tavimo::app {
namespace {

using test::TestApp;

TEST(AppObjectCommands, SeventeenthCommandOfOneFrameIsDroppedWithWarning) {
  TestApp t;
  t.session().take();  // the clip settings of start-up
  t.log().records();
  // The stream number marks each command. Numbers 0 to 15 are kept and 16 is lost, so a full queue
  // refuses the newest command and does not push out the oldest.
  for (int i = 0; i < 17; ++i) t->send_command(session::command::SetVolume{static_cast<std::uint64_t>(i), 0.5f});
  auto sent = t.session().take();
  ASSERT_EQ(sent.size(), 16u);
  EXPECT_EQ(std::get<session::command::SetVolume>(sent.back()).stream, 15u);
  auto warned = t.log().find(ui_texts::kSessionBusy);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, core::log::Level::Warn);
  // The field is returned as a pointer, so its presence is asserted before it is read.
  ASSERT_NE(warned[0].field("command"), nullptr);
  EXPECT_EQ(*warned[0].field("command"), "SetVolume");
}

TEST(AppObjectCommands, ClosedSessionDropsWithTheSameWarning) {
  TestApp t;
  // A closed session is handled like a full one: the command is dropped, and the log line is the
  // sign of it.
  t.session().closed = true;
  t->send_command(session::command::Leave{});
  EXPECT_EQ(t.log().find(ui_texts::kSessionBusy).size(), 1u);
}

// One set of stored settings and the Join command expected from them. An empty want_name means the
// command carries no name at all, which differs from an empty text.
struct JoinCase {
  const char* name;
  const char* url;
  const char* room;
  const char* token;
  const char* nickname;
  const char* want_server;
  const char* want_room;
  const char* want_token;
  std::optional<std::string> want_name;
};

TEST(AppObjectCommands, JoinTrimsAndSendsTheNameOnlyWithoutTokenOrWithShareToken) {
  const JoinCase cases[] = {
      {"blanks trimmed", "  wss://sala.example:9000 \t", " sala_1 ", "", " Ana ", "wss://sala.example:9000", "sala_1", "",
       "Ana"},
      {"invite token hides the name", "wss://h", "r", " abc.def ", "Ana", "wss://h", "r", "abc.def", std::nullopt},
      {"share token keeps the name", "wss://h", "r", "s1.xyz", "Ana", "wss://h", "r", "s1.xyz", "Ana"},
      {"blank token is none", "wss://h", "r", "   ", "Ana", "wss://h", "r", "", "Ana"},
      {"blank nickname is none", "wss://h", "r", "", "  ", "wss://h", "r", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    // Removes what start-up sent, so that the Join is the only command counted below.
    t.session().take();
    t->user_settings.url = c.url;
    t->user_settings.room = c.room;
    t->user_settings.join_token = c.token;
    t->user_settings.nickname = c.nickname;
    t->join_room();
    auto sent = t.session().take();
    ASSERT_EQ(sent.size(), 1u);
    const auto& join = std::get<session::command::Join>(sent[0]);
    EXPECT_EQ(join.server, c.want_server);
    EXPECT_EQ(join.room, c.want_room);
    EXPECT_EQ(join.token, c.want_token);
    EXPECT_EQ(join.name, c.want_name);
    // The device id is not in the table because it comes from the settings that the App completed
    // at start-up.
    EXPECT_EQ(join.device, t->user_settings.device_id);
  }
}

TEST(AppObjectCommands, UpdateCheckRecordsItsTimeEvenWhenTheQueueIsFull) {
  TestApp t;
  // Four requests fill the update queue, and nothing takes them out during the test.
  for (int i = 0; i < 4; ++i) t->request_update_check();
  EXPECT_TRUE(t.log().find(ui_texts::kUpdateBusy).empty());
  // Without this step all five requests would share one time, and the check on last_update_check
  // could not tell whether the refused one was recorded.
  t.clock().advance(std::chrono::seconds(3));
  t->request_update_check();
  EXPECT_EQ(t.log().find(ui_texts::kUpdateBusy).size(), 1u);
  EXPECT_EQ(t->last_update_check, t.clock().now());
  int checks = 0;
  while (t.update_commands().try_recv()) ++checks;
  // The fifth request left its time and a log line but did not enter the queue.
  EXPECT_EQ(checks, 4);
}

TEST(AppObjectCommands, PublishedUpdateStatusReplacesTheCellAndAsksForARepaint) {
  TestApp t;
  t.frame();
  t.publish_update(update::status::Checking{});
  EXPECT_TRUE(std::holds_alternative<update::status::Checking>(t->update_status->get()));
  // A deadline on the signal means that a repaint is pending, so the new status gets drawn without
  // any input from the user.
  EXPECT_TRUE(t.ui().repaint_signal()->deadline().has_value());
}

}  // namespace
}  // namespace tavimo::app
