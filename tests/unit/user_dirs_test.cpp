/*
 * Checks how the launcher arrives at the folder it proposes for installing. Joining paths and
 * reading the documents entry are tested on plain strings. The complete proposal depends on the
 * environment, on files and on the user's account, so its cases build a temporary home and config
 * folder, set the variables and compare the result. A documents folder is preferred, then HOME,
 * then the account's home.
 */
#include "install/user_dirs.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "install/install_commands.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace murvek {
namespace {

using test::ScopedEnv;

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Only the end of the first part matters: a slash is added unless that part is empty or already
// ends in one. Doubled slashes are left as they are, and an empty first part yields a relative
// path.
TEST(JoinPath, AddsASlashOnlyWhereNeeded) {
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("", "b"), "b");
  EXPECT_EQ(join_path("/", "b"), "/b");
  EXPECT_EQ(join_path("a//", "b"), "a//b");
}

struct EntryCase {
  const char* name;
  std::string text;
  // Empty when the text holds no usable entry, which differs from an entry naming the home folder
  // itself.
  std::optional<std::string> expected;
};

// A usable value stands in double quotes and starts with "/" or an unescaped $HOME; a backslash
// takes the next character literally. Blanks and a comment may surround the entry, other text may
// not. The last usable line wins, so a broken line neither replaces nor cancels an earlier one.
TEST(DocumentsEntry, ReadsThePublishedFormat) {
  const EntryCase cases[] = {
      {"relative to home", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "/home/p/Dokumente"},
      {"absolute", "XDG_DOCUMENTS_DIR=\"/srv/Dokumente\"", "/srv/Dokumente"},
      {"a whole generated file",
       "# This file is written by xdg-user-dirs-update\n"
       "# If you want to change or add directories, just edit the line you're\n"
       "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
       "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
       "XDG_MUSIC_DIR=\"$HOME/Musik\"\n",
       "/home/p/Dokumente"},
      {"home itself", "XDG_DOCUMENTS_DIR=\"$HOME\"", "/home/p"},
      {"home with a slash", "XDG_DOCUMENTS_DIR=\"$HOME/\"", "/home/p"},
      {"escapes", R"(XDG_DOCUMENTS_DIR="$HOME/Meine \"Texte\" \\ \$HOME")",
       "/home/p/Meine \"Texte\" \\ $HOME"},
      {"blanks around", "  XDG_DOCUMENTS_DIR =\t\"/d\"  \r\n", "/d"},
      {"comment after the value", "XDG_DOCUMENTS_DIR=\"/d\" # mine", "/d"},
      {"later line wins", "XDG_DOCUMENTS_DIR=\"/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n", "/home/p/b"},
      {"broken later line keeps the earlier one", "XDG_DOCUMENTS_DIR=\"/a\"\nXDG_DOCUMENTS_DIR=b\n",
       "/a"},
      {"non-ASCII kept as bytes", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente \xC3\xA4\xFF\"",
       "/home/p/Dokumente \xC3\xA4\xFF"},
      {"commented out", "# XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"", std::nullopt},
      {"unquoted", "XDG_DOCUMENTS_DIR=$HOME/Dokumente", std::nullopt},
      {"single quotes", "XDG_DOCUMENTS_DIR='/d'", std::nullopt},
      {"relative path", "XDG_DOCUMENTS_DIR=\"Dokumente\"", std::nullopt},
      {"escaped dollar is no home", R"(XDG_DOCUMENTS_DIR="\$HOME/x")", std::nullopt},
      {"other variable in front", "XDG_DOCUMENTS_DIR=\"$XDG/x\"", std::nullopt},
      {"empty value", "XDG_DOCUMENTS_DIR=\"\"", std::nullopt},
      {"no closing quote", "XDG_DOCUMENTS_DIR=\"/d", std::nullopt},
      {"escaped closing quote", "XDG_DOCUMENTS_DIR=\"/d\\\"", std::nullopt},
      {"text after the value", "XDG_DOCUMENTS_DIR=\"/d\" x", std::nullopt},
      {"other entries only", "XDG_DESKTOP_DIR=\"/d\"\nXDG_DOCUMENTS_DIRS=\"/e\"", std::nullopt},
      {"exported", "export XDG_DOCUMENTS_DIR=\"/d\"", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(documents_dir_entry(c.text, std::string("/home/p")), c.expected);
  }
}

// Without a home, an entry relative to it is dropped while an absolute one still counts. A home of
// "/h/" must not lead to "/h//Dokumente".
TEST(DocumentsEntry, HomeRelativeEntriesNeedAHome) {
  EXPECT_EQ(documents_dir_entry("XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"", std::nullopt),
            std::nullopt);
  EXPECT_EQ(documents_dir_entry("XDG_DOCUMENTS_DIR=\"/d\"", std::nullopt), "/d");
  EXPECT_EQ(documents_dir_entry("XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"", std::string("/h/")),
            "/h/Dokumente");
}

// Where the launcher proposes to install, from HOME, XDG_CONFIG_HOME and user-dirs.dirs. In
// `expected`, "~" stands for the test's home folder and "passwd:" for the account's home.
struct DefaultPathCase {
  const char* name;
  // HomeWithSlash sets HOME with a slash at its end, and the proposal must come out the same as
  // without it; NoHome removes the variable.
  enum { Home, HomeWithSlash, NoHome } home;
  const char* config_home;           // nullptr: the test's own config folder
  const char* user_dirs;             // in the test's config folder; nullptr: no file
  const char* dot_config_user_dirs;  // in ~/.config; nullptr: no file
  const char* expected;
};

TEST(DefaultInstallPath, FromTheDocumentsFolderOrHome) {
  // In the UTF-8 case the two stray bytes FF and C3 each turn into one U+FFFD, written as EF BF
  // BD, so the proposal is valid text. In the case with a relative config home, that value is
  // ignored and the file in ~/.config decides.
  const DefaultPathCase cases[] = {
      {"documents folder", DefaultPathCase::Home, nullptr,
       "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", nullptr, "~/Dokumente/Murvek Games/MurvekLite"},
      {"absolute documents folder", DefaultPathCase::Home, nullptr,
       "XDG_DOCUMENTS_DIR=\"/srv/texte/\"\n", nullptr, "/srv/texte/Murvek Games/MurvekLite"},
      {"no user-dirs file: home", DefaultPathCase::Home, nullptr, nullptr, nullptr,
       "~/Murvek Games/MurvekLite"},
      {"entry commented out: home", DefaultPathCase::Home, nullptr,
       "# XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", nullptr, "~/Murvek Games/MurvekLite"},
      {"home with a trailing slash", DefaultPathCase::HomeWithSlash, nullptr, nullptr, nullptr,
       "~/Murvek Games/MurvekLite"},
      {"relative config home means ~/.config", DefaultPathCase::Home, "config",
       "XDG_DOCUMENTS_DIR=\"/wrong\"\n", "XDG_DOCUMENTS_DIR=\"$HOME/Texte\"\n",
       "~/Texte/Murvek Games/MurvekLite"},
      {"invalid UTF-8 replaced", DefaultPathCase::Home, nullptr,
       "XDG_DOCUMENTS_DIR=\"/d\xFF\xC3\"\n", nullptr,
       "/d\xEF\xBF\xBD\xEF\xBF\xBD/Murvek Games/MurvekLite"},
      {"no HOME, absolute documents folder", DefaultPathCase::NoHome, nullptr,
       "XDG_DOCUMENTS_DIR=\"/srv/texte\"\n", nullptr, "/srv/texte/Murvek Games/MurvekLite"},
      {"no HOME, no file: the account's home", DefaultPathCase::NoHome, nullptr, nullptr, nullptr,
       "passwd:Murvek Games/MurvekLite"},
  };
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Copied at once, because getpwuid() may return static storage that a later lookup in the code
  // under test could overwrite.
  const std::string account_home = pw->pw_dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string home = (tmp / "home").string();
    // Declared inside the loop, so the variables set for one case do not outlast it.
    ScopedEnv env;
    if (c.home == DefaultPathCase::NoHome)
      env.unset("HOME");
    else
      env.set("HOME", c.home == DefaultPathCase::HomeWithSlash ? home + "/" : home);
    env.set("XDG_CONFIG_HOME", c.config_home ? c.config_home : (tmp / "config").string());
    // With a null text neither the file nor its folder is made, so a missing config folder is
    // covered as well.
    auto write_user_dirs = [](const fs::path& config, const char* text) {
      if (!text) return;
      fs::create_directories(config);
      write_file(config / "user-dirs.dirs", text);
    };
    write_user_dirs(tmp / "config", c.user_dirs);
    write_user_dirs(fs::path(home) / ".config", c.dot_config_user_dirs);
    // Taken after the files are written, since a file in ~/.config creates the home folder too. In
    // the other cases home does not exist yet and must still be absent after the call.
    const bool home_existed = fs::exists(home);

    std::string expected = c.expected;
    // "~/Dokumente" becomes the temporary home followed by "/Dokumente". After "passwd:", 7
    // characters long, the rest is relative and is joined, so an account home of "/" gets no
    // second slash.
    if (expected.starts_with("~"))
      expected = home + expected.substr(1);
    else if (expected.starts_with("passwd:"))
      expected = join_path(account_home, expected.substr(7));
    EXPECT_EQ(get_default_install_path(), expected);
    // Proposing a folder creates nothing.
    EXPECT_EQ(fs::exists(home), home_existed);
  }
}

}  // namespace
}  // namespace murvek
