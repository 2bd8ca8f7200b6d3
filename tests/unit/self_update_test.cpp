#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "update/self_update.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Waits at most `limit` for `pid`; its wait status, or nothing when it is still running.
std::optional<int> wait_bounded(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

mode_t current_umask() {
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A launcher stand-in: a shell script that leaves `text` and its argument count in `marker`.
std::string stand_in(const fs::path& marker, const std::string& text) {
  return "#!/bin/sh\necho \"" + text + " $#\" > '" + marker.string() + "'\n";
}

bool tree_has_file_named(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->path().filename() == name) return true;
  return false;
}

TEST(SelfUpdateProgress, TextsForPercentAndSpeed) {
  struct Case {
    std::uint64_t downloaded, total;
    double elapsed;
    const char* text;
  } cases[] = {
      {500, 1000, 1.0, "Launcher-Update: 50%  (0.0 MB/s)"},
      {999, 1000, 1.0, "Launcher-Update: 99%  (0.0 MB/s)"},
      {1000, 1000, 1.0, "Launcher-Update: 100%  (0.0 MB/s)"},
      // Cut toward zero, never rounded up to 100.
      {999'999'999, 1'000'000'000, 1.0, "Launcher-Update: 99%  (1000.0 MB/s)"},
      // No announced length: 0% while the speed still moves.
      {2'500'000, 0, 1.0, "Launcher-Update: 0%  (2.5 MB/s)"},
      {12'000'000, 0, 1.0, "Launcher-Update: 0%  (12.0 MB/s)"},
      // No time elapsed yet.
      {4096, 8192, 0.0, "Launcher-Update: 50%  (0.0 MB/s)"},
      {5'000'000, 10'000'000, 2.0, "Launcher-Update: 50%  (2.5 MB/s)"},
      {1'250'000, 10'000'000, 0.5, "Launcher-Update: 12%  (2.5 MB/s)"},
      // More than announced is clamped to what 32 bits hold.
      {~0ull, 1, 1.0, "Launcher-Update: 4294967295%  (18446744073709.6 MB/s)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(launcher_progress_text(c.downloaded, c.total, c.elapsed), c.text)
        << c.downloaded << "/" << c.total;
}

TEST(SelfUpdatePaths, TempFileLivesInTmpdirOrTmp) {
  {
    ScopedEnv env("TMPDIR", "/var/tmp/x y");
    EXPECT_EQ(launcher_temp_path(), fs::path("/var/tmp/x y/MurvekLauncher_linux.AppImage"));
  }
  ScopedEnv env("TMPDIR", nullptr);
  EXPECT_EQ(launcher_temp_path(), fs::path("/tmp/MurvekLauncher_linux.AppImage"));
}

TEST(SelfUpdatePaths, OwnFileIsAbsoluteAppimageElseProcSelfExe) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  struct Case {
    const char* appimage;
    fs::path expected;
  } cases[] = {
      {"/opt/games/Murvek Launcher.AppImage", "/opt/games/Murvek Launcher.AppImage"},
      {"relative/Murvek.AppImage", exe},
      {"", exe},
      {nullptr, exe},
  };
  for (const auto& c : cases) {
    ScopedEnv env("APPIMAGE", c.appimage);
    auto p = own_executable_path();
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p.value(), c.expected) << (c.appimage ? c.appimage : "(unset)");
  }
}

// Folder and file names a shell would trip over if they ever became script text.
const char* const kHostileName = "a b'c\"d$HOME;e`touch pwned`";

class ReplacementScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directories(launcher_dir());
    fs::create_directories(download_dir());
    fs::create_directories(marker_dir());
    ::chmod(marker_dir().c_str(), 0777);
    write_file(launcher(), stand_in(marker(), "old"));
    ::chmod(launcher().c_str(), 0755);
    write_file(download(), stand_in(marker(), "new"));
    ::chmod(download().c_str(), 0644);
  }

  fs::path launcher_dir() const { return dir_ / (std::string(kHostileName) + " launcher"); }
  fs::path download_dir() const { return dir_ / (std::string("-") + kHostileName); }
  fs::path marker_dir() const { return dir_ / "marker"; }
  fs::path launcher() const { return launcher_dir() / "-Murvek $(touch pwned) '\".AppImage"; }
  fs::path download() const { return download_dir() / "MurvekLauncher_linux.AppImage"; }
  fs::path marker() const { return marker_dir() / "started"; }

  // Nothing but the launcher itself is left in its folder.
  void expect_no_leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(launcher_dir()))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{launcher().filename().string()});
  }

  void expect_nothing_executed() const {
    EXPECT_FALSE(tree_has_file_named(dir_.path(), "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(launcher_dir().parent_path().parent_path() / "pwned"));
  }

  TempDir dir_;
};

TEST_F(ReplacementScript, ReplacesTheLauncherWholeAndStartsItWithoutArguments) {
  const std::string new_content = read_file(download());
  const mode_t mask = current_umask();
  struct stat before {};
  ::stat(launcher().c_str(), &before);

  auto pid = start_replacement_script(download(), launcher());
  ASSERT_TRUE(pid.ok()) << pid.error();
  auto status = wait_bounded(pid.value(), std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the script did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  EXPECT_EQ(read_file(marker()), "new 0\n");
  EXPECT_EQ(read_file(launcher()), new_content);
  EXPECT_EQ(mode_of(launcher()), 0777 & ~mask);
  struct stat after {};
  ::stat(launcher().c_str(), &after);
  EXPECT_NE(after.st_ino, before.st_ino) << "expected a new file renamed over the old one";
  EXPECT_EQ(read_file(download()), new_content) << "the download stays for the next run";
  expect_no_leftovers();
  expect_nothing_executed();
}

TEST_F(ReplacementScript, TheScriptTextNamesNoPath) {
  auto args = replacement_script_arguments(download(), launcher());
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], "bash");
  EXPECT_EQ(args[1], "-c");
  EXPECT_EQ(args[2], kReplacementScript);
  EXPECT_EQ(args[3], kReplacementScriptName);
  EXPECT_EQ(args[4], download().string());
  EXPECT_EQ(args[5], launcher().string());
}

