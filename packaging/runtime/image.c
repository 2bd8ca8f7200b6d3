#include "image.h"

#include "fsutil.h"

#include <elf.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int read_full(int fd, void* buf, size_t len, uint64_t off) {
  char* p = buf;
  while (len > 0) {
    ssize_t n = pread(fd, p, len, (off_t)off);
    if (n < 0 && errno == EINTR) continue;
    // End of file before `len` bytes is a failure too, so callers never see a partly filled buffer
    // as success.
    if (n <= 0) return -1;
    p += n;
    off += (uint64_t)n;
    len -= (size_t)n;
  }
  return 0;
}

uint64_t image_offset(int fd) {
  Elf64_Ehdr eh;
  if (read_full(fd, &eh, sizeof eh, 0) != 0) return 0;
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return 0;
  if (eh.e_shentsize != sizeof(Elf64_Shdr)) return 0;
  // Starts with the end of the section header table: at offset 1000 with 30 entries of 64 bytes,
  // that is 2920. A section ending later moves it on.
  uint64_t end = eh.e_shoff + (uint64_t)eh.e_shentsize * eh.e_shnum;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    if (read_full(fd, &sh, sizeof sh, eh.e_shoff + (uint64_t)i * sizeof sh) != 0) return 0;
    // Sections such as .bss have a size but occupy no bytes in the file, so counting them would
    // put the end too far.
    if (sh.sh_type == SHT_NOBITS) continue;
    if (sh.sh_offset + sh.sh_size > end) end = sh.sh_offset + sh.sh_size;
  }
  return end;
}

// The image is hashed in chunks of a fixed size on up to HASH_THREADS threads, the caller's
// included; the name is the hash of the chunks' digests, the same whatever the number of threads.
enum { HASH_PIECE = 1 << 20, HASH_THREADS = 8 };
#define HASH_CHUNK ((uint64_t)8 << 20)

// XXH64, written from its public description.
static const uint64_t P1 = 0x9E3779B185EBCA87ULL;
static const uint64_t P2 = 0xC2B2AE3D27D4EB4FULL;
static const uint64_t P3 = 0x165667B19E3779F9ULL;
static const uint64_t P4 = 0x85EBCA77C2B2AE63ULL;
static const uint64_t P5 = 0x27D4EB2F165667C5ULL;

static inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// memcpy allows reading from any address, aligned or not.
static inline uint64_t read64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;  // x86-64 only: little-endian
}

static inline uint32_t read32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

static inline uint64_t round64(uint64_t acc, uint64_t input) {
  acc += input * P2;
  acc = rotl(acc, 31);
  return acc * P1;
}

static inline uint64_t merge64(uint64_t acc, uint64_t val) {
  acc ^= round64(0, val);
  return acc * P1 + P4;
}

// Between updates `mem` holds the `memsize` bytes, fewer than 32, that did not fill a stripe;
// `total` counts all input.
typedef struct {
  uint64_t total;
  uint64_t v[4];
  unsigned char mem[32];
  size_t memsize;
  uint64_t seed;
} xxh64_state;

static void xxh64_reset(xxh64_state* s, uint64_t seed) {
  memset(s, 0, sizeof *s);
  s->seed = seed;
  s->v[0] = seed + P1 + P2;
  s->v[1] = seed + P2;
  s->v[2] = seed;
  s->v[3] = seed - P1;
}

static void xxh64_stripe(xxh64_state* s, const unsigned char* p) {
  s->v[0] = round64(s->v[0], read64(p));
  s->v[1] = round64(s->v[1], read64(p + 8));
  s->v[2] = round64(s->v[2], read64(p + 16));
  s->v[3] = round64(s->v[3], read64(p + 24));
}

static void xxh64_update(xxh64_state* s, const void* data, size_t len) {
  const unsigned char* p = data;
  s->total += len;
  if (s->memsize + len < 32) {
    memcpy(s->mem + s->memsize, p, len);
    s->memsize += len;
    return;
  }
  // Completes the kept stripe first: with 10 bytes held and 30 arriving, 22 fill it and 8 are kept
  // for later.
  if (s->memsize) {
    size_t fill = 32 - s->memsize;
    memcpy(s->mem + s->memsize, p, fill);
    xxh64_stripe(s, s->mem);
    p += fill;
    len -= fill;
    s->memsize = 0;
  }
  while (len >= 32) {
    xxh64_stripe(s, p);
    p += 32;
    len -= 32;
  }
  memcpy(s->mem, p, len);
  s->memsize = len;
}

