/*
 * Checks how the two-field settings record is parsed, written as JSON and kept in a file on disk.
 * The first two suites work on strings alone, while the fixture-based tests go through an app
 * handle to real files in a temporary folder and compare content, mode bits and directory listings
 * afterwards. Loading is expected to fall back to an empty record on unusable input, whereas
 * saving reports a failure through its status with an exact message. Some tests change state
 * shared by the whole process (umask, file size limit, signal handling, environment), so they must
 * put it back or set it afresh before other code relies on it.
 */
#include "install/settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>

#include "common/build_config.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace murvek {
namespace {

using test::ScopedEnv;

namespace fs = std::filesystem;
using test::read_file;
using test::RecordingApp;
using test::TempDir;
using test::write_file;

// The text ends at the closing brace without a final newline, and comparisons against it are byte
// for byte.
constexpr const char* kBothNull = "{\n  \"install_path\": null,\n  \"installed_version\": null\n}";

// An absent field and an empty one differ: std::nullopt is written as null, while "" is written as
// an empty string.
Settings record(std::optional<std::string> path, std::optional<std::string> version) {
  return Settings{std::move(path), std::move(version)};
}

// Returning a set makes comparisons independent of the unspecified order of directory iteration.
// Comparing the whole set also exposes a leftover temporary file whatever its name is.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// stat follows symbolic links, so a link yields the mode of its target. The mask drops the file
// type bits: a regular file with st_mode 0100640 gives 0640.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

struct ParseCase {
  const char* name;
  std::string text;
  std::optional<Settings> expected;  // nothing: the file is invalid
};

TEST(SettingsParse, ReadsOnlyTheDocumentedForm) {
  // Wrapped in the optional, this means "valid, but nothing set". Writing {} in the table instead
  // would make an empty optional, which stands for an invalid file.
  const Settings empty{};
  const ParseCase cases[] = {
      {"empty object", "{}", empty},
      {"both null", R"({"install_path": null, "installed_version": null})", empty},
      {"both strings", R"({"install_path":"/g","installed_version":"1.2"})", record("/g", "1.2")},
      {"white space around and inside", " \n\t{ \"install_path\" :\r\n \"/g\" }\n\n ",
       record("/g", std::nullopt)},
      {"empty path is present", R"({"install_path": ""})", record("", std::nullopt)},
      {"escapes decoded", R"({"install_path": "a\"b\\c\u00e4\ud83d\ude00"})",
       record("a\"b\\c\xC3\xA4\xF0\x9F\x98\x80", std::nullopt)},
      {"other keys ignored",
       R"({"theme": [1, {"install_path": 5}], "install_path": "/g", "x": {"installed_version": 1}})",
       record("/g", std::nullopt)},
      {"unknown key twice is fine", R"({"x": 1, "x": 2, "installed_version": "3"})",
       record(std::nullopt, "3")},
      {"empty file", "", std::nullopt},
      {"only white space", "  \n", std::nullopt},
      {"bare number", "42", std::nullopt},
      {"bare string", "\"/g\"", std::nullopt},
      {"array", R"([{"install_path": "/g"}])", std::nullopt},
      {"object then text", R"({"install_path": "/g"} x)", std::nullopt},
      {"two objects", "{}{}", std::nullopt},
      {"not JSON", "install_path=/g", std::nullopt},
      {"unterminated", R"({"install_path": "/g")", std::nullopt},
      {"number as version", R"({"install_path": "/g", "installed_version": 1})", std::nullopt},
      {"bool as path", R"({"install_path": true})", std::nullopt},
      {"object as path", R"({"install_path": {}})", std::nullopt},
      {"array as version", R"({"installed_version": ["1"]})", std::nullopt},
      {"known key twice", R"({"install_path": "/a", "install_path": "/b"})", std::nullopt},
      {"known key twice, once null", R"({"installed_version": null, "installed_version": "1"})",
       std::nullopt},
      {"invalid UTF-8 in a value", "{\"install_path\": \"/g\xFF\"}", std::nullopt},
      {"invalid UTF-8 in an ignored key", "{\"x\xC3\": 1}", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{}", std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, since all rows share the same assertion line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_settings(c.text), c.expected);
  }
}

