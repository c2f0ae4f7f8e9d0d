// Desktop entries as launchers read them: every entry written must pass desktop-file-validate, and the Exec
// value must give back the executable's path exactly.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/shortcut.hpp"
#include "platform/url_scheme.hpp"
#include "tests/support/component.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/file_text.hpp"

// Passed to posix_spawnp so that the child runs with this process's environment. POSIX leaves the
// declaration to the program.
extern char** environ;

using namespace tavimo;
namespace fs = std::filesystem;

namespace {

using tavimo::testing::slurp;

// status keeps -1 when the pipe or the spawn fails, and also gets -1 when the child ends by a
// signal, so it can't be mistaken for an exit code.
struct RunResult {
  int status = -1;
  std::string output;
};

// Runs a program found through PATH and collects its stdout and stderr, in one string, through a
// pipe. args[0] is the program name, so args must not be empty.
RunResult run(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  // The pointers aim into args, which stays unchanged until the spawn is done.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go before reading: while it is open, read never
  // reports the end of the output and the loop below would hang.
  close(out[1]);
  RunResult result;
  char buf[512];
  // Output is drained before waitpid, since a child that fills the pipe would otherwise block and
  // never exit.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) result.output.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  // The spawn failed, so there is no child to wait for and pid means nothing.
  if (r != 0) return result;
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The Exec value's first argument as the Desktop Entry Specification reads it: string escapes first, then the quoting.
std::string exec_first_argument(const std::string& value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      // Any other escaped character stands for itself, which is how a doubled backslash becomes
      // one.
      unescaped.push_back(n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
    } else {
      unescaped.push_back(value[i]);
    }
  }
  std::string arg;
  std::size_t i = 1;  // after the opening quote
  for (; i < unescaped.size() && unescaped[i] != '"'; ++i) {
    // Skips the backslash and takes the next character as it is, so an escaped quote doesn't end
    // the argument.
    if (unescaped[i] == '\\') ++i;
    arg.push_back(unescaped[i]);
  }
  std::string out;
  for (std::size_t j = 0; j < arg.size(); ++j) {
    out.push_back(arg[j]);
    // "100%%" gives "100%", and "%%u" gives a literal "%u" and no field code.
    if (arg[j] == '%' && j + 1 < arg.size() && arg[j + 1] == '%') ++j;
  }
  return out;
}

// Returns the value of the Exec line and reports a failure unless there is exactly one, so a path
// that managed to add a second Exec line would show up here.
std::string exec_line(const std::string& entry) {
  std::istringstream in(entry);
  std::string found;
  int count = 0;
  for (std::string l; std::getline(in, l);)
    if (l.rfind("Exec=", 0) == 0) {
      found = l.substr(5);
      ++count;
    }
  EXPECT_EQ(count, 1) << entry;
  return found;
}

// Gives each test its own folders inside a temporary directory. dir must be declared before
// folders, whose initialiser uses it.
struct DesktopEntries : ::testing::Test {
  test::TempDir dir;
  platform::SchemeFolders folders{dir.path() / "data/applications", dir.path() / "config/mimeapps.list"};
};

// Each path strains a different rule: spaces, quotes and non-ASCII letters, percent signs that
// look like field codes, characters special inside double quotes, a tab, and shell operators.
const char* const kAwkwardPaths[] = {
    "/opt/tavimo/tavimo-app",
    "/home/ana maria/Jogos e Apps/tavimo-app",
    "/opt/\"aspas\" e 'apóstrofos'/tavimo-app",
    "/opt/100% tavimo/%u %f/tavimo-app",
    "/opt/$HOME/`id`/a\\b/tavimo-app",
    "/opt/tab\there/tavimo-app",
    "/opt/<x>|&;*?#()~/tavimo-app",
};

}  // namespace

TEST_F(DesktopEntries, AwkwardPathsAreValidEntriesThatRunThePath) {
  TAVIMO_REQUIRE_COMPONENT(tavimo::testing::have_program("desktop-file-validate"), "desktop-file-validate");
  for (const char* path : kAwkwardPaths) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(platform::register_url_scheme(path, folders));
    fs::path entry = folders.applications / platform::kSchemeDesktopFile;
    RunResult v = run({"desktop-file-validate", entry.string()});
    EXPECT_EQ(v.status, 0) << v.output << slurp(entry);
    EXPECT_EQ(v.output, "");
    std::string exec = exec_line(slurp(entry));
    // The URL field code has to stay outside the quotes, where a launcher replaces it.
    EXPECT_TRUE(exec.ends_with("\" %u")) << exec;
    EXPECT_EQ(exec_first_argument(exec), path) << exec;
    EXPECT_TRUE(platform::url_scheme_registered(path, folders));

    // The shortcut is written through another call than the scheme entry, so the same path is
    // checked through it as well.
    fs::path shortcut = dir.path() / "shortcut" / platform::kShortcutDesktopFile;
    fs::create_directories(shortcut.parent_path());
    platform::ShortcutLink link;
    ASSERT_TRUE(link.set_target(path));
    link.set_app_id("tavimo.app");
    ASSERT_TRUE(platform::desktop_entry_store().save(shortcut, link));
    v = run({"desktop-file-validate", shortcut.string()});
    EXPECT_EQ(v.status, 0) << v.output << slurp(shortcut);
    EXPECT_EQ(exec_first_argument(exec_line(slurp(shortcut))), path);
  }
}

