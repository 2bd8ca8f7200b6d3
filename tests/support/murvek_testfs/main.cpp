// A pass-through file system over a backing folder for tests of what the launcher does on file
// systems that behave unlike ext4:
//   murvek_testfs [--refuse-rename-flags] [--power-cut] [--log FILE] BACKING MOUNTPOINT
// --refuse-rename-flags  renameat2 with any flag fails with EINVAL; a plain rename works.
// --power-cut            writes stay in memory until the file is synced; killing the process is
//                        a power cut: files fall back to their synced content, while creations,
//                        renames and removals stay done.
// --log FILE             one line per create, mkdir, write, truncate, chmod, fsync, fdatasync,
//                        fsyncdir, rename, link, symlink, unlink and rmdir.
// It serves in the foreground until unmounted or sent SIGTERM.

#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "event_log.hpp"
#include "unsynced_data.hpp"

namespace murvek::testfs {
namespace {

struct Options {
  bool refuse_rename_flags = false;
  bool power_cut = false;
  std::string log;
  std::string backing;
  std::string mount_point;
};

struct State {
  Options options;
  int root = -1;  // the backing folder
  EventLog log;
  UnsyncedData unsynced;
};

State& state() { return *static_cast<State*>(fuse_get_context()->private_data); }

// FUSE paths start with "/"; the *at calls want them relative to the backing folder.
const char* rel(const char* path) { return path[1] ? path + 1 : "."; }

int fail() { return -errno; }

ino_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

void log(const char* op, const char* path, const std::string& more = {}) {
  state().log.add(op, path, more);
}

void* on_init(fuse_conn_info* conn, fuse_config* cfg) {
  cfg->use_ino = 1;
  // An open file that is removed goes at once, as on a disk file system, not to a hidden name.
  cfg->hard_remove = 1;
  // The backing folder may be looked at and changed by the test itself.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  // Every write reaches this process when it is made, and a truncation on open comes as its own
  // request, so that both can be held back until the sync.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
  return fuse_get_context()->private_data;
}

void with_unsynced_size(struct stat* st) {
  if (auto size = state().unsynced.size(st->st_ino)) {
    st->st_size = static_cast<off_t>(*size);
    st->st_blocks = static_cast<blkcnt_t>((*size + 511) / 512);
  }
}

int on_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  int rc = fi ? ::fstat(static_cast<int>(fi->fh), st)
              : ::fstatat(state().root, rel(path), st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return fail();
  with_unsynced_size(st);
  return 0;
}

int on_readlink(const char* path, char* buf, size_t size) {
  ssize_t n = ::readlinkat(state().root, rel(path), buf, size - 1);
  if (n < 0) return fail();
  buf[n] = '\0';
  return 0;
}

int on_mknod(const char* path, mode_t mode, dev_t dev) {
  if (::mknodat(state().root, rel(path), mode, dev) != 0) return fail();
  struct stat st {};
  if (::fstatat(state().root, rel(path), &st, AT_SYMLINK_NOFOLLOW) == 0)
    state().unsynced.forget(st.st_ino);
  log("create", path);
  return 0;
}

int on_mkdir(const char* path, mode_t mode) {
  if (::mkdirat(state().root, rel(path), mode) != 0) return fail();
  log("mkdir", path);
  return 0;
}

int on_unlink(const char* path) {
  if (::unlinkat(state().root, rel(path), 0) != 0) return fail();
  log("unlink", path);
  return 0;
}

int on_rmdir(const char* path) {
  if (::unlinkat(state().root, rel(path), AT_REMOVEDIR) != 0) return fail();
  log("rmdir", path);
  return 0;
}

int on_symlink(const char* target, const char* path) {
  if (::symlinkat(target, state().root, rel(path)) != 0) return fail();
  log("symlink", path, EventLog::path_field(target));
  return 0;
}

int on_rename(const char* from, const char* to, unsigned int flags) {
  // As many FUSE file systems do: they know only the plain rename.
  if (flags != 0 && state().options.refuse_rename_flags) return -EINVAL;
  if (::renameat2(state().root, rel(from), state().root, rel(to), flags) != 0) return fail();
  std::string more = EventLog::path_field(to);
  if (flags & RENAME_NOREPLACE) more += "\tnoreplace";
  if (flags & RENAME_EXCHANGE) more += "\texchange";
  log("rename", from, more);
  return 0;
}

int on_link(const char* from, const char* to) {
  if (::linkat(state().root, rel(from), state().root, rel(to), 0) != 0) return fail();
  log("link", from, EventLog::path_field(to));
  return 0;
}

int on_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  int rc =
      fi ? ::fchmod(static_cast<int>(fi->fh), mode) : ::fchmodat(state().root, rel(path), mode, 0);
  if (rc != 0) return fail();
  char octal[16];
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode & 07777));
  log("chmod", path, octal);
  return 0;
}