TEST(SettingsSerialize, WritesTheExactForm) {
  EXPECT_EQ(serialize_settings({}), kBothNull);
  EXPECT_EQ(serialize_settings(record("/home/p/Spiele", "0.9.1")),
            "{\n  \"install_path\": \"/home/p/Spiele\",\n  \"installed_version\": \"0.9.1\"\n}");
  EXPECT_EQ(serialize_settings(record(std::nullopt, "1")),
            "{\n  \"install_path\": null,\n  \"installed_version\": \"1\"\n}");
  // Quotation mark, backslash and control characters escaped; other characters as plain UTF-8.
  EXPECT_EQ(serialize_settings(record("a\"b\\c\n\t\x01\x1F\x7F \xC3\xBC\xE2\x82\xAC", "")),
            "{\n  \"install_path\": \"a\\\"b\\\\c\\n\\t\\u0001\\u001f\x7F \xC3\xBC\xE2\x82\xAC\",\n"
            "  \"installed_version\": \"\"\n}");
}

// GoogleTest builds a new fixture object for each test. The member order matters: data_dir is
// built from tmp, and app and file from data_dir, so each must be declared after what it uses.
class SettingsStore : public ::testing::Test {
 protected:
  TempDir tmp;
  // Several levels deep and not created here, so code that needs the folder has to create its
  // parents too.
  fs::path data_dir = tmp / "share/nested/app";
  RecordingApp app{data_dir};
  fs::path file = data_dir / "settings.json";
};

// Loading creates the data folder as a side effect, but not the settings file.
TEST_F(SettingsStore, NoFileReadsEmptyAndCreatesTheFolder) {
  ASSERT_FALSE(fs::exists(data_dir));
  EXPECT_EQ(load_settings(app.handle()), Settings{});
  EXPECT_TRUE(fs::is_directory(data_dir));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(settings_path(app.handle()), file);
}

TEST_F(SettingsStore, InvalidFileReadsEmptyAndStaysUntouched) {
  fs::create_directories(data_dir);
  // Each text fails for a different reason, from empty input to bad UTF-8: C0 AF is an overlong
  // encoding of a slash, which UTF-8 forbids. The file must stay as it was, so a user can still
  // repair it by hand.
  for (const std::string text :
       {"", "7", "{} []", R"({"install_path": "/g", "installed_version": 3})",
        R"({"install_path": "/a", "install_path": "/b"})", "{\"install_path\": \"\xC0\xAF\"}"}) {
    SCOPED_TRACE(text);
    write_file(file, text);
    EXPECT_EQ(load_settings(app.handle()), Settings{});
    EXPECT_EQ(read_file(file), text);
  }
}

// create_directories makes settings.json itself a folder here, so the save has to fail without
// removing it or leaving a temporary file next to it.
TEST_F(SettingsStore, AFolderInThePlaceOfTheFileReadsEmptyAndCannotBeSaved) {
  fs::create_directories(file);
  EXPECT_EQ(load_settings(app.handle()), Settings{});
  Status saved = save_settings(app.handle(), record("/g", "1"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Einstellungen speichern fehlgeschlagen: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(names_in(data_dir), std::set<std::string>{"settings.json"});
}

// Nothing but a regular file of at most 1 MiB is read, and nothing blocks: a FIFO without a
// writer would hold the reader forever.
TEST_F(SettingsStore, OnlyARegularFileOfSaneSizeIsRead) {
  fs::create_directories(data_dir);
  const std::string valid = R"({"install_path": "/g"})";
  struct Case {
    const char* name;
    std::function<void()> make;
    Settings expected;
  };
  // The valid object is 22 bytes long. Appending 1048576 spaces puts it over the limit, while
  // 1048554 spaces give exactly 1048576 bytes, which is still accepted. The padding is legal JSON
  // white space, so size alone decides between the two results.
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }, {}},
      {"link to a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
         fs::create_symlink(tmp / "fifo", file);
       },
       {}},
      {"character device", [&] { fs::create_symlink("/dev/zero", file); }, {}},
      {"over 1 MiB", [&] { write_file(file, valid + std::string(1024 * 1024, ' ')); }, {}},
      {"exactly 1 MiB",
       [&] { write_file(file, valid + std::string(1024 * 1024 - valid.size(), ' ')); },
       record("/g", std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // Loading runs on its own thread so that a blocked open or read shows up as a timeout instead
    // of hanging the test. Both get() and the destructor of a future from std::async wait for the
    // thread, so a reader stuck on a FIFO must be released first; opening and closing the write
    // end does that.
    auto loaded = std::async(std::launch::async, [&] { return load_settings(app.handle()); });
    if (loaded.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Let the stuck reader go before failing.
      int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "load_settings blocked";
    }
    EXPECT_EQ(loaded.get(), c.expected);
    // Removing a symbolic link deletes the link and not its target, so /dev/zero is untouched. The
    // FIFO behind a link needs its own removal, which does nothing in the cases that made none.
    fs::remove(file);
    fs::remove(tmp / "fifo");
  }
}

