// The start-up program of the launcher's single-file image: an ELF executable with the launcher's
// application folder appended as squashfs. It makes that folder available (extracted once into
// the user's cache, else mounted through FUSE, else extracted for this run only) and runs its
// AppRun.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "cache.h"
#include "extract.h"
#include "fsutil.h"
#include "image.h"
#include "mount.h"
#include "options.h"

// Room for update information and a signature, written into the file after the build.
__attribute__((section(".upd_info"), used)) static const char upd_info[1024] = "";
__attribute__((section(".sha256_sig"), used)) static const char sha256_sig[1024] = "";
// The launcher's version, NUL-padded, written in by the image build so that tools can read it
// without running or unpacking the image.
__attribute__((section(".murvek_version"), used)) static const char murvek_version[64] = "";

enum { EXIT_CANNOT_RUN = 127 };
// A first start that fails within this time is taken as one that could not start at all.
enum { START_SECONDS = 20 };

static char* self_path(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    return strdup(buf);
  }
  return realpath(argv0, NULL);
}

// argv for AppRun: its own path, then the caller's arguments.
static char** apprun_argv(const char* appdir, int argc, char** argv) {
  char** out = calloc((size_t)argc + 2, sizeof *out);
  if (!out) return NULL;
  out[0] = join_path(appdir, "AppRun");
  for (int i = 0; i < argc; ++i) out[i + 1] = argv[i];
  return out;
}

static void exec_apprun(const char* appdir, int argc, char** argv) {
  char** av = apprun_argv(appdir, argc, argv);
  if (!av || !av[0]) return;
  setenv("APPDIR", appdir, 1);
  execv(av[0], av);
  fprintf(stderr, "murvek runtime: cannot run %s: %s\n", av[0], strerror(errno));
}

static const int forwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
// Whether run_child passed a signal on: an end asked for from outside is no failed start.
static bool passed_signal_on;

// Starts AppRun as a child and waits for it, passing termination signals on and, with `m`,
// answering the file system's requests meanwhile. Returns the status to exit with.
// `lock`, when not -1, is a fresh cache folder's, sealed once AppRun runs, while the launcher
// starts (the running launcher then marks the folder as used).
static int run_child(const char* appdir, int argc, char** argv, image_mount* m, int lock,
                     uint32_t mkfs_time) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  for (size_t i = 0; i < sizeof forwarded / sizeof *forwarded; ++i) sigaddset(&set, forwarded[i]);
  sigprocmask(SIG_BLOCK, &set, &old);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  pid_t pid = sfd < 0 ? -1 : fork();
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &old, NULL);
    exec_apprun(appdir, argc, argv);
    _exit(EXIT_CANNOT_RUN);
  }
  if (pid < 0) {
    fprintf(stderr, "murvek runtime: cannot start: %s\n", strerror(errno));
    return EXIT_CANNOT_RUN;
  }
  if (lock >= 0) cache_seal(lock, mkfs_time);

  int status = 0;
  int mfd = m ? mount_fd(m) : -1;
  for (;;) {
    struct pollfd p[2] = {{.fd = sfd, .events = POLLIN}, {.fd = mfd, .events = POLLIN}};
    if (poll(p, mfd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents & POLLIN) {
      struct signalfd_siginfo si;
      if (read(sfd, &si, sizeof si) != sizeof si) continue;
      if ((int)si.ssi_signo != SIGCHLD) {
        kill(pid, (int)si.ssi_signo);
        passed_signal_on = true;
      } else if (waitpid(pid, &status, WNOHANG) == pid) {
        break;
      }
    }
    if (mfd >= 0 && (p[1].revents & (POLLIN | POLLERR | POLLHUP)) && mount_serve_one(m) != 0)
      mfd = -1;  // unmounted from outside: only wait for the child now
  }
  // The forwarded signals stay blocked from here on, so a second termination signal at the
  // program's end cannot interrupt the clean-up and leave a dead mount behind.
  close(sfd);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return EXIT_CANNOT_RUN;
}

