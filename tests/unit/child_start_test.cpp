#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "install/launch.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "update/self_update.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;

std::uint64_t bit(int signal) { return std::uint64_t{1} << (signal - 1); }

// "SigBlk:" and "SigIgn:" as the program found them in its own /proc status.
struct SignalState {
  std::uint64_t blocked = 0, ignored = 0;
};

SignalState parse_state(const std::string& text) {
  SignalState s;
  std::istringstream lines(text);
  std::string name, hex;
  while (lines >> name >> hex) {
    if (name == "SigBlk:") s.blocked = std::stoull(hex, nullptr, 16);
    if (name == "SigIgn:") s.ignored = std::stoull(hex, nullptr, 16);
  }
  return s;
}

// Signal state the launcher's process may have: SIGPIPE ignored by a library, SIGHUP ignored
// by the player (nohup), and signals blocked by the thread that starts the child.
class LauncherSignalState {
 public:
  LauncherSignalState() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe_);
    ::sigaction(SIGHUP, &ignore, &old_hup_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
  }
  ~LauncherSignalState() {
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    ::sigaction(SIGHUP, &old_hup_, nullptr);
  }

 private:
  struct sigaction old_pipe_ {
  }, old_hup_{};
  sigset_t old_mask_;
};

// The game and the update script (and so the new launcher it becomes) start with no blocked
// signals and SIGPIPE at its default; what the player ignored stays ignored.
TEST(ChildStart, TheGameAndTheUpdateScriptStartWithACleanSignalState) {
  struct Case {
    const char* what;
    std::function<Result<pid_t>(const fs::path& program)> start;
    bool reaps_itself;
  };
  const Case cases[] = {
      {"game",
       [](const fs::path& p) {
         return start_game(test::RecordingApp(p.parent_path()).handle(), p.string());
       },
       true},
      {"update script", [](const fs::path& p) { return start_replacement_script(p, 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path program = dir / "program";
    const fs::path seen = dir / "seen";
    // Written aside and renamed, so the test never reads half a file.
    test::write_file(program, "#!/bin/sh\ngrep -E '^Sig(Blk|Ign):' /proc/self/status > '" +
                                  seen.string() + ".tmp'\nmv '" + seen.string() + ".tmp' '" +
                                  seen.string() + "'\n");
    ::chmod(program.c_str(), 0755);

    Result<pid_t> pid = [&] {
      LauncherSignalState launcher;
      return c.start(program);
    }();
    ASSERT_TRUE(pid.ok()) << pid.error();
    if (!c.reaps_itself) ::waitpid(pid.value(), nullptr, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(seen) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(seen));

    const SignalState s = parse_state(test::read_file(seen));
    EXPECT_EQ(s.blocked, 0u) << std::hex << s.blocked;
    EXPECT_EQ(s.ignored & bit(SIGPIPE), 0u) << std::hex << s.ignored;
    EXPECT_NE(s.ignored & bit(SIGHUP), 0u) << std::hex << s.ignored;
  }
}

}  // namespace
}  // namespace murvek
