#include "update/self_update.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <system_error>

#include "common/download.hpp"
#include "common/fd_io.hpp"
#include "common/leftovers.hpp"
#include "common/os_error.hpp"
#include "common/player_text.hpp"
#include "common/running_installs.hpp"
#include "common/spawn.hpp"
#include "update/launcher_file.hpp"

namespace murvek {

namespace fs = std::filesystem;

// The old process counts as ended when its entry is gone or it is a zombie; after about five
// seconds the script goes on regardless.
const std::string_view kReplacementScript = R"(i=0
while [ "$i" -lt 100 ] && read -r stat 2>/dev/null <"/proc/$2/stat"; do
  state=${stat##*) }
  [ "${state%% *}" = Z ] && break
  sleep 0.05
  i=$((i + 1))
done
exec "$1"
)";

namespace {

void emit_status(const AppHandle& app, const std::string& text) {
  app.emit(kLauncherUpdateStatusEvent, text);
}

// The process's file-creation mask, read without changing it.
mode_t current_umask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  return 022;
}

// `path` lies strictly inside `folder` (both absolute and free of links).
bool is_inside(const fs::path& path, const fs::path& folder) {
  auto f = folder.begin(), p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

// A fresh hidden file beside `launcher`: never an existing file, never through a link.
Result<std::pair<Fd, fs::path>> create_staging_file(const fs::path& launcher) {
  int err = EEXIST;
  for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != sizeof random)
      return fail(FailureKind::temp_create, last_os_error_text());
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", random[0], random[1],
                  random[2], random[3], random[4], random[5]);
    fs::path path =
        launcher.parent_path() / ("." + launcher.filename().string() + ".new-" + suffix);
    // Read back by the checks before it is committed.
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() >= 0) {
      lock_while_writing(fd.get());
      return std::pair{std::move(fd), path};
    }
    err = errno;
  }
  return fail(FailureKind::temp_create, os_error_text(err));
}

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
  char speed_text[32];
  std::snprintf(speed_text, sizeof speed_text, "%.1f", speed);
  return notice_text(NoticeKind::launcher_progress, {std::to_string(percent), speed_text});
}

Result<OwnLauncher> own_launcher() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(FailureKind::own_path, os_error_text(ec.value()));
  // Inside an AppImage /proc/self/exe names the binary in the image; the file to replace is the
  // image itself. A value inherited from elsewhere names some other program's file.
  const char* appdir = std::getenv("APPDIR");
  const char* appimage = std::getenv("APPIMAGE");
  if (appdir && *appdir && appimage && fs::path(appimage).is_absolute()) {
    const fs::path dir = fs::canonical(appdir, ec);
    const fs::path image = ec ? fs::path() : fs::canonical(appimage, ec);
    if (!ec && is_inside(exe, dir) && fs::is_regular_file(image, ec))
      return OwnLauncher{image, true};
  }
  // A launcher whose file was removed while it ran reads as "path (deleted)": nothing to replace.
  fs::path real = fs::canonical(exe, ec);
  if (ec) return fail(FailureKind::own_path, os_error_text(ec.value()));
  return OwnLauncher{real, false};
}

Result<fs::path> download_launcher_update(const AppHandle& app, const std::string& base_url,
                                          const OwnLauncher& launcher, const HttpOptions& options,
                                          const ReleaseTrust& trust) {
  emit_status(app, std::string(notice_text(NoticeKind::launcher_downloading)));

  std::optional<fs::path> staged;
  DownloadJob job;
  job.url = release_url(base_url, kLauncherFile);
  job.http = options;
  job.refuse_encoded = true;
  job.connections = kDownloadConnections;
  if (trust.required) {
    const FailureKind refused = FailureKind::download_body;
    auto manifest =
        fetch_release_manifest(base_url, trust, {FailureKind::download_request, refused}, options);
    if (!manifest.ok()) return manifest.failure();
    // With keys required a fetch that did not fail has a verified manifest.
    auto expected =
        expected_file(manifest.value()->launcher.appimage, kLauncherFile,
                      std::string(reason_form(ReasonKind::launcher_file_what)), refused);
    if (!expected.ok()) return expected.failure();
    job.expect = expected.value();
    for (const std::string& mirror : manifest.value()->mirrors)
      job.mirror_urls.push_back(release_url(mirror, kLauncherFile));
  }
  job.create_file = [&]() -> Result<Fd> {
    auto created = create_staging_file(launcher.path);
    if (!created.ok()) return created.failure();
    staged = created.value().second;
    return std::move(created.value().first);
  };
  job.on_progress = [&](const DownloadCounters& c) {
    emit_status(app, launcher_progress_text(c.downloaded, c.total, c.elapsed_s));
  };
  job.finish = [&](int fd, std::uint64_t size) -> Status {
    if (Status whole = check_launcher_file(fd, size, launcher.appimage); !whole)
      return fail(FailureKind::download_body, whole.error());
    // The same file again would restart us into the same offer, over and over.
    if (same_content(fd, size, launcher.path)) return fail(ReasonKind::launcher_unchanged);
    if (::fchmod(fd, 0777 & ~current_umask()) != 0 || ::fsync(fd) != 0)
      return fail(FailureKind::temp_write, last_os_error_text());
    return ok_status();
  };

  Status done = download_file(job);
  if (!done.ok()) {
    if (staged) ::unlink(staged->c_str());
    return done.failure();
  }
  emit_status(app, std::string(notice_text(NoticeKind::launcher_installing)));
  return *staged;
}

