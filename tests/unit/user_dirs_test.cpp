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
  std::optional<std::string> expected;
};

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

TEST(DocumentsEntry, HomeRelativeEntriesNeedAHome) {
  EXPECT_EQ(documents_dir_entry("XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"", std::nullopt),
            std::nullopt);
  EXPECT_EQ(documents_dir_entry("XDG_DOCUMENTS_DIR=\"/d\"", std::nullopt), "/d");
  EXPECT_EQ(documents_dir_entry("XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"", std::string("/h/")),
            "/h/Dokumente");
}

class DefaultInstallPath : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string home = (tmp / "home").string();
  ScopedEnv home_env{"HOME", home.c_str()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (tmp / "config").c_str()};

  void write_user_dirs(const fs::path& config, const std::string& text) {
    fs::create_directories(config);
    write_file(config / "user-dirs.dirs", text);
  }
};

TEST_F(DefaultInstallPath, UsesTheDocumentsFolderAndCreatesNothing) {
  write_user_dirs(tmp / "config", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(get_default_install_path(), home + "/Dokumente/Murvek Games/MurvekLite");
  EXPECT_FALSE(fs::exists(home));
}

TEST_F(DefaultInstallPath, AbsoluteDocumentsFolder) {
  write_user_dirs(tmp / "config", "XDG_DOCUMENTS_DIR=\"/srv/texte/\"\n");
  EXPECT_EQ(get_default_install_path(), "/srv/texte/Murvek Games/MurvekLite");
}

TEST_F(DefaultInstallPath, FallsBackToHome) {
  EXPECT_EQ(get_default_install_path(), home + "/Murvek Games/MurvekLite");
  write_user_dirs(tmp / "config", "# XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(get_default_install_path(), home + "/Murvek Games/MurvekLite");
}

TEST_F(DefaultInstallPath, HomeWithTrailingSlash) {
  ScopedEnv slash("HOME", (home + "/").c_str());
  EXPECT_EQ(get_default_install_path(), home + "/Murvek Games/MurvekLite");
}

TEST_F(DefaultInstallPath, RelativeConfigHomeMeansDotConfig) {
  ScopedEnv relative("XDG_CONFIG_HOME", "config");
  write_user_dirs(tmp / "config", "XDG_DOCUMENTS_DIR=\"/wrong\"\n");
  write_user_dirs(fs::path(home) / ".config", "XDG_DOCUMENTS_DIR=\"$HOME/Texte\"\n");
  EXPECT_EQ(get_default_install_path(), home + "/Texte/Murvek Games/MurvekLite");
}

TEST_F(DefaultInstallPath, InvalidUtf8IsReplaced) {
  write_user_dirs(tmp / "config", "XDG_DOCUMENTS_DIR=\"/d\xFF\xC3\"\n");
  EXPECT_EQ(get_default_install_path(), "/d\xEF\xBF\xBD\xEF\xBF\xBD/Murvek Games/MurvekLite");
}

TEST_F(DefaultInstallPath, WithoutHomeVariable) {
  ScopedEnv no_home("HOME", nullptr);
  write_user_dirs(tmp / "config", "XDG_DOCUMENTS_DIR=\"/srv/texte\"\n");
  EXPECT_EQ(get_default_install_path(), "/srv/texte/Murvek Games/MurvekLite");

  // Then the account database names the home folder.
  fs::remove(tmp / "config/user-dirs.dirs");
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(get_default_install_path(), join_path(pw->pw_dir, "Murvek Games/MurvekLite"));
}

}  // namespace
}  // namespace murvek
