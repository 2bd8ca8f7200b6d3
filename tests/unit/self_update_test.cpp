#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/https_server.hpp"
#include "support/quick_http.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "update/self_update.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// Starts `args` with the current environment, standard output and error into the given files.
pid_t spawn(const std::vector<std::string>& args, const fs::path& out = {},
            const fs::path& err = {}) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out.empty())
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!err.empty())
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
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

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A shell-script launcher stand-in that leaves `text` and its argument count in `marker`.
std::string script_stand_in(const fs::path& marker, const std::string& text) {
  return "#!/bin/sh\necho \"" + text + " $#\" > '" + marker.string() + "'\n";
}

// A real program as launcher stand-in, labelled `label` (it writes "<label> <argc>" to
// $MURVEK_STAND_IN_MARKER). As an AppImage it carries the type-2 mark and an image part (a
// squashfs superblock whose bytes_used covers the rest of the file).
std::string launcher_bytes(const std::string& label, bool appimage = false) {
  std::string elf = read_file(MURVEK_LAUNCHER_STAND_IN);
  std::string tail = "MURVEK-STAND-IN:" + label + "\n";
  std::string image;
  if (appimage) {
    elf.replace(8, 3, "AI\x02", 3);
    image.assign(96, '\0');
    std::memcpy(image.data(), "hsqs", 4);
  }
  // Whole hundreds, so that the percentages of even pieces are exact.
  const std::size_t size = elf.size() + image.size() + tail.size();
  tail.append((100 - size % 100) % 100, '\0');
  if (appimage) {
    std::uint64_t used = image.size() + tail.size();
    for (int i = 0; i < 8; ++i) image[40 + i] = static_cast<char>(used >> (8 * i));
  }
  return elf + image + tail;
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

// $APPIMAGE counts only when this executable runs from inside $APPDIR.
TEST(SelfUpdateOwnFile, AppimageOnlyFromInsideTheAnnouncedImage) {
  TempDir dir;
  const fs::path exe = fs::canonical("/proc/self/exe");
  const fs::path image = dir / "Murvek Launcher.AppImage";
  write_file(image, "image");
  fs::create_symlink(image, dir / "link.AppImage");
  const std::string here = exe.parent_path().string();
  const std::string image_s = image.string();
  struct Case {
    const char* what;
    std::optional<std::string> appdir, appimage;
    fs::path expected;
    bool is_appimage;
  } cases[] = {
      {"ours", here, image_s, image, true},
      {"ours, trailing slash", here + "/", image_s, image, true},
      {"through a link", here, (dir / "link.AppImage").string(), image, true},
      {"inherited, no image", std::nullopt, image_s, exe, false},
      {"another program's image", dir.path().string(), image_s, exe, false},
      {"prefix of a folder name only", here.substr(0, here.size() - 1), image_s, exe, false},
      {"relative", here, "relative/Murvek.AppImage", exe, false},
      {"missing file", here, (dir / "gone.AppImage").string(), exe, false},
      {"empty", here, "", exe, false},
      {"unset", here, std::nullopt, exe, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env;
    c.appdir ? env.set("APPDIR", *c.appdir) : env.unset("APPDIR");
    c.appimage ? env.set("APPIMAGE", *c.appimage) : env.unset("APPIMAGE");
    auto own = own_launcher();
    ASSERT_TRUE(own.ok()) << own.error();
    EXPECT_EQ(own.value().path, c.expected);
    EXPECT_EQ(own.value().appimage, c.is_appimage);
  }
}

// Folder and file names a shell would trip over if they ever became script text.
const char* const kHostileName = "a b'c\"d$HOME;e`touch pwned`";

class ReplacementScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directories(launcher_dir());
    // The new launcher is in place by the time the script runs.
    write_file(launcher(), script_stand_in(marker(), "new"));
    ::chmod(launcher().c_str(), 0751);
  }

  fs::path launcher_dir() const { return dir_ / (std::string(kHostileName) + " launcher"); }
  fs::path launcher() const { return launcher_dir() / "-Murvek $(touch pwned) '\".AppImage"; }
  fs::path staged() const { return launcher_dir() / ".-Murvek.new-0123456789ab"; }
  fs::path marker() const { return dir_ / "started"; }

  void expect_nothing_executed() const {
    EXPECT_FALSE(tree_has_file_named(dir_.path(), "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
  }

  TempDir dir_;
};

TEST_F(ReplacementScript, WaitsForTheOldProcessThenStarts) {
  const pid_t old_process = spawn({"sleep", "1"});
  ASSERT_GT(old_process, 0);

  auto pid = start_replacement_script(launcher(), old_process);
  ASSERT_TRUE(pid.ok()) << pid.error();
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(fs::exists(marker())) << "started while the old process still ran";

  auto status = wait_bounded(pid.value(), 20s);
  ASSERT_TRUE(status) << "the script did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  wait_bounded(old_process, 1s);
  EXPECT_EQ(read_file(marker()), "new 0\n");
  EXPECT_EQ(names_in(launcher_dir()), std::vector<std::string>{launcher().filename()});
  expect_nothing_executed();
}

// The wait is bounded: a process that does not end holds the handover a few seconds only.
TEST_F(ReplacementScript, AnOldProcessThatStaysDelaysTheHandoverBriefly) {
  const pid_t stays = spawn({"sleep", "60"});
  ASSERT_GT(stays, 0);
  const auto start = std::chrono::steady_clock::now();
  auto pid = start_replacement_script(launcher(), stays);
  ASSERT_TRUE(pid.ok()) << pid.error();
  auto status = wait_bounded(pid.value(), 20s);
  const auto took = std::chrono::steady_clock::now() - start;
  ::kill(stays, SIGKILL);
  ::waitpid(stays, nullptr, 0);
  ASSERT_TRUE(status) << "the script did not end";
  EXPECT_EQ(read_file(marker()), "new 0\n");
  EXPECT_GE(took, 3s);
}

// The path reaches the shell as an argument only: the script text is the same for any path, and
// run as given it starts the hostile-named launcher without running anything else.
TEST_F(ReplacementScript, TheScriptTextNamesNoPath) {
  const pid_t gone = spawn({"true"});
  wait_bounded(gone, 5s);
  auto args = replacement_script_arguments(launcher(), gone);
  auto other = replacement_script_arguments("/x/old", 1);
  ASSERT_GE(args.size(), 3u);
  ASSERT_EQ(args.size(), other.size());
  EXPECT_EQ(args[2], other[2]);
  EXPECT_EQ(args[2].find(launcher().string()), std::string::npos);

  const pid_t script = spawn(args);
  ASSERT_GT(script, 0);
  auto status = wait_bounded(script, 20s);
  ASSERT_TRUE(status) << "the script did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(read_file(marker()), "new 0\n");
  expect_nothing_executed();
}

// The rename over the running launcher: the staged file becomes the launcher, mode and all; when
// it cannot, the staged file goes and the launcher stays.
TEST_F(ReplacementScript, TheStagedFileIsRenamedOverOrRemoved) {
  write_file(staged(), "staged");
  ::chmod(staged().c_str(), 0755);
  const ino_t staged_inode = inode_of(staged());
  ASSERT_TRUE(replace_launcher_file(staged(), launcher()));
  EXPECT_EQ(read_file(launcher()), "staged");
  EXPECT_EQ(inode_of(launcher()), staged_inode);
  EXPECT_EQ(mode_of(launcher()), 0755);

  const fs::path folder_in_the_way = launcher_dir() / "in the way";
  fs::create_directories(folder_in_the_way);
  write_file(folder_in_the_way / "file", "x");
  write_file(staged(), "staged again");
  Status s = replace_launcher_file(staged(), folder_in_the_way);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("Launcher-Update fehlgeschlagen: ")) << s.error();
  EXPECT_FALSE(fs::exists(staged()));
  EXPECT_EQ(read_file(folder_in_the_way / "file"), "x");
}

TEST(SelfUpdateStart, ShellMissingFromPathIsReported) {
  TempDir dir;
  ScopedEnv env;
  env.set("PATH", dir.path().string());
  auto pid = start_replacement_script(dir / "launcher", ::getpid());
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
    fs::create_directories(folder());
    env_.set("TMPDIR", tmp().string());
    write_file(launcher(), old_launcher_);
    ::chmod(launcher().c_str(), 0755);
  }

  fs::path tmp() const { return dir_ / "tmp dir"; }
  fs::path folder() const { return dir_ / kHostileName; }
  fs::path launcher() const { return folder() / "Murvek Launcher.AppImage"; }
  OwnLauncher own(bool appimage = false) const { return {launcher(), appimage}; }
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

  // The launcher as it was and nothing else beside it.
  void expect_launcher_untouched() const {
    EXPECT_EQ(read_file(launcher()), old_launcher_);
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{launcher().filename()});
  }

  const std::string old_launcher_ = launcher_bytes("old");
  HttpsServer server_;
  TempDir dir_;
  ScopedEnv env_;
  RecordingApp app_;
};

