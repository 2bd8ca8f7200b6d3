// squashfuse's headers come first: their config.h sets feature macros of its own.
#include <squashfuse.h>

#include "extract.h"

#include "fsutil.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <libgen.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

sqfs* image_open(const char* path, uint64_t offset) {
  sqfs* fs = calloc(1, sizeof *fs);
  if (!fs) return NULL;
  if (sqfs_open_image(fs, path, (size_t)offset) != SQFS_OK) {
    free(fs);
    return NULL;
  }
  return fs;
}

void image_close(sqfs* fs) {
  if (!fs) return;
  sqfs_fd_t fd = fs->fd;
  sqfs_destroy(fs);
  sqfs_fd_close(fd);
  free(fs);
}

uint64_t image_bytes_used(const sqfs* fs) { return fs->sb.bytes_used; }

uint32_t image_mkfs_time(const sqfs* fs) { return fs->sb.mkfs_time; }

static int fail(const char* what, const char* path, int err) {
  fprintf(stderr, "murvek runtime: %s %s: %s\n", what, path, strerror(err));
  return err;
}

static int extract_symlink(sqfs* fs, sqfs_inode* inode, const char* path, bool replace) {
  size_t len = 0;
  if (sqfs_readlink(fs, inode, NULL, &len) != SQFS_OK) return EIO;
  char* target = malloc(len + 1);
  if (!target) return ENOMEM;
  size_t cap = len + 1;
  int err = 0;
  if (sqfs_readlink(fs, inode, target, &cap) != SQFS_OK) {
    err = EIO;
  } else if (symlink(target, path) != 0) {
    err = errno;
    if (err == EEXIST && replace && unlink(path) == 0) err = symlink(target, path) == 0 ? 0 : errno;
    if (err) fail("cannot link", path, err);
  }
  free(target);
  return err;
}

static int make_dir(const char* path, mode_t mode, bool replace) {
  // Owner access stays, so the cache can always be removed again.
  mode = (mode & 0777) | 0700;
  if (mkdir(path, 0700) != 0) {
    struct stat st;
    if (!(errno == EEXIST && replace && stat(path, &st) == 0 && S_ISDIR(st.st_mode)))
      return fail("cannot create", path, errno);
  }
  if (chmod(path, mode) != 0) return fail("cannot chmod", path, errno);
  return 0;
}

// The folder that holds `path`, with its parents, for an entry whose own folder was not chosen.
static int make_parent(const char* path) {
  char* copy = strdup(path);
  if (!copy) return ENOMEM;
  int err = make_dirs(dirname(copy), 0755);
  if (err) fail("cannot create", copy, err);
  free(copy);
  return err;
}

// A tree is written by a walk that makes folders, links and empty files, while several threads
// write the files' bytes behind it, in pieces, and each file gets its mode at the end. Each
// thread reads through a squashfs handle of its own on the shared descriptor.
typedef struct {
  char* path;
  sqfs_inode_id id;
  uint64_t size;
  mode_t mode;
} pending_file;

typedef struct {
  pending_file* files;
  size_t count, cap;
} pending_list;

enum { MAX_FILL_THREADS = 8, BLOCKS_PER_PIECE = 4 };

typedef struct {
  const char* path;
  sqfs_inode_id id;
  uint64_t start, len;
} piece;

// The pieces to write, filled in by the walk while the threads already write the first ones.
typedef struct {
  const sqfs* fs;
  uint64_t piece_len;
  piece* pieces;  // this and the counts under `lock`
  size_t count, cap, next;
  bool done;  // the walk has added everything
  int err;    // the first failure
  pthread_mutex_t lock;
  pthread_cond_t more;
  pthread_t threads[MAX_FILL_THREADS];
  int started;
} fill_job;

static int remember_file(pending_list* list, const char* path, sqfs_inode_id id,
                         const sqfs_inode* inode) {
  if (list->count == list->cap) {
    size_t cap = list->cap ? list->cap * 2 : 256;
    pending_file* grown = realloc(list->files, cap * sizeof *grown);
    if (!grown) return ENOMEM;
    list->files = grown;
    list->cap = cap;
  }
  pending_file* f = &list->files[list->count];
  f->path = strdup(path);
  if (!f->path) return ENOMEM;
  f->id = id;
  f->size = inode->xtra.reg.file_size;
  f->mode = inode->base.mode & 0777;
  list->count++;
  return 0;
}