static uint64_t xxh64_digest(const xxh64_state* s) {
  uint64_t h;
  // Below 32 bytes no stripe was ever mixed, so the lanes hold only their start values and the
  // seed is used instead.
  if (s->total >= 32) {
    h = rotl(s->v[0], 1) + rotl(s->v[1], 7) + rotl(s->v[2], 12) + rotl(s->v[3], 18);
    for (int i = 0; i < 4; ++i) h = merge64(h, s->v[i]);
  } else {
    h = s->seed + P5;
  }
  h += s->total;
  const unsigned char* p = s->mem;
  size_t len = s->memsize;
  // The kept bytes go in by eights, then one four, then singly: 15 bytes make one, one and three
  // steps.
  while (len >= 8) {
    h ^= round64(0, read64(p));
    h = rotl(h, 27) * P1 + P4;
    p += 8;
    len -= 8;
  }
  if (len >= 4) {
    h ^= (uint64_t)read32(p) * P1;
    h = rotl(h, 23) * P2 + P3;
    p += 4;
    len -= 4;
  }
  while (len > 0) {
    h ^= *p * P5;
    h = rotl(h, 11) * P1;
    ++p;
    --len;
  }
  h ^= h >> 33;
  h *= P2;
  h ^= h >> 29;
  h *= P3;
  h ^= h >> 32;
  return h;
}

uint64_t xxh64(const void* data, size_t len, uint64_t seed) {
  xxh64_state s;
  xxh64_reset(&s, seed);
  xxh64_update(&s, data, len);
  return xxh64_digest(&s);
}

// One chunk's digest, read in large pieces.
static int hash_chunk(int fd, uint64_t offset, uint64_t len, unsigned char* buf, uint64_t* out) {
  xxh64_state s;
  xxh64_reset(&s, 0);
  while (len > 0) {
    size_t n = len < HASH_PIECE ? (size_t)len : HASH_PIECE;
    if (read_full(fd, buf, n, offset) != 0) return -1;
    xxh64_update(&s, buf, n);
    offset += n;
    len -= n;
  }
  *out = xxh64_digest(&s);
  return 0;
}

typedef struct {
  int fd;
  uint64_t offset, len, chunks;
  uint64_t* digests;
  uint64_t next;  // the next chunk to take, under `lock`
  int err;
  pthread_mutex_t lock;
} hash_job;

static void* hash_worker(void* arg) {
  hash_job* job = arg;
  unsigned char* buf = malloc(HASH_PIECE);
  for (;;) {
    pthread_mutex_lock(&job->lock);
    if (!buf) job->err = -1;
    uint64_t i = job->err ? job->chunks : job->next++;
    pthread_mutex_unlock(&job->lock);
    if (i >= job->chunks) break;
    uint64_t start = i * HASH_CHUNK;
    uint64_t n = job->len - start < HASH_CHUNK ? job->len - start : HASH_CHUNK;
    if (hash_chunk(job->fd, job->offset + start, n, buf, &job->digests[i]) != 0) {
      pthread_mutex_lock(&job->lock);
      job->err = -1;
      pthread_mutex_unlock(&job->lock);
    }
  }
  free(buf);
  return NULL;
}

int hash_file_range(int fd, uint64_t offset, uint64_t len, uint64_t* out) {
  hash_job job = {.fd = fd, .offset = offset, .len = len};
  job.chunks = (len + HASH_CHUNK - 1) / HASH_CHUNK;
  job.digests = calloc(job.chunks ? job.chunks : 1, sizeof *job.digests);
  if (!job.digests) return -1;
  pthread_mutex_init(&job.lock, NULL);
  int cpus = usable_processors();
  int helpers = cpus > HASH_THREADS ? HASH_THREADS - 1 : cpus - 1;
  pthread_t threads[HASH_THREADS];
  int started = 0;
  while (started < helpers && (uint64_t)started + 1 < job.chunks &&
         pthread_create(&threads[started], NULL, hash_worker, &job) == 0)
    ++started;
  hash_worker(&job);
  for (int i = 0; i < started; ++i) pthread_join(threads[i], NULL);
  pthread_mutex_destroy(&job.lock);
  int rc = job.err;
  // x86-64 only: the digests are hashed in their little-endian memory form.
  if (rc == 0) *out = xxh64(job.digests, job.chunks * sizeof *job.digests, 0);
  free(job.digests);
  return rc;
}