TEST_F(SelfUpdateDownload, StagesAWholeExecutableBesideTheLauncher) {
  Response res;
  res.content_type = "application/octet-stream";
  res.body = launcher_bytes("new");
  res.pieces = 4;
  res.piece_delay = 60ms;
  server_.serve(kDownloadPath, res);

  auto r = download_launcher_update(app_.handle(), base_url(), own());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().parent_path(), folder());
  EXPECT_TRUE(r.value().filename().string().starts_with(".Murvek Launcher.AppImage.new-"))
      << r.value();
  EXPECT_EQ(read_file(r.value()), res.body);
  EXPECT_EQ(mode_of(r.value()), 0777 & ~current_umask());
  EXPECT_EQ(read_file(launcher()), old_launcher_) << "replaced only by the script";
  EXPECT_TRUE(fs::is_empty(tmp())) << "nothing in the shared temporary folder";

  // One text per piece received, rising to 100 only at the end.
  auto texts = statuses();
  ASSERT_GE(texts.size(), 6u);
  EXPECT_EQ(texts.front(), "Launcher wird heruntergeladen...");
  auto shown = percents(texts, 1, texts.size() - 1);
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  EXPECT_EQ(std::count(shown.begin(), shown.end(), 100u), 1);
  EXPECT_EQ(shown.back(), 100u);
  EXPECT_EQ(texts.back(), "Launcher wird installiert...");
}