// A data folder that cannot be made: a file stands where it should be.
TEST_F(SettingsStore, AnUnusableDataFolderReadsEmptyAndCannotBeSaved) {
  // Only the parent is created, leaving the last path component free for the plain file that
  // blocks the folder.
  fs::create_directories(data_dir.parent_path());
  write_file(data_dir, "kein Ordner");
  EXPECT_EQ(load_settings(app.handle()), Settings{});
  Status saved = save_settings(app.handle(), record("/g", "1"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Einstellungen speichern fehlgeschlagen: Not a directory (os error 20)");
  EXPECT_EQ(read_file(data_dir), "kein Ordner");
}

// The data folder does not exist yet, so this also shows that saving creates it.
TEST_F(SettingsStore, DefaultRecordIsWrittenWithBothNull) {
  EXPECT_TRUE(save_settings(app.handle(), {}).ok());
  EXPECT_EQ(read_file(file), kBothNull);
}

TEST_F(SettingsStore, AwkwardTextSurvivesSaveAndLoad) {
  const Settings s = record("/home/jörg/\"Spiele\"\\Grün ß 日本/", "1.0 \"beta\"\\ä");
  save_settings(app.handle(), s);
  EXPECT_EQ(load_settings(app.handle()), s);
}

// Saving rewrites the file from the record alone and does not merge with what was there, so
// "window" is lost.
TEST_F(SettingsStore, ExtraKeyIsGoneAfterTheNextSave) {
  fs::create_directories(data_dir);
  write_file(file, R"({"install_path": "/g", "window": {"w": 3}, "installed_version": "2"})");
  Settings s = load_settings(app.handle());
  EXPECT_EQ(s, record("/g", "2"));
  save_settings(app.handle(), s);
  EXPECT_EQ(read_file(file), "{\n  \"install_path\": \"/g\",\n  \"installed_version\": \"2\"\n}");
}

TEST_F(SettingsStore, SaveReplacesWholeFileAndLeavesNoTemporaryFile) {
  fs::create_directories(data_dir);
  // The old file has 4098 bytes, so overwriting in place without truncating would leave old bytes
  // behind the new text.
  write_file(file, std::string(4096, ' ') + "{}");  // longer than what replaces it
  save_settings(app.handle(), record("/g", "1"));
  save_settings(app.handle(), record(std::nullopt, "2"));
  EXPECT_EQ(read_file(file), "{\n  \"install_path\": null,\n  \"installed_version\": \"2\"\n}");
  EXPECT_EQ(names_in(data_dir), std::set<std::string>{"settings.json"});
}

TEST_F(SettingsStore, NewFileGetsModeFromUmaskAndExistingFileKeepsItsMode) {
  // With a umask of 0 the requested creation modes show up unfiltered: 0666 for the file and 0777
  // for the folder. The mask belongs to the whole process and is put back before the second half.
  mode_t old_mask = ::umask(0);
  save_settings(app.handle(), {});
  EXPECT_EQ(mode_of(file), 0666u);
  EXPECT_EQ(mode_of(data_dir), 0777u);
  ::umask(old_mask);

  ::chmod(file.c_str(), 0640);
  // 0640 differs from the mode a new file was given above, so it survives only if saving carries
  // the existing mode over.
  save_settings(app.handle(), record("/g", std::nullopt));
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_EQ(load_settings(app.handle()), record("/g", std::nullopt));
}

// Tests run as root, which may write any file; a file without write bits must still be kept.
TEST_F(SettingsStore, ReadOnlyFileKeepsItsContent) {
  fs::create_directories(data_dir);
  const std::string old = R"({"install_path": "/alt"})";
  write_file(file, old);
  ::chmod(file.c_str(), 0444);
  Status saved = save_settings(app.handle(), record("/neu", "1"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(),
            "Einstellungen speichern fehlgeschlagen: Permission denied (os error 13)");
  EXPECT_EQ(read_file(file), old);
  EXPECT_EQ(mode_of(file), 0444u);
  EXPECT_EQ(names_in(data_dir), std::set<std::string>{"settings.json"});
  EXPECT_EQ(load_settings(app.handle()), record("/alt", std::nullopt));
}

// A write that fails half way (here: the file size limit, which also binds root) must leave the
// old file whole and no temporary file behind.
TEST_F(SettingsStore, FailedWriteKeepsTheOldFile) {
  fs::create_directories(data_dir);
  const std::string old = R"({"install_path": "/alt", "installed_version": "1"})";
  write_file(file, old);

  // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write returns EFBIG instead, the error 27 expected below.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so the process may raise it again afterwards. The record's
  // 200-character path alone goes far beyond 16 bytes, so the write cannot complete.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status saved = save_settings(app.handle(), record(std::string(200, 'x'), "2"));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  // Checked only after limit and handler are restored, because a failing ASSERT leaves the test at
  // once and would otherwise carry the tiny limit into later tests.
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Einstellungen speichern fehlgeschlagen: File too large (os error 27)");
  EXPECT_EQ(read_file(file), old);
  EXPECT_EQ(names_in(data_dir), std::set<std::string>{"settings.json"});
}

// Saving has to write through the link to its target. Replacing the path directly would turn the
// link into a regular file and cut it off from the real one; the target's folder must also end up
// without a temporary file.
TEST_F(SettingsStore, LinkedFileKeepsItsLink) {
  fs::create_directories(data_dir);
  fs::path real = tmp / "dotfiles/settings.json";
  fs::create_directories(real.parent_path());
  write_file(real, "{}");
  fs::create_symlink(real, file);
  save_settings(app.handle(), record("/g", "1"));
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(load_settings(app.handle()), record("/g", "1"));
  EXPECT_EQ(names_in(real.parent_path()), std::set<std::string>{"settings.json"});
}

TEST(SettingsLocation, FollowsTheDataHome) {
  TempDir tmp;
  // Constructed before the variables are set, yet the paths below follow them, so the folder is
  // looked up at the time of each call.
  RecordingApp app;  // folder from the environment
  {
    ScopedEnv data("XDG_DATA_HOME", (tmp / "data").c_str());
    EXPECT_EQ(settings_path(app.handle()), tmp / "data" / APP_IDENTIFIER / "settings.json");
    save_settings(app.handle(), record("/g", std::nullopt));
    EXPECT_EQ(read_file(tmp / "data" / APP_IDENTIFIER / "settings.json"),
              serialize_settings(record("/g", std::nullopt)));
  }
  {
    // The XDG base directory rules require absolute paths, so a relative value is ignored and the
    // location falls back to .local/share under HOME.
    ScopedEnv data("XDG_DATA_HOME", "relative/data");
    ScopedEnv home("HOME", (tmp / "home").c_str());
    EXPECT_EQ(settings_path(app.handle()),
              tmp / "home/.local/share" / APP_IDENTIFIER / "settings.json");
    // Only settings_path has run in this block so far, so asking for the path is enough to create
    // the folder.
    EXPECT_TRUE(fs::is_directory(tmp / "home/.local/share" / APP_IDENTIFIER));
    EXPECT_EQ(load_settings(app.handle()), Settings{});
  }
}

}  // namespace
}  // namespace murvek
