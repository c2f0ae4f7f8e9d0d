/*
 * Starts real child processes through plain_launcher and checks what they receive, how long a wait
 * lasts and which exit code comes back. One test uses a shell script that records its arguments,
 * the other a short sleep.
 */
#include "platform/plain_launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.hpp"

namespace tavimo::platform {
namespace {

TEST(SurroundDriverLauncher, ArgumentVectorAndExitCodeThroughWaitpid) {
  ::tavimo::test::TempDir dir;
  const auto program = dir.path() / "fake installer";
  const auto record = dir.path() / "argv";
  {
    // The block closes the script before it is launched, as Linux refuses to execute a file that
    // is still open for writing.
    std::ofstream script(program);
    // Each argument goes on a line of its own, so a parameter string split at its spaces would
    // show up as extra lines.
    script << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string()
           << "'\nexit 3\n";
  }
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  auto process = plain_launcher().launch(program, "--install-surround-driver; rm -rf x");
  ASSERT_TRUE(process) << process.error().message;
  const auto& clock = core::system_clock();
  ASSERT_TRUE((*process)->wait_until(clock, clock.now() + std::chrono::seconds(10)));
  EXPECT_EQ((*process)->exit_code(), 3u);
  std::stringstream text;
  text << std::ifstream(record).rdbuf();
  EXPECT_EQ(text.str(), program.string() + "\n--install-surround-driver; rm -rf x\n")
      << "the program, then the parameters as one argument, never through a shell";

  auto missing = plain_launcher().launch(dir.path() / "absent", "x");
  EXPECT_FALSE(missing);
}

TEST(SurroundDriverLauncher, WaitEndsAtTheDeadline) {
  auto process = plain_launcher().launch("/bin/sleep", "0.3");
  ASSERT_TRUE(process);
  // The manual clock is never advanced, so the deadline equals the present and the wait must
  // return false without blocking. While the child still sleeps there is no exit code.
  core::ManualClock clock;
  EXPECT_FALSE((*process)->wait_until(clock, clock.now())) << "a deadline already passed";
  EXPECT_FALSE((*process)->exit_code());
  const auto& real = core::system_clock();
  EXPECT_TRUE((*process)->wait_until(real, real.now() + std::chrono::seconds(5)));
  EXPECT_EQ((*process)->exit_code(), 0u);
}

}  // namespace
}  // namespace tavimo::platform