static int fill_piece(sqfs* fs, const piece* p, char* buf, size_t bufsize) {
  sqfs_inode inode;
  if (sqfs_inode_get(fs, &inode, p->id) != SQFS_OK) {
    fprintf(stderr, "murvek runtime: cannot read %s from the image\n", p->path);
    return EIO;
  }
  int fd = open(p->path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("cannot open", p->path, errno);
  int err = 0;
  for (uint64_t pos = p->start; pos < p->start + p->len && !err;) {
    uint64_t left = p->start + p->len - pos;
    sqfs_off_t n = (sqfs_off_t)(left < bufsize ? left : bufsize);
    if (sqfs_read_range(fs, &inode, (sqfs_off_t)pos, &n, buf) != SQFS_OK || n <= 0) {
      fprintf(stderr, "murvek runtime: cannot read %s from the image\n", p->path);
      err = EIO;
      break;
    }
    for (sqfs_off_t done = 0; done < n && !err;) {
      ssize_t w = pwrite(fd, buf + done, (size_t)(n - done), (off_t)(pos + (uint64_t)done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        err = fail("cannot write", p->path, w < 0 ? errno : EIO);
      else
        done += w;
    }
    pos += (uint64_t)n;
  }
  if (close(fd) != 0 && !err) err = fail("cannot write", p->path, errno);
  return err;
}

static void* fill_worker(void* arg) {
  fill_job* job = arg;
  sqfs fs;
  size_t bufsize = job->fs->sb.block_size;
  char* buf = malloc(bufsize);
  int err = buf ? 0 : ENOMEM;
  bool opened = !err && sqfs_init(&fs, job->fs->fd, job->fs->offset) == SQFS_OK;
  if (!err && !opened) err = EIO;
  for (;;) {
    pthread_mutex_lock(&job->lock);
    if (err && !job->err) job->err = err;
    while (!job->err && !job->done && job->next == job->count)
      pthread_cond_wait(&job->more, &job->lock);
    bool take = !job->err && job->next < job->count;
    piece p = take ? job->pieces[job->next++] : (piece){0};
    pthread_mutex_unlock(&job->lock);
    if (!take) break;
    err = fill_piece(&fs, &p, buf, bufsize);
  }
  if (opened) sqfs_destroy(&fs);
  free(buf);
  return NULL;
}

static int threads_to_use(void) {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : n > MAX_FILL_THREADS ? MAX_FILL_THREADS : (int)n;
}

static void fill_start(fill_job* job, const sqfs* fs) {
  *job = (fill_job){.fs = fs, .piece_len = (uint64_t)fs->sb.block_size * BLOCKS_PER_PIECE};
  pthread_mutex_init(&job->lock, NULL);
  pthread_cond_init(&job->more, NULL);
  for (int wanted = threads_to_use(); job->started < wanted; ++job->started)
    if (pthread_create(&job->threads[job->started], NULL, fill_worker, job) != 0) break;
}

// Queues the bytes of the file at `path`, created empty, in pieces of a few blocks, so that one
// large library does not hold up the rest.
static int fill_add(fill_job* job, const char* path, sqfs_inode_id id, uint64_t size) {
  pthread_mutex_lock(&job->lock);
  int err = 0;
  for (uint64_t start = 0; start < size && !err; start += job->piece_len) {
    if (job->count == job->cap) {
      size_t cap = job->cap ? job->cap * 2 : 1024;
      piece* grown = realloc(job->pieces, cap * sizeof *grown);
      if (!grown) {
        err = ENOMEM;
        break;
      }
      job->pieces = grown;
      job->cap = cap;
    }
    uint64_t left = size - start;
    job->pieces[job->count++] =
        (piece){path, id, start, left < job->piece_len ? left : job->piece_len};
  }
  pthread_cond_broadcast(&job->more);
  pthread_mutex_unlock(&job->lock);
  return err;
}

// Waits until every queued piece is written (none more after a failure `err`); the first
// failure of any.
static int fill_finish(fill_job* job, int err) {
  pthread_mutex_lock(&job->lock);
  job->done = true;
  if (err && !job->err) job->err = err;
  pthread_cond_broadcast(&job->more);
  pthread_mutex_unlock(&job->lock);
  if (job->started == 0) fill_worker(job);
  for (int i = 0; i < job->started; ++i) pthread_join(job->threads[i], NULL);
  pthread_cond_destroy(&job->more);
  pthread_mutex_destroy(&job->lock);
  free(job->pieces);
  return job->err;
}

static int create_empty(const char* path, bool replace) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == EEXIST && replace && unlink(path) == 0)
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot create", path, errno);
  return close(fd) == 0 ? 0 : fail("cannot create", path, errno);
}

static int extract_tree(sqfs* fs, const char* dest, bool replace, const char* pattern,
                        FILE* names) {
  char* path = NULL;
  size_t path_cap = 0;
  pending_list files = {0};

  sqfs_traverse trv;
  if (sqfs_traverse_open(&trv, fs, sqfs_inode_root(fs)) != SQFS_OK) {
    fprintf(stderr, "murvek runtime: cannot read the image's root folder\n");
    return EIO;
  }
  fill_job fill;
  fill_start(&fill, fs);
  int err = 0;
  sqfs_err serr = SQFS_OK;
  while (!err && sqfs_traverse_next(&trv, &serr)) {
    if (trv.dir_end) continue;
    size_t need = strlen(dest) + 1 + strlen(trv.path) + 1;
    if (need > path_cap) {
      char* grown = realloc(path, need);
      if (!grown) {
        err = ENOMEM;
        break;
      }
      path = grown;
      path_cap = need;
    }
    snprintf(path, path_cap, "%s/%s", dest, trv.path);
    // Without FNM_PATHNAME, as shells' patterns for archives: "usr/share/*" takes all below.
    if (pattern && fnmatch(pattern, trv.path, 0) != 0) continue;
    if (pattern && (err = make_parent(path)) != 0) break;

    sqfs_inode inode;
    if (sqfs_inode_get(fs, &inode, trv.entry.inode) != SQFS_OK) {
      fprintf(stderr, "murvek runtime: cannot read %s from the image\n", trv.path);
      err = EIO;
      break;
    }
    switch (inode.base.inode_type) {
      case SQUASHFS_DIR_TYPE:
      case SQUASHFS_LDIR_TYPE:
        err = make_dir(path, inode.base.mode, replace);
        break;
      case SQUASHFS_REG_TYPE:
      case SQUASHFS_LREG_TYPE:
        err = create_empty(path, replace);
        if (!err) err = remember_file(&files, path, trv.entry.inode, &inode);
        if (!err)
          err = fill_add(&fill, files.files[files.count - 1].path, trv.entry.inode,
                         files.files[files.count - 1].size);
        break;
      case SQUASHFS_SYMLINK_TYPE:
      case SQUASHFS_LSYMLINK_TYPE:
        err = extract_symlink(fs, &inode, path, replace);
        break;
      default:  // devices, pipes and sockets have no place in an application folder
        continue;
    }
    if (!err && names) fprintf(names, "%s\n", path);
  }
  if (!err && serr != SQFS_OK) {
    fprintf(stderr, "murvek runtime: cannot walk the image\n");
    err = EIO;
  }
  sqfs_traverse_close(&trv);
  free(path);
  err = fill_finish(&fill, err);
  for (size_t i = 0; i < files.count && !err; ++i)
    if (chmod(files.files[i].path, files.files[i].mode) != 0)
      err = fail("cannot chmod", files.files[i].path, errno);
  for (size_t i = 0; i < files.count; ++i) free(files.files[i].path);
  free(files.files);
  return err;
}

int image_extract(sqfs* fs, const char* dest, bool replace) {
  return extract_tree(fs, dest, replace, NULL, NULL);
}

int image_extract_matching(sqfs* fs, const char* dest, const char* pattern, FILE* names) {
  return extract_tree(fs, dest, true, pattern, names);
}
