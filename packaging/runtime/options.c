/*
 * Answers the --appimage- options by printing a value or an embedded section, by extracting to the
 * working folder, or by serving a FUSE mount until told to stop. runtime_option checks the first
 * argument's prefix and passes the rest of the word to one helper, whose result becomes the exit
 * status. Running from an extracted copy is only signalled through a negative code, since the
 * caller does that work.
 */
#include "options.h"

#include <errno.h>
#include <inttypes.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "elf_section.h"
#include "extract.h"
#include "fsutil.h"
#include "mount.h"

static void usage(void) {
  puts(
      "Options of the launcher's image file (all others go to the launcher):\n"
      "  --appimage-extract [PATTERN]  write the content (or the entries matching the shell\n"
      "                                pattern) to ./squashfs-root, naming each\n"
      "  --appimage-extract-and-run    run from a temporary copy, removed afterwards\n"
      "                                (also APPIMAGE_EXTRACT_AND_RUN=1)\n"
      "  --appimage-mount              mount the content read-only, print where, and keep\n"
      "                                it mounted until interrupted\n"
      "  --appimage-offset             print where the squashfs image starts\n"
      "  --appimage-updateinformation  print the embedded update information\n"
      "  --appimage-signature          print the embedded signature\n"
      "  --appimage-version            print the launcher version the image was built for\n"
      "  --appimage-help               this text");
}

// A NUL-padded text section of the image, printed with a line end when it holds anything.
static int print_section(int fd, const char* section) {
  // One byte more than the 1024-byte update and signature sections, which leaves room for a
  // terminator.
  char text[1025];
  if (elf_section_text(fd, section, text, sizeof text) != 0) {
    fprintf(stderr, "murvek runtime: no %s section in the image\n", section);
    return 1;
  }
  if (text[0]) puts(text);
  return 0;
}

static int extract_here(const char* self, uint64_t offset, const char* pattern) {
  sqfs* fs = image_open(self, offset);
  if (!fs) return 1;
  const char* dest = "squashfs-root";
  int err = make_dirs(dest, 0755);
  if (err) {
    fprintf(stderr, "murvek runtime: cannot create %s: %s\n", dest, strerror(err));
    image_close(fs);
    return 1;
  }
  err = image_extract_matching(fs, dest, pattern, stdout);
  image_close(fs);
  return err ? 1 : 0;
}

// Keeps the image mounted until SIGINT, SIGTERM or SIGHUP; later signals cannot interrupt the
// unmount.
static int mount_here(const char* self, uint64_t offset) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // The signals must be blocked before they can be collected through signalfd; otherwise their
  // default action would end the process with the mount still in place.
  sigprocmask(SIG_BLOCK, &set, NULL);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  image_mount* m = sfd < 0 ? NULL : mount_image(self, offset, temp_parent());
  if (!m) {
    fprintf(stderr, "murvek runtime: cannot mount the image (is FUSE available?)\n");
    return 1;
  }
  printf("%s\n", mount_dir(m));
  // Into a pipe stdout is fully buffered, so without the flush a reader would not get the path
  // while the loop below runs.
  fflush(stdout);
  int mfd = mount_fd(m);
  for (;;) {
    struct pollfd p[2] = {{.fd = sfd, .events = POLLIN}, {.fd = mfd, .events = POLLIN}};
    if (poll(p, mfd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The signal is left unread and blocked, which is enough to leave the loop and go on to the
    // unmount.
    if (p[0].revents & POLLIN) break;
    if (mfd >= 0 && (p[1].revents & (POLLIN | POLLERR | POLLHUP)) && mount_serve_one(m) != 0)
      break;  // unmounted from outside
  }
  close(sfd);
  mount_release(m);
  return 0;
}

int runtime_option(const char* self, int fd, uint64_t offset, int argc, char** argv) {
  // The prefix is 11 characters long, so "--appimage-mount" leaves "mount" to compare below. Only
  // argv[1] is looked at; the same word further back goes to the launcher.
  if (argc < 2 || strncmp(argv[1], "--appimage-", 11) != 0) return OPTION_NOT_OURS;
  const char* option = argv[1] + 11;
  if (strcmp(option, "extract-and-run") == 0) return OPTION_EXTRACT_AND_RUN;
  if (strcmp(option, "help") == 0) {
    usage();
    return 0;
  }
  if (strcmp(option, "offset") == 0) {
    printf("%" PRIu64 "\n", offset);
    return 0;
  }
  if (strcmp(option, "version") == 0) return print_section(fd, ".murvek_version");
  if (strcmp(option, "updateinformation") == 0) return print_section(fd, ".upd_info");
  if (strcmp(option, "signature") == 0) return print_section(fd, ".sha256_sig");
  if (strcmp(option, "extract") == 0) return extract_here(self, offset, argc > 2 ? argv[2] : NULL);
  if (strcmp(option, "mount") == 0) return mount_here(self, offset);
  // An unknown word behind the prefix ends with status 1 instead of OPTION_NOT_OURS, so a mistyped
  // option does not start the launcher.
  fprintf(stderr, "murvek runtime: unknown option %s (see --appimage-help)\n", argv[1]);
  return 1;
}
