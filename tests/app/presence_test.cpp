/*
 * Tests the Discord presence from text to socket. The first group checks the pure functions that
 * turn a state into lines, a link and JSON. The fixture group drives the presence machine by hand:
 * apply() stores a command, pass() acts or says how long to wait, and a manual clock moves time,
 * while a fake Discord on a local socket records what arrives. The last test runs the real worker
 * loop on a thread. The timing rules are 15 s between changes, 60 s between refreshes and 30 s
 * between connection attempts.
 */
#include "app/presence.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/discord_ipc.hpp"
#include "tests/app/fake_discord.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tavimo;
using namespace std::chrono_literals;
using app::PresenceState;

// The rows also fix the priority: transmitting wins and shows watchers instead of members, then
// watching someone, then a room link, then waiting. With 5 members and 1 watcher the second line
// is "1 assistindo".
TEST(PresenceText, Situations) {
  struct Case {
    PresenceState state;
    const char* details;
    const char* status;
  } cases[] = {
      {{.transmitting = true}, "Transmitindo a tela", "ninguém assistindo ainda"},
      {{.members = 5, .watchers = 1, .transmitting = true}, "Transmitindo a tela", "1 assistindo"},
      {{.watchers = 7, .transmitting = true}, "Transmitindo a tela", "7 assistindo"},
      {{.watch_link = "https://h/?room=r", .watching = "Ana", .members = 1}, "Assistindo Ana", "sozinho na sala"},
      {{.watch_link = "https://h/?room=r", .members = 4}, "Na sala", "4 na sala"},
      {{.members = 2}, "Aguardando uma sala", "2 na sala"},
      {{}, "Aguardando uma sala", "sozinho na sala"},
  };
  for (const auto& c : cases) {
    auto t = app::presence_activity_text(c.state);
    EXPECT_EQ(t.details, c.details);
    EXPECT_EQ(t.state, c.status);
  }
}

TEST(PresenceText, ClampedTo128Characters) {
  std::string name(200, 'x');
  auto t = app::presence_activity_text({.watching = name});
  EXPECT_EQ(core::count_scalars(t.details), 128u);
  // The limit covers the whole line: 11 characters of "Assistindo " plus 116 of the name plus the
  // ellipsis make 128.
  EXPECT_EQ(t.details, "Assistindo " + std::string(116, 'x') + "…");
  std::string accents;
  for (int i = 0; i < 128; ++i) accents += "é";
  EXPECT_EQ(app::clamp_presence_text(accents), accents) << "128 characters are kept, whatever their bytes";
  // Each "é" takes two bytes in UTF-8, so 127 kept characters are 254 bytes. Cutting by bytes
  // could split a character in half.
  EXPECT_EQ(app::clamp_presence_text(accents + "é"), accents.substr(0, 127 * 2) + "…");
}

TEST(PresenceText, ActivityAndWatchLink) {
  // The page link is derived from the server address: wss becomes https, ws becomes http, a
  // missing scheme means https, and trailing slashes are dropped before "/?room=" is added.
  EXPECT_EQ(app::presence_watch_link("wss://sala.example.net//", "c1"), "https://sala.example.net/?room=c1");
  EXPECT_EQ(app::presence_watch_link("ws://10.0.0.5:8080", "c 1"), "http://10.0.0.5:8080/?room=c 1");
  EXPECT_EQ(app::presence_watch_link("http://h/", "r"), "http://h/?room=r");
  EXPECT_EQ(app::presence_watch_link("h", "r"), "https://h/?room=r");

  // Both sides are parsed, so key order and spacing don't matter. The bare state below must leave
  // the optional keys out altogether.
  auto full = nlohmann::json::parse(app::presence_activity_json(
      {.started_at = 1700000000, .watch_link = "https://h/?room=r", .members = 3, .watchers = 2, .transmitting = true}));
  EXPECT_EQ(full, nlohmann::json::parse(R"({"details":"Transmitindo a tela","state":"2 assistindo",
      "timestamps":{"start":1700000000},"assets":{"large_image":"tavimo","large_text":"tavimo"},
      "buttons":[{"label":"Assistir na página","url":"https://h/?room=r"}]})"));
  auto bare = nlohmann::json::parse(app::presence_activity_json({}));
  EXPECT_FALSE(bare.contains("timestamps"));
  EXPECT_FALSE(bare.contains("buttons"));
}

