/*
 * Runs the built program with --dry-run against an Xvfb server of its own and checks the exit
 * status and the monitor parts of the printed report.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/app_process.hpp"
#include "tests/support/component.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"

namespace tavimo {
namespace {

// Runs the program with only the given environment and returns its standard output and exit status.
std::pair<int, std::string> run_app(std::vector<std::string> args, std::vector<std::string> env) {
  return testing::run_program_output(TAVIMO_APP_BINARY, std::move(args), std::move(env));
}

TEST(X11DryRun, ReportListsTheXvfbMonitor) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_program("Xvfb"), "Xvfb");
  auto server = testing::Xvfb::start("1024x768x24");
  ASSERT_NE(server, nullptr);
  test::TempDir home;
  std::string h = home.path().string();
  // Home, runtime, data and config paths all lie in the temporary directory, so the user's own
  // settings don't reach the report.
  auto [status, out] = run_app({"--dry-run"}, {"DISPLAY=" + server->display(), "HOME=" + h, "XDG_RUNTIME_DIR=" + h,
                                               "XDG_DATA_HOME=" + h + "/data", "XDG_CONFIG_HOME=" + h + "/config",
                                               "NO_COLOR=1", "PATH=/usr/bin:/bin"});
  EXPECT_EQ(status, 0);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test: the sources section must open the output.
  EXPECT_EQ(out.rfind("fontes:\n  1: screen (1024x768)\nelementos obrigatórios:\n", 0), 0u) << out;
  EXPECT_NE(out.find("telas:\n  screen (0, 0): SDR · 8 bits\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("telas: (nenhuma)"), std::string::npos);
}

}  // namespace
}  // namespace tavimo
