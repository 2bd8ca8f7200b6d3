#include "publish/zstd_source.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "common/fd_io.hpp"

namespace murvek::publish {

namespace {

constexpr zip_uint16_t kMethodZstd = 93;
constexpr std::size_t kInputSize = 1 << 20;
// Each entry is a run of whole frames of at most this much content: a frame's end is where an
// interrupted install can start decoding afresh. Concatenated frames are one valid stream.
constexpr zip_uint64_t kFrameContent = 8 << 20;

struct State {
  std::string path;
  zip_uint64_t size = 0;
  std::time_t mtime = 0;
  int level = 0;
  Fd fd;
  ZSTD_CCtx* ctx = nullptr;
  std::vector<std::uint8_t> in;
  std::size_t in_pos = 0;
  std::size_t in_len = 0;
  zip_uint64_t read = 0;
  zip_uint64_t fed = 0;        // bytes of the file given to the compressor
  zip_uint64_t frame_end = 0;  // where the current frame's content ends
  uLong crc = 0;
  bool input_done = false;
  bool frame_done = false;
  zip_error_t error;

  void close_input() {
    fd.reset();
    if (ctx) ZSTD_freeCCtx(ctx);
    ctx = nullptr;
  }
};

int start(State& s) {
  s.close_input();
  s.fd.reset(::open(s.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (s.fd.get() < 0) {
    zip_error_set(&s.error, ZIP_ER_OPEN, errno);
    return -1;
  }
  s.ctx = ZSTD_createCCtx();
  if (!s.ctx) {
    zip_error_set(&s.error, ZIP_ER_MEMORY, 0);
    return -1;
  }
  ZSTD_CCtx_setParameter(s.ctx, ZSTD_c_compressionLevel, s.level);
  ZSTD_CCtx_setParameter(s.ctx, ZSTD_c_checksumFlag, 0);  // the zip entry carries a CRC-32
  // Big files compress on several threads; a libzstd built without them ignores this.
  unsigned threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  if (s.size > 4 * kInputSize) ZSTD_CCtx_setParameter(s.ctx, ZSTD_c_nbWorkers, int(threads));
  s.frame_end = std::min(s.size, kFrameContent);
  ZSTD_CCtx_setPledgedSrcSize(s.ctx, s.frame_end);
  s.in.resize(kInputSize);
  s.in_pos = s.in_len = 0;
  s.read = s.fed = 0;
  s.crc = crc32_z(0, nullptr, 0);
  s.input_done = s.frame_done = false;
  return 0;
}

zip_int64_t produce(State& s, std::uint8_t* data, zip_uint64_t len) {
  zip_uint64_t produced = 0;
  while (produced < len && !s.frame_done) {
    if (s.in_pos == s.in_len && !s.input_done) {
      ssize_t n = ::read(s.fd.get(), s.in.data(), s.in.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        zip_error_set(&s.error, ZIP_ER_READ, errno);
        return -1;
      }
      s.in_pos = 0;
      s.in_len = static_cast<std::size_t>(n);
      s.read += static_cast<zip_uint64_t>(n);
      s.crc = crc32_z(s.crc, s.in.data(), s.in_len);
      if (n == 0) s.input_done = true;
      if (s.read > s.size || (s.input_done && s.read != s.size)) {
        zip_error_set(&s.error, ZIP_ER_CHANGED, 0);
        return -1;
      }
    }
    // The last frame ends only once the file is known to end where it was stat'ed.
    const zip_uint64_t room = s.frame_end - s.fed;
    const bool last = s.frame_end == s.size;
    const bool ending = s.fed == s.frame_end && (!last || s.input_done);
    const std::size_t take =
        static_cast<std::size_t>(std::min<zip_uint64_t>(s.in_len - s.in_pos, room));
    ZSTD_inBuffer zin{s.in.data(), s.in_pos + take, s.in_pos};
    ZSTD_outBuffer zout{data + produced, static_cast<std::size_t>(len - produced), 0};
    std::size_t left =
        ZSTD_compressStream2(s.ctx, &zout, &zin, ending ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left)) {
      zip_error_set(&s.error, ZIP_ER_INTERNAL, 0);
      return -1;
    }
    s.fed += zin.pos - s.in_pos;
    s.in_pos = zin.pos;
    produced += zout.pos;
    if (ending && left == 0) {
      if (last) {
        s.frame_done = true;
      } else {
        ZSTD_CCtx_reset(s.ctx, ZSTD_reset_session_only);
        s.frame_end = std::min(s.size, s.frame_end + kFrameContent);
        ZSTD_CCtx_setPledgedSrcSize(s.ctx, s.frame_end - s.fed);
      }
    }
  }
  return static_cast<zip_int64_t>(produced);
}

zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<State*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      return start(*s);
    case ZIP_SOURCE_READ:
      return produce(*s, static_cast<std::uint8_t*>(data), len);
    case ZIP_SOURCE_CLOSE:
      s->close_input();
      return 0;
    case ZIP_SOURCE_STAT: {
      // A method other than "stored" tells libzip the bytes come compressed; size and CRC-32
      // are those of the file itself, the CRC known once the whole file has been read.
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_MTIME;
      st->size = s->size;
      st->comp_method = kMethodZstd;
      st->mtime = s->mtime;
      if (s->frame_done) {
        st->valid |= ZIP_STAT_CRC;
        st->crc = static_cast<zip_uint32_t>(s->crc);
      }
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      s->close_input();
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

zip_source_t* zstd_file_source(zip_t* za, const std::string& path, std::uint64_t size,
                               std::time_t mtime, int level) {
  auto* state = new State;
  state->path = path;
  state->size = size;
  state->mtime = mtime;
  state->level = level;
  zip_error_init(&state->error);
  zip_source_t* src = zip_source_function(za, callback, state);
  // Without a source libzip never sends FREE, so the State is released here.
  if (!src) {
    zip_error_fini(&state->error);
    delete state;
  }
  return src;
}

}  // namespace murvek::publish