namespace {

// Order of the members matters: the fake must be listening before a connection is tried, and the
// machine is built on the client declared above it.
struct PresenceFixture : ::testing::Test {
  test::TempDir dir;
  std::unique_ptr<test::FakeDiscord> discord = std::make_unique<test::FakeDiscord>(dir.path() / "discord-ipc-0");
  platform::IpcDiscordClient client{dir.path(), "4242"};
  app::PresenceMachine machine{client};
  core::ManualClock clock;
  core::Instant start = clock.now();

  static PresenceState named(const char* who) { return {.watch_link = "https://h/?room=r", .watching = who}; }
  // Passes until the machine wants to wait; returns that wait.
  core::Duration settle() {
    for (int i = 0; i < 10; ++i)
      if (auto w = machine.pass(clock.now()); w > core::Duration::zero()) return w;
    ADD_FAILURE() << "the machine kept acting";
    return {};
  }
  // Times are counted from the start of the test, not from the previous step.
  void at(core::Duration t) { clock.advance_to(start + t); }
  std::vector<std::string> details() const {
    std::vector<std::string> out;
    for (const auto& a : discord->activities()) {
      const auto& args = a["args"];
      out.push_back(args.contains("activity") ? args["activity"]["details"].get<std::string>() : "<clear>");
    }
    return out;
  }
};

}  // namespace

TEST_F(PresenceFixture, ChangesAreSentAtMostEvery15SecondsNewestOnly) {
  ASSERT_TRUE(discord->ok());
  machine.apply(app::PresenceUpdate{named("A")});
  EXPECT_EQ(settle(), 60s);
  EXPECT_EQ(discord->client_id(), "4242");
  EXPECT_EQ(details(), (std::vector<std::string>{"Assistindo A"}));
  auto first = discord->activities()[0];
  EXPECT_EQ(first["cmd"], "SET_ACTIVITY");
  EXPECT_EQ(first["args"]["pid"], static_cast<int>(::getpid()));

  // A went out at 0 s, so the next change may go at 15 s: asked at 2 s the wait is 13 s, at 5 s it
  // is 10 s. C replaces the pending B, which is never sent.
  at(2s);
  machine.apply(app::PresenceUpdate{named("B")});
  EXPECT_EQ(settle(), 13s);
  at(5s);
  machine.apply(app::PresenceUpdate{named("C")});
  EXPECT_EQ(settle(), 10s);
  at(15s);
  EXPECT_EQ(settle(), 60s);
  EXPECT_EQ(details(), (std::vector<std::string>{"Assistindo A", "Assistindo C"}));
  EXPECT_EQ(discord->connections(), 1);
}

TEST_F(PresenceFixture, UnchangedActivityIsRefreshedEvery60SecondsEvenWhenRefused) {
  discord->set_refuse(true);
  core::log::Capture logs;
  machine.apply(app::PresenceUpdate{named("A")});
  settle();
  EXPECT_EQ(logs.find("presença do Discord recusada").size(), 1u);
  // The refused send at 0 s still counts as the last one, so at 59 s there is 1 s left until the
  // refresh.
  at(59s);
  EXPECT_EQ(settle(), 1s) << "a refusal is not retried before the refresh";
  at(60s);
  settle();
  EXPECT_EQ(details().size(), 2u);
  machine.apply(app::PresenceUpdate{named("A")});  // the same state again changes nothing
  EXPECT_EQ(settle(), 60s);
  EXPECT_EQ(details().size(), 2u);
}

TEST_F(PresenceFixture, ClearWhileDisconnectedNeverConnects) {
  machine.apply(app::PresenceClear{});
  // With nothing shown and no connection there is nothing to clear, so the machine takes its long
  // idle wait without opening a socket.
  EXPECT_EQ(settle(), 3600s);
  at(100s);
  EXPECT_EQ(settle(), 3600s);
  EXPECT_EQ(discord->connections(), 0);
}

