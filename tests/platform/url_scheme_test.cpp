/*
 * Registers, checks and removes the tavimo link handler in a temporary directory, then reads back
 * the files written. Registration touches two places, a desktop entry in the applications folder
 * and a line in the MIME defaults list, and removal must undo both. Quoting of the program path is
 * tested separately on plain strings.
 */
#include "platform/url_scheme.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.hpp"
#include "tests/support/file_text.hpp"

using namespace tavimo;
namespace fs = std::filesystem;

namespace {

using tavimo::testing::slurp;

// Only the paths are set up, not the folders, so registering has to cope with missing directories.
// dir must stay declared before folders, whose initializer reads it.
struct SchemeFixture : ::testing::Test {
  test::TempDir dir;
  platform::SchemeFolders folders{dir.path() / "data/applications", dir.path() / "config/mimeapps.list"};
};

}  // namespace

TEST_F(SchemeFixture, RegisterCheckUnregister) {
  fs::path exe = "/opt/tavimo/tavimo-app";
  EXPECT_FALSE(platform::url_scheme_registered(exe, folders));
  ASSERT_TRUE(platform::unregister_url_scheme(folders)) << "removing nothing succeeds";
  ASSERT_TRUE(platform::register_url_scheme(exe, folders));
  EXPECT_TRUE(platform::url_scheme_registered(exe, folders));
  EXPECT_FALSE(platform::url_scheme_registered("/opt/tavimo/Tavimo-app", folders)) << "case-sensitive";
  EXPECT_FALSE(platform::url_scheme_registered("/moved/tavimo-app", folders));
  std::string entry = slurp(folders.applications / platform::kSchemeDesktopFile);
  EXPECT_NE(entry.find("Exec=\"/opt/tavimo/tavimo-app\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/tavimo;\n"), std::string::npos);
  ASSERT_TRUE(platform::unregister_url_scheme(folders));
  EXPECT_FALSE(platform::url_scheme_registered(exe, folders));
  EXPECT_FALSE(fs::exists(folders.applications / platform::kSchemeDesktopFile));
}

TEST_F(SchemeFixture, OtherMimeDefaultsAreKept) {
  fs::create_directories(folders.mimeapps.parent_path());
  // The list already names another handler for the scheme. That line must be replaced, not
  // doubled, while the rest of the text stays as it was.
  std::ofstream(folders.mimeapps) << "[Added Associations]\ntext/plain=gedit.desktop;\n"
                                     "[Default Applications]\ntext/html=firefox.desktop\n"
                                     "x-scheme-handler/tavimo=old.desktop\n";
  ASSERT_TRUE(platform::register_url_scheme("/usr/bin/tavimo-app", folders));
  EXPECT_EQ(slurp(folders.mimeapps),
            "[Added Associations]\ntext/plain=gedit.desktop;\n[Default Applications]\ntext/html=firefox.desktop\n"
            "x-scheme-handler/tavimo=tavimo-app-url.desktop\n");
  ASSERT_TRUE(platform::unregister_url_scheme(folders));
  // Removal takes out the scheme's line alone; the earlier handler does not come back.
  EXPECT_EQ(slurp(folders.mimeapps),
            "[Added Associations]\ntext/plain=gedit.desktop;\n[Default Applications]\ntext/html=firefox.desktop\n");
}

TEST(SchemeExec, PathsAreQuotedForDesktopEntries) {
  EXPECT_EQ(platform::scheme_exec_value("/a b/x"), "\"/a b/x\" %u");
  // Two layers of escaping apply. Quoting puts a backslash before $, the double quote, the
  // backtick and the backslash, then string escaping doubles every backslash: $ ends up with two
  // in front, and a single backslash becomes four. A percent sign is doubled because a single one
  // would start a field code such as %u.
  EXPECT_EQ(platform::scheme_exec_value("/a$\"`%\\"), "\"/a\\\\$\\\\\"\\\\`%%\\\\\\\\\" %u");
  // A tab needs only the string layer, so it becomes one backslash and a t.
  EXPECT_EQ(platform::scheme_exec_value("/a\tb"), "\"/a\\tb\" %u");
}