// A first start waits for the launcher instead of becoming it: when the launcher cannot start on
// this system, the player is told so and the copy just extracted does not stay behind.
static int first_start(const char* base, const char* name, const char* dir, int lock,
                       uint32_t mkfs_time, int argc, char** argv) {
  time_t started = time(NULL);
  int rc = run_child(dir, argc, argv, NULL, lock, mkfs_time);
  if (rc == 0 || passed_signal_on || time(NULL) - started > START_SECONDS) return rc;
  fprintf(stderr,
          "\nMurvek Launcher konnte auf diesem System nicht starten (Status %d); die Meldungen "
          "darüber nennen den Grund.\nDie entpackte Kopie in %s wird wieder entfernt.\n",
          rc, dir);
  cache_discard(base, name);
  return rc;
}

static int extract_and_run(sqfs* fs, int argc, char** argv) {
  char dir[4096];
  snprintf(dir, sizeof dir, "%s/murvek-launcher-run-XXXXXX", temp_parent());
  if (!mkdtemp(dir)) {
    fprintf(stderr, "murvek runtime: cannot create %s: %s\n", dir, strerror(errno));
    return EXIT_CANNOT_RUN;
  }
  int err = image_extract(fs, dir, false);
  image_close(fs);
  int rc = err ? EXIT_CANNOT_RUN : run_child(dir, argc, argv, NULL, -1, 0);
  remove_tree(dir);
  return rc;
}

int main(int argc, char** argv) {
  char* self = self_path(argv[0]);
  int fd = self ? open(self, O_RDONLY | O_CLOEXEC) : -1;
  uint64_t offset = fd >= 0 ? image_offset(fd) : 0;
  if (offset == 0) {
    fprintf(stderr, "murvek runtime: cannot read my own file %s\n", self ? self : argv[0]);
    return EXIT_CANNOT_RUN;
  }

  int answered = runtime_option(self, fd, offset, argc, argv);
  if (answered >= 0) return answered;
  bool option = answered == OPTION_EXTRACT_AND_RUN;
  bool run_once = option;
  const char* env_once = getenv("APPIMAGE_EXTRACT_AND_RUN");
  if (env_once && strcmp(env_once, "1") == 0) run_once = true;

  sqfs* fs = image_open(self, offset);
  if (!fs) return EXIT_CANNOT_RUN;

  int first_arg = option ? 2 : 1;
  int nargs = argc - first_arg;
  char** args = argv + first_arg;

  setenv("APPIMAGE", self, 1);
  setenv("ARGV0", argv[0], 1);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd)) setenv("OWD", cwd, 1);

  if (run_once) return extract_and_run(fs, nargs, args);

  // Usual way: the content once in the user's cache, named by the image's content hash.
  uint64_t hash;
  char* base = cache_base();
  if (base && hash_file_range(fd, offset, image_bytes_used(fs), &hash) == 0) {
    int fresh_lock;
    char* dir = cache_prepare(base, fs, hash, &fresh_lock);
    if (dir) {
      char name[17];
      snprintf(name, sizeof name, "%016" PRIx64, hash);
      uint32_t mkfs_time = image_mkfs_time(fs);
      cache_clean(base, name, mkfs_time);
      image_close(fs);
      close(fd);
      if (fresh_lock >= 0) return first_start(base, name, dir, fresh_lock, mkfs_time, nargs, args);
      exec_apprun(dir, nargs, args);
      return EXIT_CANNOT_RUN;
    }
  }
  close(fd);

  // No writable cache: serve the image through FUSE for as long as the launcher runs.
  image_mount* m = mount_image(self, offset, temp_parent());
  if (m) {
    image_close(fs);
    int rc = run_child(mount_dir(m), nargs, args, m, -1, 0);
    mount_release(m);
    return rc;
  }
  return extract_and_run(fs, nargs, args);
}
