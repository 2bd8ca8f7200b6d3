#include "update/self_update.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <system_error>

#include "common/child_env.hpp"
#include "common/os_error.hpp"

namespace murvek {

namespace fs = std::filesystem;

// set -e: each step only when the one before succeeded. set -C: the new file is created
// afresh (O_EXCL), so it gets 0666 before the umask and `chmod +x` adds x as the umask allows.
const std::string_view kReplacementScript = R"(set -e -C
sleep 1
new="$2.update.$$"
trap 'rm -f -- "$new"' EXIT
cat -- "$1" > "$new"
chmod +x -- "$new"
mv -f -- "$new" "$2"
trap - EXIT
exec "$2"
)";

namespace {

void emit_status(const AppHandle& app, const std::string& text) {
  app.emit(kLauncherUpdateStatusEvent, text);
}

// Closes on scope exit; close() reports the last write error on some file systems.
class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool is_open() const { return fd_ >= 0; }

  bool open(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ >= 0;
  }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::string launcher_progress_text(std::uint64_t downloaded, std::uint64_t total,
                                   double elapsed_s) {
  double speed = elapsed_s > 0 ? static_cast<double>(downloaded) / elapsed_s / 1'000'000.0 : 0.0;
  std::uint32_t percent = 0;
  if (total != 0) {
    double p = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
    if (p > 4294967295.0) p = 4294967295.0;
    if (p > 0) percent = static_cast<std::uint32_t>(p);
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "Launcher-Update: %u%%  (%.1f MB/s)", percent, speed);
  return buf;
}

fs::path launcher_temp_path() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp ? tmp : "/tmp") / kLauncherFileName;
}

Result<fs::path> download_launcher_update(const AppHandle& app, const std::string& base_url,
                                          const HttpOptions& options) {
  const std::string url = base_url + "/" + kLauncherFileName;
  const fs::path temp_path = launcher_temp_path();
  emit_status(app, "Launcher wird heruntergeladen...");

  TempFile file;
  std::optional<std::string> failure;  // set by a callback that stops the transfer
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  std::chrono::steady_clock::time_point start;

  auto on_head = [&](const HttpHead& head) {
    if (head.status < 200 || head.status > 299) {
      failure = "Server-Fehler: " + http_status_text(head.status);
      return false;
    }
    total = head.content_length.value_or(0);
    // Only now: a refused answer must leave an earlier file as it was.
    if (!file.open(temp_path)) {
      failure = "Temp-Datei erstellen fehlgeschlagen: " + last_os_error_text();
      return false;
    }
    start = std::chrono::steady_clock::now();
    return true;
  };
  auto on_chunk = [&](std::string_view piece) {
    if (!file.write_all(piece)) {
      failure = "Schreib-Fehler: " + last_os_error_text();
      return false;
    }
    downloaded += piece.size();
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    emit_status(app, launcher_progress_text(downloaded, total, elapsed));
    return true;
  };

  HttpResult r = http_get(url, on_head, on_chunk, options);
  if (failure) return fail(*failure);
  switch (r.outcome) {
    case HttpOutcome::RequestFailed:
      return fail("Download fehlgeschlagen: " + r.message);
    case HttpOutcome::BodyFailed:
    case HttpOutcome::Aborted:
      return fail("Download-Fehler: " + r.message);
    case HttpOutcome::Done:
      break;
  }
  if (!file.is_open()) return fail("Download fehlgeschlagen: " + r.message);
  if (!file.close()) return fail("Schreib-Fehler: " + last_os_error_text());
  emit_status(app, "Launcher wird installiert...");
  return temp_path;
}

Result<fs::path> own_executable_path() {
  if (const char* appimage = std::getenv("APPIMAGE")) {
    fs::path p(appimage);
    if (p.is_absolute()) return p;
  }
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("Eigenen Pfad nicht gefunden: " + os_error_text(ec.value()));
  return p;
}

std::vector<std::string> replacement_script_arguments(const fs::path& new_file,
                                                      const fs::path& launcher) {
  return {"bash",
          "-c",
          std::string(kReplacementScript),
          kReplacementScriptName,
          new_file.string(),
          launcher.string()};
}

Result<pid_t> start_replacement_script(const fs::path& new_file, const fs::path& launcher) {
  std::vector<std::string> args = replacement_script_arguments(new_file, launcher);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  std::vector<char*> envp = child_environment_pointers(env_storage);

  // A worker thread's blocked signals would otherwise reach the shell and the new launcher.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "bash", nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("Update-Script fehlgeschlagen: " + os_error_text(rc));
  return pid;
}

Status update_launcher(const AppHandle& app, const std::string& base_url) {
  auto temp = download_launcher_update(app, base_url);
  if (!temp.ok()) return fail(temp.error());
  auto launcher = own_executable_path();
  if (!launcher.ok()) return fail(launcher.error());
  auto pid = start_replacement_script(temp.value(), launcher.value());
  if (!pid.ok()) return fail(pid.error());
  // The shell carries on alone; nothing of the window's shutdown may run.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace murvek