// A reloaded page asking again while a self-update runs: the second is refused at once, and
// says so on standard error; the first, holding the lock, clears a killed run's staged file
// without waiting for it to age, but not one that a writer still holds.
TEST_F(SelfUpdateDownload, OneSelfUpdateAtATimePerLauncherFile) {
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  env_.set("APPDIR", exe.parent_path().string());
  env_.set("APPIMAGE", launcher().string());
  const fs::path killed = folder() / ".Murvek Launcher.AppImage.new-0123456789ab";
  const fs::path writing = folder() / ".Murvek Launcher.AppImage.new-ba9876543210";
  write_file(killed, "half a launcher");
  write_file(writing, "being written");
  const int writer = ::open(writing.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  lock_while_writing(writer);
  Response slow = test::text_response(404, "Not Found");
  slow.head_delay = 1500ms;
  server_.serve(kDownloadPath, slow);

  std::optional<Status> first;
  std::thread running([&] { first = update_launcher(app_.handle(), base_url()); });
  while (server_.request_count(kDownloadPath) == 0) std::this_thread::sleep_for(10ms);
  testing::internal::CaptureStderr();
  const Status second = update_launcher(app_.handle(), base_url());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kUpdateRunningText);
  EXPECT_EQ(err, "murvek-launcher: " + std::string(kUpdateRunningText) + "\n");
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(writing));
  running.join();
  ASSERT_TRUE(first && !first->ok());
  EXPECT_EQ(first->error(), "Server-Fehler: 404 Not Found");
  ::close(writer);

  // Once the first has ended, the next one runs.
  server_.serve(kDownloadPath, test::text_response(404, "Not Found"));
  const Status third = update_launcher(app_.handle(), base_url());
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), "Server-Fehler: 404 Not Found");
  EXPECT_EQ(server_.request_count(kDownloadPath), 2);
  EXPECT_EQ(read_file(launcher()), old_launcher_);
}

