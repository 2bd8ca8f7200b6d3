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

// Returns a heap-allocated handle that the caller gives back through image_close; when opening
// fails, the struct is freed here and nothing is left to release.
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
  // The descriptor lives inside the struct that sqfs_destroy tears down, so it is copied out first
  // and closed afterwards.
  sqfs_fd_t fd = fs->fd;
  sqfs_destroy(fs);
  sqfs_fd_close(fd);
  free(fs);
}

uint64_t image_bytes_used(const sqfs* fs) { return fs->sb.bytes_used; }

uint32_t image_mkfs_time(const sqfs* fs) { return fs->sb.mkfs_time; }

// Hands `err` back unchanged, so callers can report and return in one statement. They pass errno
// as an argument, which reads it before fprintf can change it.
static int fail(const char* what, const char* path, int err) {
  fprintf(stderr, "murvek runtime: %s %s: %s\n", what, path, strerror(err));
  return err;
}

// The first sqfs_readlink, without a buffer, only asks for the length; the second fills the
// buffer. The target is stored as it stands and need not exist.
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
  // mkdir's mode is subject to the umask, so the final mode is set by the chmod below: 0555 in the
  // image becomes 0755 here.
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
  // dirname may write into its argument and return a pointer into it, so it works on a copy that
  // is freed only after the last use of the result.
  char* copy = strdup(path);
  if (!copy) return ENOMEM;
  int err = make_dirs(dirname(copy), 0755);
  if (err) fail("cannot create", copy, err);
  free(copy);
  return err;
}

// A tree is written in two steps: a walk makes folders and links and lists the files, then
// several threads write the files in pieces, the first piece of a file to come creating it.
// Each thread reads through a squashfs handle of its own on the shared descriptor.
typedef struct {
  char* path;
  sqfs_inode_id id;
  uint64_t size;
  mode_t mode;
  uint32_t frag, frag_off;
  int state;  // atomic: 0 not yet created, 1 being created, 2 created, -1 failed
} pending_file;

typedef struct {
  pending_file* files;
  size_t count, cap;
} pending_list;

enum { MAX_FILL_THREADS = 12, BLOCKS_PER_PIECE = 4 };

// The end of a file kept in a fragment block that it shares with other files' ends.
typedef struct {
  pending_file* file;
  uint64_t at;         // where it goes in the file
  uint32_t from, len;  // where it lies in the fragment block
} tail;

// Either some whole blocks of one file, or (with `tails`) the files' ends in one fragment
// block, which is decompressed once for all of them.
typedef struct {
  pending_file* file;
  uint64_t start, len;
  tail* tails;
  size_t tail_count;
  uint32_t frag;
  double order;  // where it goes in the queue
} piece;

typedef struct {
  const sqfs* fs;
  bool replace;
  piece* pieces;
  size_t count, cap;
  size_t next;  // atomic: the next piece to take
  int err;      // atomic: the first failure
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
  *f = (pending_file){.path = strdup(path),
                      .id = id,
                      .size = inode->xtra.reg.file_size,
                      .mode = inode->base.mode & 0777,
                      .frag = inode->xtra.reg.frag_idx,
                      .frag_off = inode->xtra.reg.frag_off};
  if (!f->path) return ENOMEM;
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

// A new file, open for writing; with `replace`, in place of what is there. -errno on failure.
static int create_file(const char* path, bool replace) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == EEXIST && replace && unlink(path) == 0)
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  return fd >= 0 ? fd : -fail("cannot create", path, errno);
}

