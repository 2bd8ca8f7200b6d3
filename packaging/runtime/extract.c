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
#include <zstd.h>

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

// The end of a file kept in a fragment block that it shares with other files' ends.
typedef struct {
  const char* path;
  uint64_t at;         // where it goes in the file
  uint32_t from, len;  // where it lies in the fragment block
} tail;

// Either some whole blocks of one file, or (with `tails`) the files' ends in one fragment
// block, which is decompressed once for all of them.
typedef struct {
  const char* path;
  sqfs_inode_id id;
  uint64_t start, len;
  tail* tails;
  size_t tail_count;
  uint32_t frag;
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
  // The ends seen in the current fragment block, the walk's alone until queued: the image
  // keeps the ends of neighbouring files together.
  tail* group;
  size_t group_count, group_cap;
  uint32_t group_frag;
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

// What each writing thread keeps from piece to piece: the squashfs handle, the buffers for one
// compressed and one plain block and the decompression context, so that no block costs an
// allocation (fresh memory is page faults, and threads queueing for the memory map).
typedef struct {
  sqfs fs;
  size_t block_size;
  char* packed;
  char* plain;
  ZSTD_DCtx* zstd;
} filler;

static int read_at(int fd, char* buf, size_t len, uint64_t off) {
  while (len > 0) {
    ssize_t n = pread(fd, buf, len, (off_t)off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return EIO;
    buf += n;
    off += (uint64_t)n;
    len -= (size_t)n;
  }
  return 0;
}

static int write_at(int fd, const char* buf, size_t len, uint64_t off, const char* path) {
  while (len > 0) {
    ssize_t w = pwrite(fd, buf, len, (off_t)off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail("cannot write", path, w < 0 ? errno : EIO);
    buf += w;
    off += (uint64_t)w;
    len -= (size_t)w;
  }
  return 0;
}

// The block at `block` in the image with the size word `header` into `f->plain`; `*len` is its
// plain size. A hole (size 0) is `hole` zero bytes.
static int read_block(filler* f, uint64_t block, uint32_t header, size_t hole, size_t* len) {
  bool packed;
  uint32_t size;
  sqfs_data_header(header, &packed, &size);
  if (size == 0) {
    memset(f->plain, 0, hole);
    *len = hole;
    return 0;
  }
  if (size > f->block_size) return EIO;
  uint64_t at = (uint64_t)f->fs.offset + block;
  if (!packed) {
    *len = size;
    return read_at(f->fs.fd, f->plain, size, at);
  }
  if (read_at(f->fs.fd, f->packed, size, at) != 0) return EIO;
  if (f->zstd) {
    size_t n = ZSTD_decompressDCtx(f->zstd, f->plain, f->block_size, f->packed, size);
    if (ZSTD_isError(n)) return EIO;
    *len = n;
    return 0;
  }
  size_t n = f->block_size;
  if (f->fs.decompressor(f->packed, size, f->plain, &n) != SQFS_OK) return EIO;
  *len = n;
  return 0;
}

static int unreadable(const char* path) {
  fprintf(stderr, "murvek runtime: cannot read %s from the image\n", path);
  return EIO;
}

static int fill_blocks(filler* f, const piece* p) {
  sqfs_inode inode;
  if (sqfs_inode_get(&f->fs, &inode, p->id) != SQFS_OK) return unreadable(p->path);
  int fd = open(p->path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("cannot open", p->path, errno);
  uint64_t size = inode.xtra.reg.file_size;
  sqfs_blocklist bl;
  sqfs_blocklist_init(&f->fs, &inode, &bl);
  int err = 0;
  while (!err && bl.remain > 0) {
    if (sqfs_blocklist_next(&bl) != SQFS_OK) {
      err = unreadable(p->path);
      break;
    }
    if (bl.pos < p->start) continue;
    if (bl.pos >= p->start + p->len) break;
    size_t want = size - bl.pos < f->block_size ? (size_t)(size - bl.pos) : f->block_size;
    size_t len = 0;
    if (read_block(f, bl.block, bl.header, want, &len) != 0 || len != want)
      err = unreadable(p->path);
    else
      err = write_at(fd, f->plain, len, bl.pos, p->path);
  }
  if (close(fd) != 0 && !err) err = fail("cannot write", p->path, errno);
  return err;
}

static int fill_tails(filler* f, const piece* p) {
  struct squashfs_fragment_entry frag;
  size_t len = 0;
  if (sqfs_frag_entry(&f->fs, &frag, p->frag) != SQFS_OK ||
      read_block(f, frag.start_block, frag.size, 0, &len) != 0)
    return unreadable(p->tails[0].path);
  for (size_t i = 0; i < p->tail_count; ++i) {
    const tail* t = &p->tails[i];
    if ((uint64_t)t->from + t->len > len) return unreadable(t->path);
    int fd = open(t->path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("cannot open", t->path, errno);
    int err = write_at(fd, f->plain + t->from, t->len, t->at, t->path);
    if (close(fd) != 0 && !err) err = fail("cannot write", t->path, errno);
    if (err) return err;
  }
  return 0;
}

static void* fill_worker(void* arg) {
  fill_job* job = arg;
  filler f = {.block_size = job->fs->sb.block_size};
  f.packed = malloc(f.block_size);
  f.plain = malloc(f.block_size);
  int err = f.packed && f.plain ? 0 : ENOMEM;
  bool opened = !err && sqfs_init(&f.fs, job->fs->fd, job->fs->offset) == SQFS_OK;
  if (!err && !opened) err = EIO;
  if (opened && sqfs_compression(&f.fs) == ZSTD_COMPRESSION && !(f.zstd = ZSTD_createDCtx()))
    err = ENOMEM;
  for (;;) {
    pthread_mutex_lock(&job->lock);
    if (err && !job->err) job->err = err;
    while (!job->err && !job->done && job->next == job->count)
      pthread_cond_wait(&job->more, &job->lock);
    bool take = !job->err && job->next < job->count;
    piece p = take ? job->pieces[job->next++] : (piece){0};
    pthread_mutex_unlock(&job->lock);
    if (!take) break;
    err = p.tails ? fill_tails(&f, &p) : fill_blocks(&f, &p);
  }
  ZSTD_freeDCtx(f.zstd);
  if (opened) sqfs_destroy(&f.fs);
  free(f.packed);
  free(f.plain);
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

static int queue_piece(fill_job* job, piece p) {
  if (job->count == job->cap) {
    size_t cap = job->cap ? job->cap * 2 : 1024;
    piece* grown = realloc(job->pieces, cap * sizeof *grown);
    if (!grown) return ENOMEM;
    job->pieces = grown;
    job->cap = cap;
  }
  job->pieces[job->count++] = p;
  pthread_cond_broadcast(&job->more);
  return 0;
}

static int queue_group(fill_job* job) {
  if (job->group_count == 0) return 0;
  pthread_mutex_lock(&job->lock);
  int err = queue_piece(
      job, (piece){.tails = job->group, .tail_count = job->group_count, .frag = job->group_frag});
  pthread_mutex_unlock(&job->lock);
  if (err) free(job->group);
  job->group = NULL;
  job->group_count = job->group_cap = 0;
  return err;
}

// Queues the bytes of the file at `path`, created empty: its whole blocks in pieces of a few, so
// that one large library does not hold up the rest, and its end with the other ends in the same
// fragment block.
static int fill_add(fill_job* job, const char* path, sqfs_inode_id id, const sqfs_inode* inode) {
  uint64_t size = inode->xtra.reg.file_size;
  uint32_t frag = inode->xtra.reg.frag_idx;
  uint64_t block_size = job->fs->sb.block_size;
  uint64_t blocks = frag == SQUASHFS_INVALID_FRAG ? size : size / block_size * block_size;
  int err = 0;
  pthread_mutex_lock(&job->lock);
  for (uint64_t start = 0; start < blocks && !err; start += job->piece_len) {
    uint64_t left = blocks - start;
    err = queue_piece(job, (piece){.path = path,
                                   .id = id,
                                   .start = start,
                                   .len = left < job->piece_len ? left : job->piece_len});
  }
  pthread_mutex_unlock(&job->lock);
  if (err || frag == SQUASHFS_INVALID_FRAG || size == blocks) return err;
  if (job->group_count > 0 && job->group_frag != frag && (err = queue_group(job)) != 0) return err;
  if (job->group_count == job->group_cap) {
    size_t cap = job->group_cap ? job->group_cap * 2 : 16;
    tail* grown = realloc(job->group, cap * sizeof *grown);
    if (!grown) return ENOMEM;
    job->group = grown;
    job->group_cap = cap;
  }
  job->group_frag = frag;
  job->group[job->group_count++] =
      (tail){path, blocks, inode->xtra.reg.frag_off, (uint32_t)(size - blocks)};
  return 0;
}

// Waits until every queued piece is written (none more after a failure `err`); the first
// failure of any.
static int fill_finish(fill_job* job, int err) {
  if (!err) err = queue_group(job);
  pthread_mutex_lock(&job->lock);
  job->done = true;
  if (err && !job->err) job->err = err;
  pthread_cond_broadcast(&job->more);
  pthread_mutex_unlock(&job->lock);
  if (job->started == 0) fill_worker(job);
  for (int i = 0; i < job->started; ++i) pthread_join(job->threads[i], NULL);
  pthread_cond_destroy(&job->more);
  pthread_mutex_destroy(&job->lock);
  for (size_t i = 0; i < job->count; ++i) free(job->pieces[i].tails);
  free(job->pieces);
  free(job->group);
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
        if (!err) err = fill_add(&fill, files.files[files.count - 1].path, trv.entry.inode, &inode);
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