std::vector<std::string> replacement_script_arguments(const fs::path& launcher, pid_t old_process) {
  return {"bash",
          "-c",
          std::string(kReplacementScript),
          kReplacementScriptName,
          launcher.string(),
          std::to_string(old_process)};
}

Status replace_launcher_file(const fs::path& new_file, const fs::path& launcher) {
  // The new file's data was synced before; the folder's sync makes the new name stay. Its
  // failure changes nothing now: the new launcher is in place either way.
  if (::rename(new_file.c_str(), launcher.c_str()) == 0) {
    sync_folder(launcher.parent_path());
    return ok_status();
  }
  const std::string why = last_os_error_text();
  ::unlink(new_file.c_str());
  return fail(FailureKind::launcher_update, why);
}

Result<pid_t> start_replacement_script(const fs::path& launcher, pid_t old_process) {
  auto pid =
      start_child(replacement_script_arguments(launcher, old_process), ProgramLookup::search_path);
  if (!pid) return fail(FailureKind::update_script, pid.error());
  return pid;
}

int sweep_launcher_leftovers(const fs::path& launcher, std::chrono::seconds min_age) {
  const std::string prefix = "." + launcher.filename().string() + ".new-";
  return sweep_leftovers(
      launcher.parent_path(),
      [&](std::string_view name) {
        return name.size() == prefix.size() + 12 && name.starts_with(prefix) &&
               name.substr(prefix.size()).find_first_not_of("0123456789abcdef") ==
                   std::string::npos;
      },
      min_age);
}

namespace {

// Held while one self-update runs: a lock on the launcher file it will replace, so a reloaded
// page or a second launcher of the same file cannot stage and rename beside it. A file that
// cannot be opened or locked for other reasons is updated unguarded, as before.
Result<Fd> lock_for_update(const fs::path& launcher) {
  Fd fd(::open(launcher.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fd{};
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return fail(FailureKind::launcher_update, reason_form(ReasonKind::launcher_update_running));
    if (errno != EINTR) return Fd{};
  }
  return fd;
}

Status run_update(const AppHandle& app, const std::string& base_url, const HttpOptions& options,
                  const ReleaseTrust& trust) {
  auto launcher = own_launcher();
  if (!launcher.ok()) return launcher.failure();
  auto guard = lock_for_update(launcher.value().path);
  if (!guard.ok()) return guard.failure();
  // With the lock held, a staged file nobody writes is a killed run's, whatever its age.
  sweep_launcher_leftovers(launcher.value().path, std::chrono::seconds(0));
  auto staged = download_launcher_update(app, base_url, launcher.value(), options, trust);
  if (!staged.ok()) return staged.failure();

  // An install running now finishes first; none starts after this.
  auto no_installs = wait_until_no_install_runs();
  // A running program's file can be renamed over; only once that has worked may we end. A
  // launcher that cannot be replaced runs on as it is.
  if (Status replaced = replace_launcher_file(staged.value(), launcher.value().path); !replaced)
    return replaced;
  // Without the script the new file is still in place for the next start.
  auto pid = start_replacement_script(launcher.value().path, ::getpid());
  if (!pid.ok()) return pid.failure();
  // The shell carries on alone; nothing of the window's shutdown may run.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

Status update_launcher(const AppHandle& app, const std::string& base_url,
                       const HttpOptions& options, const ReleaseTrust& trust) {
  Status done = run_update(app, base_url, options, trust);
  // The page says nothing of a failed self-update; the player's terminal or log still learns why.
  if (!done.ok()) std::fprintf(stderr, "murvek-launcher: %s\n", done.error().c_str());
  return done;
}

}  // namespace murvek