// A copy that cannot be made stops the script: the old launcher stays and nothing starts.
TEST_F(ReplacementScript, AFailedCopyLeavesTheOldLauncherAndStartsNothing) {
  const std::string old_content = read_file(launcher());
  struct Case {
    const char* what;
    bool read_only_folder;
  } cases[] = {{"missing download", false}, {"read-only launcher folder", true}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path source = download();
    std::vector<std::string> prefix;
    if (c.read_only_folder) {
      ::chmod(launcher_dir().c_str(), 0555);
      // Root writes through permission bits; run the script as an unprivileged user instead.
      if (::geteuid() == 0) {
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv when root";
        prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
      }
    } else {
      source = download_dir() / "no such file";
    }
    std::vector<std::string> args = prefix;
    for (auto& a : replacement_script_arguments(source, launcher())) args.push_back(a);

    pid_t pid = spawn(args);
    ASSERT_GT(pid, 0);
    auto status = wait_bounded(pid, std::chrono::seconds(20));
    ASSERT_TRUE(status) << "the script did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
    ::chmod(launcher_dir().c_str(), 0755);

    EXPECT_EQ(read_file(launcher()), old_content);
    EXPECT_EQ(mode_of(launcher()), 0755);
    EXPECT_FALSE(fs::exists(marker()));
    expect_no_leftovers();
    expect_nothing_executed();
  }
}

TEST(SelfUpdateStart, ShellMissingFromPathIsReported) {
  TempDir dir;
  ScopedEnv path("PATH", dir.path().c_str());
  auto pid = start_replacement_script(dir / "new", dir / "launcher");
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error(), "Update-Script fehlgeschlagen: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace murvek
