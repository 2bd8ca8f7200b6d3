// squashfuse's headers come first: their config.h sets feature macros of its own.
#include <ll.h>

#include "mount.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct image_mount {
  sqfs_ll* ll;
  sqfs_ll_chan ch;
  // Reused by every mount_serve_one call. It starts zeroed by calloc, its memory is filled in by
  // libfuse on receive, and mount_release frees it.
  struct fuse_buf buf;
  char dir[4096];
};

image_mount* mount_image(const char* image, uint64_t offset, const char* parent) {
  image_mount* m = calloc(1, sizeof *m);
  if (!m) return NULL;
  // mkdtemp needs the six X's at the very end, so a parent path long enough to cut them off makes
  // it fail and the result is NULL.
  snprintf(m->dir, sizeof m->dir, "%s/.mount_murvek-XXXXXX", parent);
  if (!mkdtemp(m->dir)) {
    free(m);
    return NULL;
  }
  m->ll = sqfs_ll_open(image, (size_t)offset);
  if (!m->ll) goto fail;
  // Close-on-exec keeps the image's descriptor out of programs started while the mount is up.
  fcntl(m->ll->fs.fd, F_SETFD, FD_CLOEXEC);

  struct fuse_lowlevel_ops ops;
  memset(&ops, 0, sizeof ops);
  ops.getattr = sqfs_ll_op_getattr;
  ops.opendir = sqfs_ll_op_opendir;
  ops.releasedir = sqfs_ll_op_releasedir;
  ops.readdir = sqfs_ll_op_readdir;
  ops.lookup = sqfs_ll_op_lookup;
  ops.open = sqfs_ll_op_open;
  ops.create = sqfs_ll_op_create;
  ops.release = sqfs_ll_op_release;
  ops.read = sqfs_ll_op_read;
  ops.readlink = sqfs_ll_op_readlink;
  ops.listxattr = sqfs_ll_op_listxattr;
  ops.getxattr = sqfs_ll_op_getxattr;
  ops.forget = sqfs_ll_op_forget;
  ops.statfs = stfs_ll_op_statfs;

  char* argv[] = {"murvek-launcher", "-o", "ro", NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, argv);
  if (sqfs_ll_mount(&m->ch, m->dir, &args, &ops, sizeof ops, m->ll) != SQFS_OK) {
    sqfs_ll_destroy(m->ll);
    goto fail;
  }
  fcntl(m->ch.fd, F_SETFD, FD_CLOEXEC);
  return m;
fail:
  // Every failure after mkdtemp must come through here, or an empty mount folder stays behind.
  rmdir(m->dir);
  free(m);
  return NULL;
}

const char* mount_dir(const image_mount* m) { return m->dir; }

int mount_fd(const image_mount* m) { return fuse_session_fd(m->ch.session); }

int mount_serve_one(image_mount* m) {
  int res = fuse_session_receive_buf(m->ch.session, &m->buf);
  // An interrupted or empty read is no end of the file system: report success so that the caller
  // polls again.
  if (res == -EINTR || res == -EAGAIN) return 0;
  if (res <= 0) return -1;
  fuse_session_process_buf(m->ch.session, &m->buf);
  return fuse_session_exited(m->ch.session) ? -1 : 0;
}

void mount_release(image_mount* m) {
  // Unmount first: rmdir cannot remove a folder that is still a mount point, and the request
  // handlers work on m->ll, which therefore goes later.
  sqfs_ll_unmount(&m->ch, m->dir);
  rmdir(m->dir);
  free(m->buf.mem);
  sqfs_ll_destroy(m->ll);
  free(m);
}