TEST_F(SelfUpdateDownload, WithoutALengthEveryTextShowsZeroPercent) {
  Response res;
  res.body = launcher_bytes("new") + std::string(300'000, '\0');
  res.framing = test::Framing::Chunked;
  res.pieces = 3;
  res.piece_delay = 40ms;
  server_.serve(kDownloadPath, res);

  auto r = download_launcher_update(app_.handle(), base_url(), own());
  ASSERT_TRUE(r.ok()) << r.error();
  auto texts = statuses();
  ASSERT_GE(texts.size(), 5u);
  EXPECT_EQ(texts.back(), "Launcher wird installiert...");
  auto shown = percents(texts, 1, texts.size() - 1);
  EXPECT_EQ(shown, std::vector<unsigned>(texts.size() - 2, 0));
  EXPECT_GT(parse_progress(texts[texts.size() - 2])->speed, 0.0);
  EXPECT_EQ(read_file(r.value()), res.body);
}

// 999 of 1,000 announced bytes show 99, and the short body is a download error, not a success.
TEST_F(SelfUpdateDownload, ShortBodyShowsNinetyNineThenFails) {
  Response res;
  res.body = launcher_bytes("new");
  res.declared_length = res.body.size() + res.body.size() / 999;
  server_.serve(kDownloadPath, res);

  auto r = download_launcher_update(app_.handle(), base_url(), own());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Download-Fehler: ")) << r.error();
  auto texts = statuses();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Launcher wird heruntergeladen...");
  EXPECT_EQ(percents(texts, 1, texts.size()).back(), 99u);
  expect_launcher_untouched();
}

// Only a whole launcher, other than the running one, may replace the launcher.
TEST_F(SelfUpdateDownload, OnlyAWholeNewLauncherIsStaged) {
  const std::string plain = launcher_bytes("new");
  const std::string image = launcher_bytes("new", true);
  Response html =
      test::text_response(200, "<!doctype html><html><body>Wartung</body></html>", "text/html");
  Response gzip = test::text_response(200, plain, "application/octet-stream");
  gzip.headers = {{"Content-Encoding", "gzip"}};
  Response truncated = test::text_response(200, plain);
  truncated.cut_after = plain.size() / 2;
  Response close_half = test::text_response(200, plain.substr(0, plain.size() / 2));
  close_half.framing = test::Framing::Close;
  Response image_half = test::text_response(200, image.substr(0, image.size() - 1));
  image_half.framing = test::Framing::Close;
  Response not_an_image = test::text_response(200, plain);
  Response identical = test::text_response(200, old_launcher_);

  struct Case {
    const char* what;
    Response response;
    bool appimage;
    std::string message;  // a prefix
  };
  const Case cases[] = {
      {"an HTML page with 200", html, false, "Download-Fehler: die Datei ist kein Linux-Programm"},
      {"gzip-encoded", gzip, false, "Download-Fehler: Der Server schickt die Datei kodiert (gzip)"},
      {"truncated", truncated, false, "Download-Fehler: "},
      {"close-delimited half", close_half, false, "Download-Fehler: die Datei ist unvollständig"},
      {"AppImage without its whole image", image_half, true,
       "Download-Fehler: die Datei ist unvollständig"},
      {"a plain program for an AppImage", not_an_image, true,
       "Download-Fehler: die Datei ist kein AppImage"},
      {"the running launcher again", identical, false,
       "Keine neue Launcher-Version: die heruntergeladene Datei gleicht dem laufenden Launcher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.serve(kDownloadPath, c.response);
    RecordingApp app;
    auto r = download_launcher_update(app.handle(), base_url(), own(c.appimage));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with(c.message)) << r.error();
    expect_launcher_untouched();
    for (const auto& e : app.events())
      EXPECT_NE(e.payload_json, "\"Launcher wird installiert...\"");
  }

  // The same checks let a whole AppImage through.
  server_.serve(kDownloadPath, test::text_response(200, image));
  auto r = download_launcher_update(app_.handle(), base_url(), own(true));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(r.value()), image);
}