TEST_F(PresenceFixture, DiscordClosedIsRetriedEvery30Seconds) {
  discord.reset();  // nobody listens; the socket file stays behind
  core::log::Capture logs;
  machine.apply(app::PresenceUpdate{named("A")});
  EXPECT_EQ(settle(), 30s);
  auto lines = logs.find("Discord não está aberto; presença adiada");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, core::log::Level::Debug);
  // The failed attempt at 0 s sets the next one for 30 s. Passes at 10 s and 29 s just report the
  // rest, 20 s and 1 s, even though Discord is back by the second.
  at(10s);
  EXPECT_EQ(settle(), 20s);
  // A Unix socket can't be bound to a path that already exists, so the stale file is removed
  // before the new listener starts.
  std::filesystem::remove(dir.path() / "discord-ipc-0");
  discord = std::make_unique<test::FakeDiscord>(dir.path() / "discord-ipc-0");
  at(29s);
  EXPECT_EQ(settle(), 1s);
  EXPECT_EQ(discord->connections(), 0);
  at(30s);
  EXPECT_EQ(settle(), 60s);
  EXPECT_EQ(details(), (std::vector<std::string>{"Assistindo A"}));
}

TEST_F(PresenceFixture, ClearAndStopWhileConnected) {
  machine.apply(app::PresenceUpdate{named("A")});
  settle();
  at(20s);
  machine.apply(app::PresenceClear{});
  EXPECT_EQ(settle(), 3600s);
  EXPECT_EQ(details(), (std::vector<std::string>{"Assistindo A", "<clear>"}));

  at(40s);
  machine.apply(app::PresenceUpdate{named("B")});
  settle();
  // False tells the caller to stop looping; finish() then clears and disconnects. The clock hasn't
  // moved since B was sent, so this last clear doesn't wait for the 15 s gap.
  EXPECT_FALSE(machine.apply(app::PresenceStop{}));
  machine.finish();
  ASSERT_TRUE(discord->wait_for([&] { return discord->closed_connections() == 1; }));
  EXPECT_EQ(details(), (std::vector<std::string>{"Assistindo A", "<clear>", "Assistindo B", "<clear>"}));
}

TEST_F(PresenceFixture, LostConnectionReconnectsUnderTheRulesAndResends) {
  machine.apply(app::PresenceUpdate{named("A")});
  settle();
  discord->drop_client();
  // Waits until the fake has really closed its end, so that the send at 20 s meets a dead
  // connection.
  ASSERT_TRUE(discord->wait_for([&] { return discord->closed_connections() == 1; }));
  core::log::Capture logs;
  at(20s);
  machine.apply(app::PresenceUpdate{named("B")});
  EXPECT_EQ(settle(), 10s) << "connected at 0 s, so the next attempt waits for 30 s";
  EXPECT_EQ(logs.find("presença do Discord perdida; reconectando depois").size(), 1u);
  EXPECT_FALSE(machine.connected());
  // Two rules apply in turn: the reconnection is allowed at 30 s, but the failed send at 20 s
  // holds the next one until 35 s. B is then sent again, since it never arrived.
  at(30s);
  EXPECT_EQ(settle(), 5s) << "reconnected; the last send attempt was at 20 s";
  at(35s);
  settle();
  EXPECT_EQ(details(), (std::vector<std::string>{"Assistindo A", "Assistindo B"}));
  EXPECT_EQ(discord->connections(), 2);
}

// No PresenceStop is sent: closing the channel alone must make the worker clear the presence and
// return, or join() would hang. The socket is number 3, so the client has to look beyond number 0.
TEST(PresenceWorker, EndsWhenEverySenderIsGone) {
  test::TempDir dir;
  test::FakeDiscord discord(dir.path() / "discord-ipc-3");
  platform::IpcDiscordClient client(dir.path(), "1");
  auto [tx, rx] = core::make_channel<app::PresenceCommand>(16);
  std::thread worker([&, rx = std::move(rx)]() mutable { app::presence_worker(std::move(rx), client); });
  ASSERT_TRUE(tx.send(app::PresenceUpdate{{.members = 3}}));
  ASSERT_TRUE(discord.wait_for([&] { return discord.activities().size() == 1; }));
  tx.reset();
  worker.join();
  EXPECT_TRUE(discord.wait_for([&] { return discord.activities().size() == 2; })) << "the final clear";
}