// The file open for writing: the first piece of it to come creates it (with its mode, when that
// lets its owner write; others get theirs at the end), later ones wait for that. -errno on
// failure.
static int open_to_fill(const fill_job* job, pending_file* file) {
  int state = 0;
  if (__atomic_compare_exchange_n(&file->state, &state, 1, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    int fd = create_file(file->path, job->replace);
    if (fd >= 0 && (file->mode & 0200) && fchmod(fd, file->mode) != 0) {
      int err = fail("cannot chmod", file->path, errno);
      close(fd);
      fd = -err;
    }
    __atomic_store_n(&file->state, fd >= 0 ? 2 : -1, __ATOMIC_RELEASE);
    return fd;
  }
  while ((state = __atomic_load_n(&file->state, __ATOMIC_ACQUIRE)) == 1) sched_yield();
  if (state < 0) return -EIO;
  int fd = open(file->path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  return fd >= 0 ? fd : -fail("cannot open", file->path, errno);
}

static int close_filled(int fd, const char* path, int err) {
  if (close(fd) != 0 && !err) err = fail("cannot write", path, errno);
  return err;
}

static int fill_blocks(const fill_job* job, filler* f, const piece* p) {
  const char* path = p->file->path;
  sqfs_inode inode;
  if (sqfs_inode_get(&f->fs, &inode, p->file->id) != SQFS_OK) return unreadable(path);
  int fd = open_to_fill(job, p->file);
  if (fd < 0) return -fd;
  uint64_t size = inode.xtra.reg.file_size;
  sqfs_blocklist bl;
  sqfs_blocklist_init(&f->fs, &inode, &bl);
  int err = 0;
  while (!err && bl.remain > 0) {
    if (sqfs_blocklist_next(&bl) != SQFS_OK) {
      err = unreadable(path);
      break;
    }
    if (bl.pos < p->start) continue;
    if (bl.pos >= p->start + p->len) break;
    size_t want = size - bl.pos < f->block_size ? (size_t)(size - bl.pos) : f->block_size;
    size_t len = 0;
    if (read_block(f, bl.block, bl.header, want, &len) != 0 || len != want)
      err = unreadable(path);
    else
      err = write_at(fd, f->plain, len, bl.pos, path);
  }
  return close_filled(fd, path, err);
}

static int fill_tails(const fill_job* job, filler* f, const piece* p) {
  struct squashfs_fragment_entry frag;
  size_t len = 0;
  if (sqfs_frag_entry(&f->fs, &frag, p->frag) != SQFS_OK ||
      read_block(f, frag.start_block, frag.size, 0, &len) != 0)
    return unreadable(p->tails[0].file->path);
  for (size_t i = 0; i < p->tail_count; ++i) {
    const tail* t = &p->tails[i];
    if ((uint64_t)t->from + t->len > len) return unreadable(t->file->path);
    int fd = open_to_fill(job, t->file);
    if (fd < 0) return -fd;
    int err = close_filled(fd, t->file->path,
                           write_at(fd, f->plain + t->from, t->len, t->at, t->file->path));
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
  while (!err && !__atomic_load_n(&job->err, __ATOMIC_RELAXED)) {
    size_t i = __atomic_fetch_add(&job->next, 1, __ATOMIC_RELAXED);
    if (i >= job->count) break;
    const piece* p = &job->pieces[i];
    err = p->tails ? fill_tails(job, &f, p) : fill_blocks(job, &f, p);
  }
  int none = 0;
  if (err)
    __atomic_compare_exchange_n(&job->err, &none, err, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  ZSTD_freeDCtx(f.zstd);
  if (opened) sqfs_destroy(&f.fs);
  free(f.packed);
  free(f.plain);
  return NULL;
}

static int threads_to_use(void) {
  int n = usable_processors();
  return n > MAX_FILL_THREADS ? MAX_FILL_THREADS : n;
}

static int add_piece(fill_job* job, piece p) {
  if (job->count == job->cap) {
    size_t cap = job->cap ? job->cap * 2 : 1024;
    piece* grown = realloc(job->pieces, cap * sizeof *grown);
    if (!grown) return ENOMEM;
    job->pieces = grown;
    job->cap = cap;
  }
  job->pieces[job->count++] = p;
  return 0;
}

static int by_order(const void* a, const void* b) {
  double x = ((const piece*)a)->order, y = ((const piece*)b)->order;
  return x < y ? -1 : x > y ? 1 : 0;
}

// The pieces for all files: whole blocks a few at a time, so that one large library does not
// hold up the rest, and the ends of files in one fragment block together (the image keeps the
// ends of neighbouring files together). A file with neither still has a piece, to create it.
static int plan_pieces(fill_job* job, pending_list* files) {
  uint64_t block_size = job->fs->sb.block_size, piece_len = block_size * BLOCKS_PER_PIECE;
  piece group = {0};
  size_t group_cap = 0;
  int err = 0;
  for (size_t i = 0; i < files->count && !err; ++i) {
    pending_file* file = &files->files[i];
    bool has_tail = file->frag != SQUASHFS_INVALID_FRAG && file->size % block_size != 0;
    uint64_t blocks = has_tail ? file->size / block_size * block_size : file->size;
    // A file's pieces spread evenly over the queue: writers of one file wait for each other.
    double n = blocks ? (double)((blocks + piece_len - 1) / piece_len) : 1;
    for (uint64_t start = 0; (start < blocks || (start == 0 && !has_tail)) && !err;
         start += piece_len) {
      uint64_t len = blocks - start < piece_len ? blocks - start : piece_len;
      err = add_piece(job, (piece){.file = file,
                                   .start = start,
                                   .len = len,
                                   .order = ((double)(start / piece_len) + 0.5) / n});
    }
    if (!has_tail || err) continue;
    if (group.tail_count > 0 && group.frag != file->frag) {
      if ((err = add_piece(job, group)) != 0) break;
      group = (piece){0};
      group_cap = 0;
    }
    if (group.tail_count == group_cap) {
      group_cap = group_cap ? group_cap * 2 : 16;
      tail* grown = realloc(group.tails, group_cap * sizeof *grown);
      if (!grown) {
        err = ENOMEM;
        break;
      }
      group.tails = grown;
    }
    group.frag = file->frag;
    group.order = 0.5;
    group.tails[group.tail_count++] =
        (tail){file, blocks, file->frag_off, (uint32_t)(file->size - blocks)};
  }
  if (!err && group.tail_count > 0) err = add_piece(job, group);
  if (err) free(group.tails);
  qsort(job->pieces, job->count, sizeof *job->pieces, by_order);
  return err;
}

// Writes the listed files on up to MAX_FILL_THREADS threads, the caller's when none can be
// started; the first failure of any.
static int fill_files(const sqfs* fs, pending_list* files, bool replace) {
  fill_job job = {.fs = fs, .replace = replace};
  int err = plan_pieces(&job, files);
  if (!err) {
    for (int wanted = threads_to_use(); job.started < wanted; ++job.started)
      if (pthread_create(&job.threads[job.started], NULL, fill_worker, &job) != 0) break;
    if (job.started == 0) fill_worker(&job);
    for (int i = 0; i < job.started; ++i) pthread_join(job.threads[i], NULL);
    err = job.err;
  }
  for (size_t i = 0; i < job.count; ++i) free(job.pieces[i].tails);
  free(job.pieces);
  return err;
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
        err = remember_file(&files, path, trv.entry.inode, &inode);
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
  if (!err) err = fill_files(fs, &files, replace);
  for (size_t i = 0; i < files.count && !err; ++i)
    if (!(files.files[i].mode & 0200) && chmod(files.files[i].path, files.files[i].mode) != 0)
      err = fail("cannot chmod", files.files[i].path, errno);
  for (size_t i = 0; i < files.count; ++i) free(files.files[i].path);
  free(files.files);
  return err;
}

int image_extract(sqfs* fs, const char* dest, bool replace) {
  return extract_tree(fs, dest, replace, NULL, NULL);
}

// Always replaces, so the same pattern can be extracted into `dest` repeatedly.
int image_extract_matching(sqfs* fs, const char* dest, const char* pattern, FILE* names) {
  return extract_tree(fs, dest, true, pattern, names);
}