TEST_F(SelfUpdateDownload, ErrorStatusesAndNoResponseLeaveNothing) {
  const std::string dead_url =
      "https://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/downloads";
  struct Case {
    const char* what;
    std::string base;
    std::string message;  // a prefix
  } cases[] = {
      {"404", base_url(), "Server-Fehler: 404 Not Found"},
      {"no response", dead_url, "Download fehlgeschlagen: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingApp app;
    auto r = download_launcher_update(app.handle(), c.base, own());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with(c.message)) << r.error();
    EXPECT_EQ(app.events().size(), 1u);
    expect_launcher_untouched();
  }
}

// A file or a link that another user planted at the old fixed path is neither read nor written.
TEST_F(SelfUpdateDownload, APlantedFileOrLinkInTheTemporaryFolderIsLeftAlone) {
  const fs::path fixed = tmp() / "MurvekLauncher_linux.AppImage";
  const fs::path victim = dir_ / "victim";
  const std::string planted = launcher_bytes("planted");
  server_.serve(kDownloadPath, test::text_response(200, launcher_bytes("new")));
  for (bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "link" : "file");
    fs::remove(fixed);
    write_file(victim, "the player's file");
    if (as_link) {
      fs::create_symlink(victim, fixed);
    } else {
      write_file(fixed, planted);
      ::chmod(fixed.c_str(), 0666);
    }
    auto r = download_launcher_update(app_.handle(), base_url(), own());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(r.value()), launcher_bytes("new"));
    EXPECT_EQ(read_file(victim), "the player's file");
    if (!as_link) {
      EXPECT_EQ(read_file(fixed), planted);
    }
    fs::remove(r.value());
  }
}

// ---- update_launcher in a process of its own: success ends that process ----

// Builds the zip the install test serves.
std::string make_zip(const std::string& version) {
  TempDir dir;
  const fs::path path = dir / "a.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  zip_source_t* src = zip_source_buffer(za, version.data(), version.size(), 0);
  zip_file_add(za, "version.txt", src, ZIP_FL_OVERWRITE);
  zip_close(za);
  return read_file(path);
}

struct ChildRun {
  std::optional<int> status;
  std::string out, err;
};

class SelfUpdateRun : public SelfUpdateDownload {
 protected:
  void SetUp() override {
    SelfUpdateDownload::SetUp();
    ::chmod(dir_.path().c_str(), 0755);
    // Readable for an unprivileged child too.
    fs::copy_file(server_.ca_file(), dir_ / "ca.pem");
    ::chmod((dir_ / "ca.pem").c_str(), 0644);
    env_.set("SSL_CERT_FILE", (dir_ / "ca.pem").string());
    env_.set("MURVEK_STAND_IN_MARKER", marker().string());
    env_.unset("APPDIR");
    env_.unset("APPIMAGE");
  }

  fs::path marker() const { return dir_ / "started"; }