TEST_F(DesktopEntries, PathsThatCannotBeWrittenAreRefused) {
  // A newline would start a line of its own in the entry. The others hold a carriage return,
  // further control characters, DEL, and a lone 0xe9 byte, which is not valid UTF-8.
  for (std::string path : {std::string("/opt/a\nExec=/bin/evil"), std::string("/opt/a\rb"),
                           std::string("/opt/bell\a"), std::string("/opt/esc\x1b[2J"), std::string("/opt/\x7f"),
                           std::string("/opt/latin1-\xe9")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(platform::desktop_exec_argument(path));
    auto r = platform::register_url_scheme(path, folders);
    ASSERT_FALSE(r);
    // The path itself may hold a newline, but the message must not pass it on.
    EXPECT_EQ(r.error().find('\n'), std::string::npos) << "the error is one line";
    EXPECT_FALSE(fs::exists(folders.applications / platform::kSchemeDesktopFile)) << "nothing written";
    EXPECT_FALSE(fs::exists(folders.mimeapps));
    EXPECT_FALSE(platform::url_scheme_registered(path, folders));
    platform::ShortcutLink link{"[Desktop Entry]\nName=x\n"};
    EXPECT_FALSE(link.set_target(path));
    // A refused target leaves the link's earlier text as it was, with no half-made change.
    EXPECT_EQ(link.text, "[Desktop Entry]\nName=x\n");
  }
}

TEST_F(DesktopEntries, MimeappsKeepsItsModeAndItsLink) {
  fs::create_directories(folders.mimeapps.parent_path());
  std::ofstream(folders.mimeapps) << "[Default Applications]\ntext/html=firefox.desktop\n";
  ASSERT_EQ(chmod(folders.mimeapps.c_str(), 0600), 0);
  ASSERT_TRUE(platform::register_url_scheme("/usr/bin/tavimo-app", folders));
  struct stat st;
  ASSERT_EQ(stat(folders.mimeapps.c_str(), &st), 0);
  // The mask drops the file type bits, leaving permissions and the special bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(chmod(folders.mimeapps.c_str(), 0664), 0);  // wider than the umask would give a new file
  ASSERT_TRUE(platform::unregister_url_scheme(folders));
  ASSERT_EQ(stat(folders.mimeapps.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);

  // A dotfiles set-up: mimeapps.list links to a file kept elsewhere.
  fs::path kept = dir.path() / "dotfiles/mimeapps.list";
  fs::create_directories(kept.parent_path());
  // The file moves with its content and its 0664 mode, which the checks on kept below rely on.
  fs::rename(folders.mimeapps, kept);
  // A relative target is resolved from the folder of the link, so it leads from config to dotfiles
  // beside it.
  fs::create_symlink("../dotfiles/mimeapps.list", folders.mimeapps);
  ASSERT_TRUE(platform::register_url_scheme("/usr/bin/tavimo-app", folders));
  EXPECT_TRUE(fs::is_symlink(folders.mimeapps)) << "the link stays";
  // The user's own line stays and the handler is added once after it. The entry from the first
  // registration is gone since unregistering.
  EXPECT_EQ(slurp(kept), "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/tavimo=tavimo-app-url.desktop\n");
  EXPECT_TRUE(platform::url_scheme_registered("/usr/bin/tavimo-app", folders));
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_FALSE(fs::exists(kept.string() + ".tmp"));

  // A dangling link is refused and left as it is.
  fs::remove(kept);
  auto r = platform::register_url_scheme("/usr/bin/tavimo-app", folders);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("symbolic link"), std::string::npos) << r.error();
  // is_symlink looks at the link itself and so holds for a dangling one too. The next check shows
  // that the target was not created through it.
  EXPECT_TRUE(fs::is_symlink(folders.mimeapps));
  EXPECT_FALSE(fs::exists(kept));
}
