// "--tone-map-reference" run as the program, in a temporary folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"
#include "tests/support/file_text.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// The status stays -1 when the program could not be started or did not exit by itself, for example
// after a signal. No real exit code has that value.
struct Result {
  int status = -1;
  std::string out, err;
};

using tavimo::testing::slurp;

// Starts the program with its two output streams sent to files in the given folder and waits for
// it to end, so both files are complete when they are read back.
Result run_app(const fs::path& cwd, std::vector<std::string> args) {
  fs::path out = cwd / "stdout.txt", err = cwd / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  args.insert(args.begin(), TAVIMO_APP_BINARY);
  // The pointers lead into the strings of args, so args must not change after this loop. The list
  // has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Result r;
  if (posix_spawn(&pid, TAVIMO_APP_BINARY, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

}  // namespace

TEST(ToneMapCommandProcess, WritesRawPngAndSummary) {
  tavimo::test::TempDir dir;
  fs::path in = dir.path() / "in.rgba64";
  std::string frame;
  // The length 8 is given because the pixel contains zero bytes, which would otherwise end the
  // string early. Sixteen pixels of 8 bytes make the 4×4 frame.
  for (int i = 0; i < 16; ++i) frame += std::string("\xff\xff\x00\x80\x00\x00\x00\x00", 8);
  std::ofstream(in, std::ios::binary) << frame;
  fs::path out = dir.path() / "out.rgba";
  auto r = run_app(dir.path(), {"--tone-map-reference", in.string(), "4", "4", out.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, out.string() + ": 4×4 RGBA8, pico 1000 nits\n");
  EXPECT_EQ(r.err, "");
  // 16 pixels at 4 bytes each.
  EXPECT_EQ(slurp(out).size(), 64u);
  EXPECT_EQ(slurp(dir.path() / "out.png").substr(1, 3), "PNG");

  fs::path grid = dir.path() / "grid.rgba";
  // The grid run keeps 4 of the 16 pixels, so the file has 4 × 4 = 16 bytes, and no PNG is written
  // beside it.
  r = run_app(dir.path(), {"--tone-map-reference", in.string(), "4", "4", grid.string(), "4000", "2", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, grid.string() + ": grade 2/0 de 4×4 (4 pixels) RGBA8, pico 4000 nits\n");
  EXPECT_EQ(slurp(grid).size(), 16u);
  EXPECT_FALSE(fs::exists(dir.path() / "grid.png"));

  // With too few arguments the usage text goes to the error stream, yet the exit status is still
  // 0. The rfind from position 0 is a test for a prefix.
  r = run_app(dir.path(), {"--tone-map-reference", in.string(), "4"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("uso: --tone-map-reference ", 0), 0u) << r.err;
}