  // A copy of the child program at `path`, which is then its own executable.
  fs::path place_child(const fs::path& path) const {
    fs::create_directories(path.parent_path());
    fs::copy_file(MURVEK_SELF_UPDATE_CHILD, path);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  ChildRun run(const fs::path& child, std::vector<std::string> extra = {},
               std::vector<std::string> prefix = {}) const {
    std::vector<std::string> args = prefix;
    args.push_back(child.string());
    args.push_back(base_url());
    for (auto& a : extra) args.push_back(a);
    const fs::path out = dir_ / "child.out", err = dir_ / "child.err";
    pid_t pid = spawn(args, out, err);
    EXPECT_GT(pid, 0);
    ChildRun r;
    r.status = wait_bounded(pid, 60s);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

  // The new launcher wrote its marker (the script starts it once the child has ended).
  std::string started() const {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!read_file(marker()).ends_with("\n") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(25ms);
    return read_file(marker());
  }

  static void expect_exit(const ChildRun& r, int code) {
    ASSERT_TRUE(r.status) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(*r.status)) << *r.status;
    EXPECT_EQ(WEXITSTATUS(*r.status), code) << r.err;
  }
};

// As an AppImage: $APPIMAGE is replaced by the new AppImage, which then starts; a file planted
// at the old fixed temporary path plays no part.
TEST_F(SelfUpdateRun, TheAppImageIsReplacedAndTheNewOneStarts) {
  const fs::path appdir = dir_ / "mount" / "appdir";
  const fs::path child = place_child(appdir / "usr" / "bin" / "murvek-launcher");
  write_file(launcher(), launcher_bytes("old", true));
  const std::string image = launcher_bytes("new", true);
  Response res = test::text_response(200, image, "application/octet-stream");
  res.pieces = 2;
  res.piece_delay = 20ms;
  server_.serve(kDownloadPath, res);
  const fs::path planted = tmp() / "MurvekLauncher_linux.AppImage";
  write_file(planted, "#!/bin/sh\ntouch pwned\n");
  ::chmod(planted.c_str(), 0777);
  env_.set("APPDIR", appdir.string());
  env_.set("APPIMAGE", launcher().string());

  ChildRun r = run(child);
  expect_exit(r, 0);
  EXPECT_TRUE(r.out.starts_with("launcher-update-status \"Launcher wird heruntergeladen...\"\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("launcher-update-status \"Launcher wird installiert...\"\n"))
      << r.out;
  EXPECT_EQ(started(), "new 0\n");
  EXPECT_EQ(read_file(launcher()), image);
  EXPECT_EQ(mode_of(launcher()), 0777 & ~current_umask());
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{launcher().filename()});
  EXPECT_EQ(read_file(planted), "#!/bin/sh\ntouch pwned\n");
  EXPECT_FALSE(tree_has_file_named(dir_.path(), "pwned"));
}

// An APPIMAGE inherited from some other program's environment names a file that is not ours:
// it stays as it is, and the launcher's own file is the one replaced.
TEST_F(SelfUpdateRun, AnInheritedAppimageIsNotWritten) {
  const fs::path child = place_child(dir_ / "bin" / "murvek-launcher");
  const fs::path foreign = dir_ / "Other Program.AppImage";
  write_file(foreign, "another program");
  env_.set("APPIMAGE", foreign.string());
  server_.serve(kDownloadPath, test::text_response(200, launcher_bytes("new")));

  ChildRun r = run(child);
  expect_exit(r, 0);
  EXPECT_EQ(started(), "new 0\n");
  EXPECT_EQ(read_file(foreign), "another program");
  EXPECT_EQ(read_file(child), launcher_bytes("new"));
}

