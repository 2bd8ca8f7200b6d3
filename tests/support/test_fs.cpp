/*
 * Runs the murvek_testfs program as a child process over a temporary folder and controls its
 * mount. start forks the program and polls the mount table until the mount point appears; unmount
 * releases the mount and waits for the child, killing it if it lingers. cut_power kills the child
 * first, then clears the dead mount and starts again over the same backing folder. pid_ is -1
 * while no child is held.
 */
#include "support/test_fs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef MURVEK_TESTFS_BINARY
#error "MURVEK_TESTFS_BINARY names the murvek_testfs program"
#endif

namespace murvek::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kMountWait = std::chrono::seconds(10);
constexpr auto kExitWait = std::chrono::seconds(10);

// An empty element of PATH means the current folder, and an unset PATH falls back to
// /usr/bin:/bin.
std::optional<fs::path> in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Runs a program to its end; its exit status, or -1.
int run(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, STDERR_FILENO);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A program that could not be started shows up as 127, one ended by a signal as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool is_mounted(const fs::path& mount_point) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    // id parent major:minor root mount-point options ... - type source super-options
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point == mount_point.string()) return true;
  }
  return false;
}

// Waits for a child's end; false when it is still running after `limit`.
bool reap(pid_t pid, Clock::duration limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as ended.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void fusermount_off(const fs::path& mount_point) {
  if (!is_mounted(mount_point)) return;
  // Busy when a process still has a file or folder open inside: then it goes when they close.
  if (run({"fusermount3", "-u", mount_point.string()}, true) == 0) return;
  // The lazy unmount detaches the mount point at once, even while something inside is still open.
  run({"fusermount3", "-u", "-z", mount_point.string()}, false);
}

// Undoes the log's backslash escapes: a backslash before t or n gives a tab or line break, before
// another character that character itself. It runs after the line was split at tabs, so an escaped
// tab does not divide a path.
std::string unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || i + 1 == field.size()) {
      out += field[i];
      continue;
    }
    char c = field[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
  }
  return out;
}

}  // namespace

std::optional<std::string> fuse_unavailable() {
  if (::geteuid() != 0) return "not root: skipped";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse: skipped";
  if (!in_path("fusermount3")) return "no fusermount3: skipped";
  return std::nullopt;
}

TestFs::TestFs(TestFsOptions options)
    : options_(options),
      backing_(dir_ / "backing"),
      mount_(dir_ / "mnt"),
      log_(dir_ / "events.log") {
  fs::create_directory(backing_);
  fs::create_directory(mount_);
  start();
}

TestFs::~TestFs() { unmount(); }

void TestFs::start() {
  std::vector<std::string> args = {MURVEK_TESTFS_BINARY};
  if (options_.refuse_rename_flags) args.push_back("--refuse-rename-flags");
  if (options_.power_cut) args.push_back("--power-cut");
  if (options_.log) {
    args.push_back("--log");
    args.push_back(log_.string());
  }
  args.push_back(backing_.string());
  args.push_back(mount_.string());

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Taken before the fork, so the child has the right process id to compare with.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("murvek_testfs: fork failed");
  if (pid == 0) {
    // SIGTERM makes it unmount and end: no mount outlives a test that crashed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would ever come; a changed parent id
    // reveals that.
    if (::getppid() != parent) ::_exit(1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;

  auto until = Clock::now() + kMountWait;
  while (!is_mounted(mount_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped, so its id must not be waited for or signalled again.
      pid_ = -1;
      throw std::runtime_error("murvek_testfs ended before mounting " + mount_.string());
    }
    if (Clock::now() > until) {
      // When the constructor throws, the destructor does not run, so the child has to be ended
      // here.
      unmount();
      throw std::runtime_error("murvek_testfs did not mount " + mount_.string() + " in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void TestFs::unmount() {
  if (pid_ < 0) return;
  fusermount_off(mount_);
  // Unmounting normally makes the process end by itself. If it is still there after 10 seconds it
  // is killed, and the mount is released once more because it can outlast its process.
  if (!reap(pid_, kExitWait)) {
    ::kill(pid_, SIGKILL);
    reap(pid_, kExitWait);
    fusermount_off(mount_);
  }
  pid_ = -1;
}

void TestFs::cut_power() {
  if (pid_ < 0) throw std::runtime_error("cut_power: not mounted");
  ::kill(pid_, SIGKILL);
  // Waiting here puts the power-cut line behind whatever the old process logged.
  reap(pid_, kExitWait);
  pid_ = -1;
  if (options_.log) {
    std::ofstream(log_, std::ios::app) << "power-cut\t-\n";
  }
  // The killed process leaves its mount in the table. It has to go before start, which would
  // otherwise take the old entry for the new mount.
  fusermount_off(mount_);
  start();
}

std::vector<FsEvent> TestFs::events() const {
  std::vector<FsEvent> events;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream s(line);
    std::string field;
    while (std::getline(s, field, '\t')) fields.push_back(unescaped(field));
    if (fields.empty()) continue;
    FsEvent e;
    e.op = fields[0];
    if (fields.size() > 1) e.path = fields[1];
    std::size_t rest = 2;
    // A rename line with the fields /a, /b and noreplace gives path /a, target /b and noreplace in
    // more. A write has no target, so its offset and size both land in more.
    if ((e.op == "rename" || e.op == "link" || e.op == "symlink") && fields.size() > 2)
      e.target = fields[rest++];
    // A line with a single field would put the start past the end without the min.
    e.more.assign(fields.begin() + static_cast<std::ptrdiff_t>(std::min(rest, fields.size())),
                  fields.end());
    events.push_back(std::move(e));
  }
  return events;
}

}  // namespace murvek::test
