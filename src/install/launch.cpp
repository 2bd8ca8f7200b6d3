#include "install/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/player_text.hpp"
#include "common/spawn.hpp"

namespace murvek {

namespace {

using Clock = std::chrono::steady_clock;

// What game-start.log keeps of the game's standard error.
constexpr std::size_t kTailBytes = 64 * 1024;
constexpr std::size_t kTailLines = 100;
// How often the game's exit is looked at while its standard error is quiet.
constexpr std::chrono::milliseconds kExitPoll{20};

// The newest bytes of a stream, bounded.
class Tail {
 public:
  void add(const char* data, std::size_t size) {
    text_.append(data, size);
    if (text_.size() > 2 * kTailBytes) text_.erase(0, text_.size() - kTailBytes);
  }

  // The last kTailLines lines within the last kTailBytes, the last one ended.
  std::string last_lines() const {
    std::string_view t = text_;
    if (t.size() > kTailBytes) {
      t = t.substr(t.size() - kTailBytes);
      if (auto nl = t.find('\n'); nl != std::string_view::npos) t = t.substr(nl + 1);
    }
    std::size_t pos = t.size();
    if (pos > 0 && t[pos - 1] == '\n') --pos;
    for (std::size_t lines = 1; pos > 0; --pos)
      if (t[pos - 1] == '\n' && lines++ == kTailLines) break;
    std::string out(t.substr(pos));
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
  }

 private:
  std::string text_;
};

// Passes everything that is there now from `from` to the launcher's standard error; false once
// the stream has ended.
bool pass_on_available(int from, Tail* tail) {
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n > 0) {
      (void)write_all(STDERR_FILENO, buf, static_cast<std::size_t>(n));
      if (tail) tail->add(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// The game outlives the launcher, and its writes to standard error must never meet a closed
// pipe: a small relay passes them on to the launcher's until the game and everything it started
// have closed it. It ignores SIGPIPE and, once the launcher's standard error is gone, keeps
// draining into /dev/null. The relay's id, or -1 when none could be started.
pid_t hand_over_stream(int from) {
  // The relay reads it blocking; the flag belongs to the pipe, not to our descriptor.
  ::fcntl(from, F_SETFL, ::fcntl(from, F_GETFL) & ~O_NONBLOCK);
  ChildStreams streams;
  streams.in = from;
  streams.out = STDERR_FILENO;
  Result<pid_t> relay = start_child(
      {"/bin/sh", "-c",
       "trap '' PIPE; PATH=/usr/bin:/bin:$PATH; cat 2>/dev/null || exec cat >/dev/null"},
      ProgramLookup::path, streams);
  return relay ? relay.value() : -1;
}

void collect(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void keep_log(const AppHandle& app, const std::string& text, const Tail& tail) {
  const auto folder = app.app_data_dir();
  if (!folder) return;
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  const std::string log = text + "\n" + tail.last_lines();
  (void)replace_file(*folder / kGameStartLogName, log.data(), log.size());
}

void watch(const AppHandle& app, pid_t pid, int err_fd, Clock::time_point until) {
  Fd err_read(err_fd);
  Tail tail;
  bool open = true, ended = false;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      ended = r == pid;
      break;
    }
    const auto now = Clock::now();
    if (now >= until) break;
    const auto wait = std::min<Clock::duration>(kExitPoll, until - now);
    pollfd p{open ? err_read.get() : -1, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (p.revents != 0) open = pass_on_available(err_read.get(), &tail);
  }
  if (open) open = pass_on_available(err_read.get(), &tail);
  if (ended)
    if (auto text = early_exit_text(status)) {
      keep_log(app, *text, tail);
      app.emit(kGameStartFailedEvent, *text);
    }
  const pid_t relay = open ? hand_over_stream(err_read.get()) : -1;
  err_read.reset();
  if (!ended) collect(pid);
  if (relay > 0) collect(relay);
}

}  // namespace

std::optional<std::string> early_exit_text(int wait_status) {
  if (WIFEXITED(wait_status)) {
    if (WEXITSTATUS(wait_status) == 0) return std::nullopt;
    return reason_text(ReasonKind::game_exit_status, std::to_string(WEXITSTATUS(wait_status)));
  }
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    const char* abbrev = ::sigabbrev_np(sig);
    return reason_text(ReasonKind::game_exit_signal,
                       abbrev ? "SIG" + std::string(abbrev) : std::to_string(sig));
  }
  return std::nullopt;
}

Result<pid_t> start_game(const AppHandle& app, const std::string& program,
                         std::chrono::milliseconds window) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(last_os_error_text());
  Fd err_read(ends[0]), err_write(ends[1]);
  ::fcntl(err_read.get(), F_SETFL, ::fcntl(err_read.get(), F_GETFL) | O_NONBLOCK);

  ChildStreams streams;
  streams.err = err_write.get();
  Result<pid_t> pid = start_child({program}, ProgramLookup::path, streams);
  err_write.reset();
  if (!pid) return pid;
  const auto until = Clock::now() + window;
  try {
    std::thread(watch, app, pid.value(), err_read.get(), until).detach();
    err_read.release();
  } catch (const std::system_error&) {
    // No thread to spare: the game runs unwatched, and it and the relay are collected when the
    // launcher ends.
    (void)hand_over_stream(err_read.get());
  }
  return pid;
}

}  // namespace murvek
