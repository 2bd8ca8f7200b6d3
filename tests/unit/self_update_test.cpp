#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/https_server.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "update/self_update.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using test::HttpsServer;
using test::read_file;
using test::RecordingApp;
using test::Response;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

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
    ScopedEnv env;
    env.set("TMPDIR", "/var/tmp/x y");
    EXPECT_EQ(launcher_temp_path(), fs::path("/var/tmp/x y/MurvekLauncher_linux.AppImage"));
  }
  ScopedEnv env;
  env.unset("TMPDIR");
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
    ScopedEnv env;
    if (c.appimage)
      env.set("APPIMAGE", c.appimage);
    else
      env.unset("APPIMAGE");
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
  ScopedEnv env;
  env.set("PATH", dir.path().string());
  auto pid = start_replacement_script(dir / "new", dir / "launcher");
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error(), "Update-Script fehlgeschlagen: No such file or directory (os error 2)");
}

// ---- The download, against a real HTTPS server ----

constexpr const char* kDownloadPath = "/downloads/MurvekLauncher_linux.AppImage";

struct Progress {
  unsigned percent;
  double speed;
};

// "Launcher-Update: {}%  ({:.1} MB/s)", or nothing for any other text.
std::optional<Progress> parse_progress(const std::string& text) {
  static const std::regex re(R"(Launcher-Update: (\d+)%  \((\d+\.\d) MB/s\))");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  return Progress{static_cast<unsigned>(std::stoul(m[1])), std::stod(m[2])};
}

class SelfUpdateDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    test::trust_test_ca(env_, server_);
    fs::create_directories(tmp());
    env_.set("TMPDIR", tmp().string());
  }

  fs::path tmp() const { return dir_ / "tmp dir"; }
  fs::path temp_file() const { return tmp() / "MurvekLauncher_linux.AppImage"; }
  std::string base_url() const { return server_.url("/downloads"); }

  // The status texts sent, in order; every event must be a status event with a string.
  std::vector<std::string> statuses() const {
    std::vector<std::string> texts;
    for (const auto& e : app_.events()) {
      EXPECT_EQ(e.name, "launcher-update-status");
      auto j = nlohmann::json::parse(e.payload_json);
      EXPECT_TRUE(j.is_string()) << e.payload_json;
      texts.push_back(j.is_string() ? j.get<std::string>() : e.payload_json);
    }
    return texts;
  }

  // The percentages of the progress texts between the first and the last status.
  std::vector<unsigned> percents(const std::vector<std::string>& texts, std::size_t from,
                                 std::size_t to) const {
    std::vector<unsigned> out;
    for (std::size_t i = from; i < to && i < texts.size(); ++i) {
      auto p = parse_progress(texts[i]);
      EXPECT_TRUE(p) << "not a progress text: " << texts[i];
      if (p) out.push_back(p->percent);
    }
    return out;
  }

  HttpsServer server_;
  TempDir dir_;
  ScopedEnv env_;
  RecordingApp app_;
};

TEST_F(SelfUpdateDownload, OneProgressTextPerPieceThenInstalling) {
  Response res;
  res.content_type = "application/octet-stream";
  res.body = std::string(1000, 'L');
  res.pieces = 4;
  res.piece_delay = std::chrono::milliseconds(60);
  server_.serve(kDownloadPath, res);

  auto r = download_launcher_update(app_.handle(), base_url());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), temp_file());
  EXPECT_EQ(read_file(temp_file()), res.body);
  EXPECT_EQ(mode_of(temp_file()), 0666 & ~current_umask());

  auto texts = statuses();
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts.front(), "Launcher wird heruntergeladen...");
  EXPECT_EQ(percents(texts, 1, 5), (std::vector<unsigned>{25, 50, 75, 100}));
  EXPECT_EQ(texts.back(), "Launcher wird installiert...");
}

