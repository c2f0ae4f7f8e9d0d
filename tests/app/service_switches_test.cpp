// The link, notification and presence switches, run as the real program in temporary folders.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "app/builtin.hpp"
#include "tests/app/fake_discord.hpp"
#include "tests/support/temp_dir.hpp"

using namespace tavimo;
namespace fs = std::filesystem;

namespace {

// Runs the built program through a shell and compares its exit status and exact output with the
// expected text. A test keeps one temporary folder for all its runs, so what one run registers is
// there for the next, while the user's own folders stay out of it. The link test goes through
// check, register, check, unregister and check; the presence test opens a fake Discord socket in
// the runtime folder before it starts the program, then reads what arrived there.
struct ProgramRun {
  int status = -1;
  std::string out;
};

// Runs the program with the given switch in `dir` (as home, data, config and runtime folder).
ProgramRun run_program(const fs::path& dir, const std::string& args) {
  // Standard error joins the captured text, so colours and logging are turned off to keep the
  // exact comparisons stable.
  std::string cmd = "env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR=" + dir.string() + " HOME=" + dir.string() +
                    " XDG_DATA_HOME=" + (dir / "data").string() + " XDG_CONFIG_HOME=" + (dir / "config").string() +
                    " NO_COLOR=1 SPDLOG_LEVEL=off " TAVIMO_APP_BINARY " " + args + " 2>&1";
  ProgramRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = ::pclose(p);
  // Death by a signal gives -1, the same value as a failed popen, so neither can pass for exit
  // status 0.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace

TEST(LinkSwitches, CheckRegisterUnregister) {
  test::TempDir dir;
  std::string exe = fs::canonical(TAVIMO_APP_BINARY).string();
  std::string example = "exemplo: tavimo://join?server=sala.tavimo-app.net&room=c1\n";

  ProgramRun check = run_program(dir.path(), "--check-link");
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, "esquema tavimo://: não registrado (" + exe + ")\n" + example);

  ProgramRun reg = run_program(dir.path(), "--register-link");
  EXPECT_EQ(reg.status, 0);
  EXPECT_EQ(reg.out, "esquema tavimo:// registrado para " + exe + "\n");
  EXPECT_TRUE(fs::exists(dir.path() / "data/applications/tavimo-app-url.desktop"));
  EXPECT_EQ(run_program(dir.path(), "--check-link").out, "esquema tavimo://: registrado (" + exe + ")\n" + example);

  ProgramRun unreg = run_program(dir.path(), "--unregister-link");
  EXPECT_EQ(unreg.status, 0);
  EXPECT_EQ(unreg.out, "esquema tavimo:// removido\n");
  // Comparing with the first check shows that unregistering brings back the starting state.
  EXPECT_EQ(run_program(dir.path(), "--check-link").out, check.out);
}

TEST(PresenceSwitch, ShowsTheSampleThenClearsIt) {
  test::TempDir dir;
  test::FakeDiscord discord(dir.path() / "discord-ipc-0");
  ASSERT_TRUE(discord.ok());
  ProgramRun r = run_program(dir.path(), "--presence-test +1");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("aplicativo: ") + app::kDiscordApplicationId +
                       "\npresença: Transmitindo a tela · 2 assistindo · botão -> https://sala.tavimo-app.net/?room=c1\n"
                       "mostrando por 1 s (Discord precisa estar aberto)…\npresença limpa\n");
  EXPECT_EQ(discord.client_id(), app::kDiscordApplicationId);
  // The program has already exited, but the fake may notice the closed connection a little later,
  // so wait before reading the activities.
  ASSERT_TRUE(discord.wait_for([&] { return discord.closed_connections() == 1; }));
  auto sent = discord.activities();
  ASSERT_EQ(sent.size(), 2u) << "the activity, then the clear on the way out";
  const auto& activity = sent[0]["args"]["activity"];
  EXPECT_EQ(activity["state"], "2 assistindo");
  EXPECT_EQ(activity["buttons"][0]["url"], "https://sala.tavimo-app.net/?room=c1");
  EXPECT_TRUE(activity["timestamps"]["start"].is_number_integer());
  // The clear is a message of the same kind whose args have no activity key.
  EXPECT_FALSE(sent[1]["args"].contains("activity"));
}