// A launcher folder the player cannot write: the command fails and the launcher runs on.
TEST_F(SelfUpdateRun, AReadOnlyFolderFailsAndTheLauncherRunsOn) {
  const fs::path child = place_child(dir_ / "read-only" / "murvek-launcher");
  ::chmod(child.parent_path().c_str(), 0555);
  const std::string before = read_file(child);
  server_.serve(kDownloadPath, test::text_response(200, launcher_bytes("new")));
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {  // root writes through permission bits
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv when root";
    prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }

  ChildRun r = run(child, {}, prefix);
  expect_exit(r, 3);
  // The launcher's own line on standard error, then the child's.
  const std::string why = "Temp-Datei erstellen fehlgeschlagen: Permission denied (os error 13)\n";
  EXPECT_EQ(r.err, "murvek-launcher: " + why + why);
  EXPECT_EQ(read_file(child), before);
  EXPECT_EQ(names_in(child.parent_path()), std::vector<std::string>{"murvek-launcher"});
  EXPECT_FALSE(fs::exists(marker()));
}

// A launcher in a sticky folder that others own: the new file can be written beside it but not
// renamed over it. The command says so and the launcher runs on; nothing is started.
TEST_F(SelfUpdateRun, ALauncherThatCannotBeRenamedOverRunsOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder that another user owns";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  const fs::path child = place_child(dir_ / "shared" / "murvek-launcher");
  ::chmod(child.parent_path().c_str(), 01777);
  const std::string before = read_file(child);
  server_.serve(kDownloadPath, test::text_response(200, launcher_bytes("new")));

  ChildRun r =
      run(child, {}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  expect_exit(r, 3);
  const std::string why = "Launcher-Update fehlgeschlagen: Operation not permitted (os error 1)\n";
  EXPECT_EQ(r.err, "murvek-launcher: " + why + why);
  EXPECT_TRUE(r.out.ends_with("launcher-update-status \"Launcher wird installiert...\"\n"))
      << r.out;
  EXPECT_EQ(read_file(child), before);
  EXPECT_EQ(names_in(child.parent_path()), std::vector<std::string>{"murvek-launcher"});
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(marker()));
}

// The server's launcher is the running one (its version file is ahead of it): no restart.
TEST_F(SelfUpdateRun, TheSameLauncherAgainIsNotARestart) {
  const fs::path child = place_child(dir_ / "bin" / "murvek-launcher");
  server_.serve(kDownloadPath, test::text_response(200, read_file(child)));

  ChildRun r = run(child);
  expect_exit(r, 3);
  EXPECT_TRUE(r.err.starts_with("murvek-launcher: Keine neue Launcher-Version: ")) << r.err;
  EXPECT_EQ(names_in(child.parent_path()), std::vector<std::string>{"murvek-launcher"});
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(marker()));
}

// An install that runs while the new launcher arrives finishes before the process ends.
TEST_F(SelfUpdateRun, AnInstallRunningMeanwhileFinishesFirst) {
  const fs::path child = place_child(dir_ / "bin" / "murvek-launcher");
  const fs::path game = dir_ / "game";
  env_.set("XDG_DATA_HOME", (dir_ / "data").string());
  Response archive = test::text_response(200, make_zip("1.2.3"), "application/zip");
  archive.pieces = 8;
  archive.piece_delay = 200ms;
  server_.serve("/downloads/MurvekLite_linux.zip", archive);
  server_.serve(kDownloadPath, test::text_response(200, launcher_bytes("new")));

  ChildRun r = run(child, {game.string()});
  expect_exit(r, 0);
  const auto handed = r.out.find("\"Launcher wird installiert...\"");
  const auto complete = r.out.find("download-complete \"1.2.3\"");
  ASSERT_NE(handed, std::string::npos) << r.out;
  ASSERT_NE(complete, std::string::npos) << r.out;
  EXPECT_LT(handed, complete) << "the launcher was ready first and waited for the install";
  EXPECT_EQ(read_file(game / "version.txt"), "1.2.3");
  EXPECT_FALSE(fs::exists(game / "_download_temp.zip"));
  EXPECT_EQ(started(), "new 0\n");
}

}  // namespace
}  // namespace murvek