int on_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  int rc = fi ? ::fchown(static_cast<int>(fi->fh), uid, gid)
              : ::fchownat(state().root, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? 0 : fail();
}

int on_truncate(const char* path, off_t length, fuse_file_info* fi) {
  int fd = fi ? static_cast<int>(fi->fh) : ::openat(state().root, rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail();
  int rc = 0;
  if (state().options.power_cut)
    rc = state().unsynced.truncate(inode_of(fd), fd, length);
  else if (::ftruncate(fd, length) != 0)
    rc = fail();
  if (!fi) ::close(fd);
  if (rc == 0) log("truncate", path, std::to_string(length));
  return rc;
}

int on_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  int rc = fi ? ::futimens(static_cast<int>(fi->fh), tv)
              : ::utimensat(state().root, rel(path), tv, AT_SYMLINK_NOFOLLOW);
  return rc == 0 ? 0 : fail();
}

// The kernel keeps O_APPEND's offsets itself, and truncations come as their own request.
int backing_flags(int flags) {
  return (flags & ~(O_APPEND | O_TRUNC | O_CREAT | O_EXCL)) | O_CLOEXEC;
}

int open_backing(const char* path, int flags, mode_t mode) {
  int wanted = backing_flags(flags) | (flags & (O_CREAT | O_EXCL));
  // Unsynced data is read back from the backing file, so a write-only file is opened for reading
  // too where it can be.
  if ((flags & O_ACCMODE) == O_WRONLY) {
    int fd = ::openat(state().root, rel(path), (wanted & ~O_ACCMODE) | O_RDWR, mode);
    if (fd >= 0 || errno != EACCES) return fd;
  }
  return ::openat(state().root, rel(path), wanted, mode);
}

int on_open(const char* path, fuse_file_info* fi) {
  int fd = open_backing(path, fi->flags, 0);
  if (fd < 0) return fail();
  fi->fh = static_cast<uint64_t>(fd);
  if ((fi->flags & O_TRUNC) && state().options.power_cut)
    state().unsynced.truncate(inode_of(fd), fd, 0);
  else if ((fi->flags & O_TRUNC) && ::ftruncate(fd, 0) != 0)
    return fail();
  return 0;
}

int on_create(const char* path, mode_t mode, fuse_file_info* fi) {
  int fd = open_backing(path, fi->flags | O_CREAT, mode);
  if (fd < 0) return fail();
  fi->fh = static_cast<uint64_t>(fd);
  state().unsynced.forget(inode_of(fd));
  log("create", path);
  return 0;
}

int on_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  int fd = static_cast<int>(fi->fh);
  ino_t ino = state().options.power_cut ? inode_of(fd) : 0;
  if (ino != 0 && state().unsynced.holds(ino))
    return static_cast<int>(state().unsynced.read(ino, buf, size, offset));
  ssize_t n = ::pread(fd, buf, size, offset);
  return n < 0 ? fail() : static_cast<int>(n);
}

int on_write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  int fd = static_cast<int>(fi->fh);
  ssize_t n = state().options.power_cut
                  ? state().unsynced.write(inode_of(fd), fd, buf, size, offset)
                  : ::pwrite(fd, buf, size, offset);
  if (n < 0) return state().options.power_cut ? static_cast<int>(n) : fail();
  log("write", path, std::to_string(offset) + "\t" + std::to_string(n));
  return static_cast<int>(n);
}

int on_statfs(const char*, struct statvfs* st) {
  return ::fstatvfs(state().root, st) == 0 ? 0 : fail();
}

