/*
 * Checks how a process is read from /proc and told apart from a later one with the same pid. The
 * parser tests feed fixed text and root_processes gets made-up lists, so they do not depend on the
 * machine. The read tests start a real child, compare its identity with known facts and then end
 * it. A pid together with its creation time is the identity that the other checks rest on.
 */
#include "app/audio_mixer/process_identity.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

// The C library's own variable, so it is declared at global scope; inside the namespace the name
// would mean a different variable.
extern char** environ;

namespace tavimo::audio_mixer {
namespace {

// 52 fields after the command name, as Linux writes them; the starttime (22nd field) is 4242.
std::string stat_line(const std::string& comm, const std::string& ppid = "77") {
  return "1234 (" + comm + ") S " + ppid + " 1234 1234 0 -1 4194560 100 0 0 0 3 1 0 0 20 0 1 0 4242 1000 200 " +
         "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
}

TEST(ProcessIdentityStat, FieldsAreCountedAfterTheLastParenthesis) {
  struct Case {
    std::string line;
    std::optional<ProcStat> expected;
  };
  // A command name may hold spaces and parentheses. In the third case, counting from the first
  // closing parenthesis would read parent 9 instead of 77. A number with trailing letters such as
  // "7x", a line with too few fields and a line without parentheses all give no result.
  const Case cases[] = {
      {stat_line("player"), ProcStat{77, 4242}},
      {stat_line("a) (b"), ProcStat{77, 4242}},
      {stat_line("x) S 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 (y"), ProcStat{77, 4242}},
      {stat_line("with space"), ProcStat{77, 4242}},
      {stat_line("p", "7x"), std::nullopt},
      {"1234 (p) S 77 1 2", std::nullopt},
      {"1234 p S 77", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_proc_stat(c.line);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->parent_pid, c.expected->parent_pid) << c.line;
      EXPECT_EQ(got->start_ticks, c.expected->start_ticks) << c.line;
    }
  }
}

TEST(ProcessIdentityStat, BootSecondsFromTheBtimeLine) {
  EXPECT_EQ(parse_boot_seconds("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000u);
  EXPECT_EQ(parse_boot_seconds("cpu 1\nbtime x\n"), std::nullopt);
  EXPECT_EQ(parse_boot_seconds("cpu 1\n"), std::nullopt);
}

TEST(ProcessIdentityPath, LowerCaseWithUnicodeMappingAndReplacement) {
  EXPECT_EQ(lower_case_path("/USR/Bin/Player"), "/usr/bin/player");
  EXPECT_EQ(lower_case_path("/opt/ÉCRAN/ΣΩ"), "/opt/écran/σω");
  // The byte ff is not valid UTF-8 and becomes U+FFFD, which is ef bf bd. The literals are split
  // because B and b are hex digits and would otherwise be read as part of the escape.
  EXPECT_EQ(lower_case_path("/tmp/a\xff" "B"), "/tmp/a\xef\xbf\xbd" "b");
}

TEST(ProcessIdentityRoots, ChildrenOfListedParentsOfTheSameImageAreDropped) {
  const ProcessIdentity parent{10, 1, "/usr/bin/browser", 100};
  const ProcessIdentity child{11, 10, "/usr/bin/browser", 200};
  const ProcessIdentity older_child{12, 10, "/usr/bin/browser", 50};  // parent id recycled after it started
  const ProcessIdentity other_image{13, 10, "/usr/bin/helper", 300};
  const ProcessIdentity lone{20, 1, "/usr/bin/browser", 400};
  struct Case {
    std::vector<ProcessIdentity> list;
    std::vector<ProcessIdentity> roots;
  };
  // A child is dropped when its parent is in the list, has the same image and started earlier: 200
  // is after 100, so it goes, but 50 is before and stays. A child whose parent is not listed stays
  // too, and the order of the list does not matter.
  const Case cases[] = {
      {{parent, child}, {parent}},
      {{child, parent}, {parent}},
      {{parent, older_child}, {parent, older_child}},
      {{parent, other_image}, {parent, other_image}},
      {{child, lone}, {child, lone}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(root_processes(c.list), c.roots);
}

// Returns 0 when the spawn fails. The caller has to kill the child and wait for it, or it stays
// behind as a zombie.
pid_t spawn_sleeper() {
  const char* argv[] = {"sleep", "30", nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 0;
  return pid;
}

TEST(ProcessIdentityRead, OwnProcessAndAChildStartedAfterNow) {
  const auto& own = own_process_identity();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(own->parent_pid, 0u);
  EXPECT_EQ(own->image_path, lower_case_path(std::filesystem::read_symlink("/proc/self/exe").string()));
  EXPECT_GE(own->creation_time, boot_file_time());

  std::uint64_t before = file_time_now();
  pid_t child = spawn_sleeper();
  ASSERT_GT(child, 0);
  auto id = ProcessIdentity::read(static_cast<std::uint32_t>(child), 5);
  ASSERT_TRUE(id);
  // read stores the parent it is given without looking it up, so 5 comes back unchanged;
  // process_parent is the one that reports the real parent.
  EXPECT_EQ(id->parent_pid, 5u);
  EXPECT_EQ(process_parent(static_cast<std::uint32_t>(child)), static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(std::filesystem::path(id->image_path).filename(), "sleep");
  // Start ticks are whole clock ticks (10 ms): a child started after `before` is at most one tick earlier.
  EXPECT_GE(id->creation_time + 100'000, before);
  EXPECT_LE(id->creation_time, file_time_now());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(ProcessIdentityRead, StillSameUntilTheProcessExits) {
  pid_t child = spawn_sleeper();
  ASSERT_GT(child, 0);
  auto id = ProcessIdentity::read(static_cast<std::uint32_t>(child), static_cast<std::uint32_t>(getpid()));
  ASSERT_TRUE(id);
  auto handle = process_still_same(*id);
  ASSERT_TRUE(handle);
  EXPECT_GE(handle->fd, 0);

  ProcessIdentity later = *id;
  later.creation_time += 1;  // the same id with another start: a reused pid
  EXPECT_FALSE(process_still_same(later));

  kill(child, SIGKILL);
  // A pidfd becomes readable when its process exits, even before anyone waits for it. Polling
  // here, ahead of waitpid, makes sure the next check meets an exited process whose pid is still
  // taken.
  pollfd exited{handle->fd, POLLIN, 0};
  ASSERT_EQ(poll(&exited, 1, 10'000), 1) << "the pidfd reports the exit";
  EXPECT_FALSE(process_still_same(*id)) << "an exited process not yet reaped is not the same";
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(process_still_same(*id));
  EXPECT_FALSE(ProcessIdentity::read(static_cast<std::uint32_t>(child), 0));
}

}  // namespace
}  // namespace tavimo::audio_mixer