TEST_F(SelfUpdateDownload, WithoutALengthEveryTextShowsZeroPercent) {
  Response res;
  res.body = std::string(300'000, 'L');
  res.framing = test::Framing::Chunked;
  res.pieces = 3;
  res.piece_delay = std::chrono::milliseconds(40);
  server_.serve(kDownloadPath, res);

  auto r = download_launcher_update(app_.handle(), base_url());
  ASSERT_TRUE(r.ok()) << r.error();
  auto texts = statuses();
  ASSERT_GE(texts.size(), 5u);
  EXPECT_EQ(texts.back(), "Launcher wird installiert...");
  auto shown = percents(texts, 1, texts.size() - 1);
  EXPECT_EQ(shown, std::vector<unsigned>(texts.size() - 2, 0));
  // 300 kB in well under a few seconds: the rate moves while the percentage stays at 0.
  EXPECT_GT(parse_progress(texts[texts.size() - 2])->speed, 0.0);
  EXPECT_EQ(read_file(temp_file()), res.body);
}

// 999 of 1,000 announced bytes show 99, and the short body is a download error, not a success.
TEST_F(SelfUpdateDownload, ShortBodyShowsNinetyNineThenFails) {
  Response res;
  res.body = std::string(999, 'L');
  res.declared_length = 1000;
  server_.serve(kDownloadPath, res);

  auto r = download_launcher_update(app_.handle(), base_url());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Download-Fehler: ")) << r.error();
  auto texts = statuses();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Launcher wird heruntergeladen...");
  EXPECT_EQ(percents(texts, 1, 2), std::vector<unsigned>{99});
  EXPECT_EQ(read_file(temp_file()), res.body) << "the partial file stays";
}

TEST_F(SelfUpdateDownload, ErrorStatusLeavesAnEarlierFileUntouched) {
  write_file(temp_file(), "from an earlier run");
  ::utimensat(AT_FDCWD, temp_file().c_str(), nullptr, 0);
  struct stat before {};
  ::stat(temp_file().c_str(), &before);

  auto r = download_launcher_update(app_.handle(), base_url());  // nothing routed: 404
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Server-Fehler: 404 Not Found");
  EXPECT_EQ(statuses(), std::vector<std::string>{"Launcher wird heruntergeladen..."});
  EXPECT_EQ(read_file(temp_file()), "from an earlier run");
  struct stat after {};
  ::stat(temp_file().c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(SelfUpdateDownload, LongerOldFileLeavesNoTail) {
  write_file(temp_file(), std::string(5000, 'o'));
  server_.serve(kDownloadPath, test::text_response(200, "new launcher"));

  auto r = download_launcher_update(app_.handle(), base_url());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(temp_file()), "new launcher");
}

TEST_F(SelfUpdateDownload, FailuresNameTheirStep) {
  server_.serve(kDownloadPath, test::text_response(200, "new launcher"));
  const std::string dead_url =
      "https://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/downloads";

  struct Case {
    const char* what;
    std::function<std::string()> prepare;  // answers the base URL
    std::string message_start;
    std::size_t statuses;
  } cases[] = {
      {"no response", [&] { return dead_url; }, "Download fehlgeschlagen: ", 1},
      {"temporary folder missing",
       [&] {
         env_.set("TMPDIR", (dir_ / "missing").string());
         return base_url();
       },
       "Temp-Datei erstellen fehlgeschlagen: No such file or directory (os error 2)", 1},
      {"disk full",
       [&] {
         fs::create_symlink("/dev/full", temp_file());
         return base_url();
       },
       "Schreib-Fehler: No space left on device (os error 28)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingApp app;
    env_.set("TMPDIR", tmp().string());
    std::error_code ec;
    fs::remove(temp_file(), ec);
    std::string url = c.prepare();
    auto r = download_launcher_update(app.handle(), url);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with(c.message_start)) << r.error();
    EXPECT_EQ(app.events().size(), c.statuses);
    if (std::string(c.what) == "no response") {
      EXPECT_FALSE(fs::exists(temp_file()));
    }
  }
}

// A failing run answers its message and the process lives on.
TEST_F(SelfUpdateDownload, UpdateLauncherAnswersFailures) {
  auto r = update_launcher(app_.handle(), base_url());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Server-Fehler: 404 Not Found");
}

// The whole command in a process of its own: it ends that process with status 0, and the script
// it left behind replaces the launcher named by $APPIMAGE and starts it.
TEST_F(SelfUpdateDownload, FullRunEndsTheProcessAndRestartsTheNewLauncher) {
  const fs::path folder = dir_ / kHostileName;
  const fs::path launcher = folder / "Murvek Launcher.AppImage";
  const fs::path marker = dir_ / "started";
  fs::create_directories(folder);
  write_file(launcher, stand_in(marker, "old"));
  ::chmod(launcher.c_str(), 0755);
  const std::string new_launcher = stand_in(marker, "new");
  Response res;
  res.body = new_launcher;
  res.pieces = 2;
  res.piece_delay = std::chrono::milliseconds(20);
  server_.serve(kDownloadPath, res);
  env_.set("APPIMAGE", launcher.string());

  const fs::path out = dir_ / "child.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string program = MURVEK_SELF_UPDATE_CHILD;
  std::string url = base_url();
  char* argv[] = {program.data(), url.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0);

  auto status = wait_bounded(pid, std::chrono::seconds(30));
  ASSERT_TRUE(status) << "update_launcher did not end its process";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // Buffered output reached the file: the process flushed before it ended.
  const std::string lines = read_file(out);
  EXPECT_TRUE(lines.starts_with("launcher-update-status \"Launcher wird heruntergeladen...\"\n"))
      << lines;
  EXPECT_TRUE(lines.ends_with("launcher-update-status \"Launcher wird installiert...\"\n"))
      << lines;

  // The script sleeps one second first; give it a generous bound.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!read_file(marker).ends_with("\n") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(read_file(marker), "new 0\n");
  EXPECT_EQ(read_file(launcher), new_launcher);
  EXPECT_EQ(mode_of(launcher), 0777 & ~current_umask());
  EXPECT_FALSE(tree_has_file_named(dir_.path(), "pwned"));
}

}  // namespace
}  // namespace murvek