int on_release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int on_fsync(const char* path, int datasync, fuse_file_info* fi) {
  int fd = static_cast<int>(fi->fh);
  int rc = 0;
  if (state().options.power_cut)
    rc = state().unsynced.sync(inode_of(fd));
  else if ((datasync ? ::fdatasync(fd) : ::fsync(fd)) != 0)
    rc = fail();
  if (rc == 0) log(datasync ? "fdatasync" : "fsync", path);
  return rc;
}

int on_opendir(const char* path, fuse_file_info* fi) {
  int fd = ::openat(state().root, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail();
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int on_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
               fuse_readdir_flags) {
  // A fresh stream per listing: the kernel asks once per opendir here, offset 0.
  int fd = ::openat(static_cast<int>(fi->fh), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail();
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  while (dirent* e = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  ::closedir(dir);
  return 0;
}

int on_releasedir(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int on_fsyncdir(const char* path, int datasync, fuse_file_info* fi) {
  int fd = static_cast<int>(fi->fh);
  // Names are kept as done in either mode; only the order of syncs is of interest.
  if (!state().options.power_cut && (datasync ? ::fdatasync(fd) : ::fsync(fd)) != 0) return fail();
  log("fsyncdir", path);
  return 0;
}

int on_access(const char* path, int mask) {
  return ::faccessat(state().root, rel(path), mask, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

fuse_operations operations() {
  fuse_operations ops{};
  ops.init = on_init;
  ops.getattr = on_getattr;
  ops.readlink = on_readlink;
  ops.mknod = on_mknod;
  ops.mkdir = on_mkdir;
  ops.unlink = on_unlink;
  ops.rmdir = on_rmdir;
  ops.symlink = on_symlink;
  ops.rename = on_rename;
  ops.link = on_link;
  ops.chmod = on_chmod;
  ops.chown = on_chown;
  ops.truncate = on_truncate;
  ops.utimens = on_utimens;
  ops.open = on_open;
  ops.create = on_create;
  ops.read = on_read;
  ops.write = on_write;
  ops.statfs = on_statfs;
  ops.release = on_release;
  ops.fsync = on_fsync;
  ops.opendir = on_opendir;
  ops.readdir = on_readdir;
  ops.releasedir = on_releasedir;
  ops.fsyncdir = on_fsyncdir;
  ops.access = on_access;
  return ops;
}

int usage() {
  std::fprintf(stderr,
               "usage: murvek_testfs [--refuse-rename-flags] [--power-cut] [--log FILE] [-d] "
               "BACKING MOUNTPOINT\n");
  return 2;
}

}  // namespace
}  // namespace murvek::testfs

int main(int argc, char** argv) {
  using namespace murvek::testfs;
  State st;
  bool debug = false;
  std::vector<std::string> places;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--refuse-rename-flags") {
      st.options.refuse_rename_flags = true;
    } else if (a == "--power-cut") {
      st.options.power_cut = true;
    } else if (a == "--log" && i + 1 < argc) {
      st.options.log = argv[++i];
    } else if (a == "-d") {
      debug = true;
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else {
      places.push_back(a);
    }
  }
  if (places.size() != 2) return usage();
  st.options.backing = places[0];
  st.options.mount_point = places[1];
  st.root = ::open(st.options.backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (st.root < 0) {
    std::fprintf(stderr, "murvek_testfs: %s: %s\n", st.options.backing.c_str(),
                 std::strerror(errno));
    return 1;
  }
  if (!st.log.open(st.options.log)) {
    std::fprintf(stderr, "murvek_testfs: %s: %s\n", st.options.log.c_str(), std::strerror(errno));
    return 1;
  }
  std::vector<std::string> args = {
      "murvek_testfs",
      st.options.mount_point,
      "-f",
      "-s",
      "-o",
      "fsname=murvek_testfs,subtype=murvek_testfs,default_permissions"};
  if (debug) args.push_back("-d");
  std::vector<char*> fuse_argv;
  for (auto& a : args) fuse_argv.push_back(a.data());
  fuse_operations ops = operations();
  return fuse_main(static_cast<int>(fuse_argv.size()), fuse_argv.data(), &ops, &st);
}
