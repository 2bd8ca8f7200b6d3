#include "unzip/entry_decoders.hpp"

#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/player_text.hpp"
#include "unzip/inflate64.hpp"
#include "unzip/zip_reader.hpp"

namespace murvek {

namespace {

constexpr zip_int32_t kMethodStored = 0;
constexpr zip_int32_t kMethodDeflate = 8;
constexpr zip_int32_t kMethodDeflate64 = 9;
constexpr zip_int32_t kMethodLzma = 14;
constexpr zip_int32_t kMethodZstd = 93;
constexpr zip_int32_t kMethodXz = 95;

constexpr std::size_t kLzmaPropsSize = 5;
constexpr std::size_t kXzHeaderSize = 12;
// What a decoder takes besides its window: its own tables and our two copy buffers.
constexpr std::size_t kDecoderBase = 1 << 20;
// zstd's own ceiling for a window it accepts without being told otherwise.
constexpr std::uint64_t kZstdWindowMax = std::uint64_t{1} << 27;

// The smallest dictionary that covers every distance an entry of `size` bytes can use.
std::uint32_t dictionary_for(std::uint32_t declared, std::uint64_t size) {
  std::uint64_t needed = std::max<std::uint64_t>(size, LZMA_DICT_SIZE_MIN);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(declared, needed));
}

Status copy_plain(EntryReader& in, FileSink& out, Buffers& buf, const RestartHook& restart) {
  for (;;) {
    std::ptrdiff_t n = in.read(buf.in.data(), buf.in.size());
    if (n < 0) return in.failure();
    if (n == 0) return ok_status();
    if (!out.write(buf.in.data(), static_cast<std::size_t>(n))) return out.failure();
    if (restart) restart({in.offset()});
  }
}

// The inflater is made once per worker and reset for each entry: its window is the larger
// part of a small entry's cost.
z_stream* inflater(Buffers& buf) {
  if (buf.inflater) {
    if (inflateReset(buf.inflater.get()) == Z_OK) return buf.inflater.get();
    buf.inflater.reset();
  }
  auto* z = new z_stream{};
  if (inflateInit2(z, -MAX_WBITS) != Z_OK) {
    delete z;
    return nullptr;
  }
  auto end = [](z_stream* s) {
    inflateEnd(s);
    delete s;
  };
  buf.inflater = std::unique_ptr<z_stream, void (*)(z_stream*)>(z, end);
  return z;
}

Status copy_deflate(EntryReader& in, FileSink& out, Buffers& buf, const RestartHook& restart,
                    const DecodeFrom* from) {
  z_stream* zp = inflater(buf);
  if (!zp) return corrupt_entry();
  z_stream& z = *zp;
  z.next_in = nullptr;  // whatever the last entry left unread is not this entry's
  z.avail_in = 0;
  if (from) {
    const auto* window = reinterpret_cast<const Bytef*>(from->window.data());
    if ((from->at.bits > 0 && inflatePrime(&z, from->at.bits, from->at.prime) != Z_OK) ||
        (!from->window.empty() &&
         inflateSetDictionary(&z, window, static_cast<uInt>(from->window.size())) != Z_OK)) {
      return corrupt_entry();
    }
  }
  // Stopping after each block costs a call per block; only a caller that can use the
  // boundaries pays for it.
  const int flush = restart ? Z_BLOCK : Z_NO_FLUSH;
  bool input_ended = false;
  for (;;) {
    if (z.avail_in == 0 && !input_ended) {
      std::ptrdiff_t n = in.read(buf.in.data(), buf.in.size());
      if (n < 0) return in.failure();
      input_ended = n == 0;
      z.next_in = buf.in.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = buf.out.data();
    z.avail_out = static_cast<uInt>(buf.out.size());
    int ret = inflate(&z, flush);
    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) return corrupt_entry();
    std::size_t produced = buf.out.size() - z.avail_out;
    if (produced > 0 && !out.write(buf.out.data(), produced)) return out.failure();
    if (ret == Z_STREAM_END) return ok_status();
    // Between two blocks, not after the last: the pending bits are in the byte just read.
    const bool between = (z.data_type & 128) && !(z.data_type & 64);
    const int bits = z.data_type & 7;
    if (restart && between && (bits == 0 || z.next_in > buf.in.data())) {
      restart({in.offset() - z.avail_in, bits, bits ? z.next_in[-1] >> (8 - bits) : 0});
    }
    // With all input taken, zlib may still hold output; only a call that yields nothing ends it.
    // Stopping after each block, a call may decode an empty block it held: no progress is
    // what zlib calls a buffer error.
    if (input_ended && produced == 0 && (flush != Z_BLOCK || ret == Z_BUF_ERROR))
      return corrupt_entry();
  }
}

Status copy_zstd(EntryReader& in, FileSink& out, Buffers& buf, const RestartHook& restart) {
  std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return corrupt_entry();
  std::size_t frame_left = 1;  // 0 once a frame has ended and been flushed
  for (;;) {
    std::ptrdiff_t n = in.read(buf.in.data(), buf.in.size());
    if (n < 0) return in.failure();
    if (n == 0) return frame_left == 0 ? ok_status() : corrupt_entry();
    const std::uint64_t read_from = in.offset() - static_cast<std::uint64_t>(n);
    ZSTD_inBuffer zin{buf.in.data(), static_cast<std::size_t>(n), 0};
    // A full output buffer may leave decoded bytes inside the decoder, unless the frame ended.
    bool out_full = false;
    while (zin.pos < zin.size || (out_full && frame_left != 0)) {
      ZSTD_outBuffer zout{buf.out.data(), buf.out.size(), 0};
      frame_left = ZSTD_decompressStream(ctx.get(), &zout, &zin);
      if (ZSTD_isError(frame_left)) return corrupt_entry();
      if (zout.pos > 0 && !out.write(buf.out.data(), zout.pos)) return out.failure();
      out_full = zout.pos == zout.size;
      // A frame that ended has given all its content; the next one needs nothing before it.
      if (frame_left == 0 && restart) restart({read_from + zin.pos});
    }
  }
}

// The entry's compressed bytes, handed out in pieces or taken byte by byte for headers.
class Input {
 public:
  Input(EntryReader& in, Buffers& buf) : in_(in), buf_(buf) {}

  // Makes some bytes available; false at the end of the entry. Throws nothing: a read failure
  // is kept and also reads as the end.
  bool fill() {
    if (len_ > 0) return true;
    if (ended_) return false;
    std::ptrdiff_t n = in_.read(buf_.in.data(), buf_.in.size());
    if (n < 0) failed_ = true;
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    data_ = buf_.in.data();
    len_ = static_cast<std::size_t>(n);
    return true;
  }

  // Copies exactly `size` bytes; false if the entry ends first.
  bool take(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
      if (!fill()) return false;
      std::size_t n = std::min(size, len_);
      std::memcpy(out, data_, n);
      consume(n);
      out += n;
      size -= n;
    }
    return true;
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return len_; }
  void consume(std::size_t n) {
    data_ += n;
    len_ -= n;
  }
  bool ended() const { return ended_ && len_ == 0; }
  bool failed() const { return failed_; }

 private:
  EntryReader& in_;
  Buffers& buf_;
  const std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

// Runs liblzma until it reports the end of its stream.
Status run_lzma(lzma_stream& s, Input& input, EntryReader& in, FileSink& out, Buffers& buf) {
  for (;;) {
    input.fill();
    if (input.failed()) return in.failure();
    s.next_in = input.data();
    s.avail_in = input.size();
    s.next_out = buf.out.data();
    s.avail_out = buf.out.size();
    lzma_ret ret = lzma_code(&s, input.ended() ? LZMA_FINISH : LZMA_RUN);
    input.consume(input.size() - s.avail_in);
    std::size_t got = buf.out.size() - s.avail_out;
    if (got > 0 && !out.write(buf.out.data(), got)) return out.failure();
    if (ret == LZMA_STREAM_END) return ok_status();
    if (ret != LZMA_OK) return corrupt_entry();
    if (input.ended() && got == 0) return corrupt_entry();
  }
}

// Zip's LZMA: 2 bytes encoder version, 2 bytes properties size, the properties, raw LZMA1.
// The recorded size ends the stream; an end marker right there is allowed, as the flag only
// says whether the writer put one.
Status copy_lzma(EntryReader& in, FileSink& out, Buffers& buf, std::uint64_t size) {
  Input input(in, buf);
  std::uint8_t header[4 + kLzmaPropsSize];
  if (!input.take(header, 4)) return input.failed() ? in.failure() : corrupt_entry();
  if ((header[2] | header[3] << 8) != kLzmaPropsSize) return corrupt_entry();
  if (!input.take(header + 4, kLzmaPropsSize)) {
    return input.failed() ? in.failure() : corrupt_entry();
  }
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, header + 4, kLzmaPropsSize) != LZMA_OK) {
    return corrupt_entry();
  }
  std::unique_ptr<lzma_options_lzma, void (*)(void*)> options(
      static_cast<lzma_options_lzma*>(filters[0].options), free);
  options->dict_size = dictionary_for(options->dict_size, size);
  filters[0].id = LZMA_FILTER_LZMA1EXT;
  options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  options->ext_size_low = static_cast<std::uint32_t>(size);
  options->ext_size_high = static_cast<std::uint32_t>(size >> 32);
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&s, filters) != LZMA_OK) return corrupt_entry();
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, lzma_end);
  return run_lzma(s, input, in, out, buf);
}

// An .xz stream, block by block, so that each block's dictionary can be cut to the bytes the
// entry still has to produce. The index and footer after the last block are not read: size and
// CRC-32 of the entry are checked anyway.
Status copy_xz(EntryReader& in, FileSink& out, Buffers& buf) {
  Input input(in, buf);
  auto cut_short = [&] { return input.failed() ? in.failure() : corrupt_entry(); };
  std::uint8_t header[LZMA_BLOCK_HEADER_SIZE_MAX];
  if (!input.take(header, kXzHeaderSize)) return cut_short();
  lzma_stream_flags flags;
  if (lzma_stream_header_decode(&flags, header) != LZMA_OK) return corrupt_entry();
  for (;;) {
    if (!input.take(header, 1)) return cut_short();
    if (header[0] == 0) return ok_status();  // the index: no more blocks
    lzma_block block{};
    block.version = 1;
    block.check = flags.check;
    block.header_size = lzma_block_header_size_decode(header[0]);
    if (!input.take(header + 1, block.header_size - 1)) return cut_short();
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    block.filters = filters;
    if (lzma_block_header_decode(&block, nullptr, header) != LZMA_OK) return corrupt_entry();
    std::uint64_t room = out.left();
    if (block.uncompressed_size != LZMA_VLI_UNKNOWN) {
      room = std::min<std::uint64_t>(room, block.uncompressed_size);
    }
    for (std::size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
      if (filters[i].id == LZMA_FILTER_LZMA2) {
        auto* options = static_cast<lzma_options_lzma*>(filters[i].options);
        options->dict_size = dictionary_for(options->dict_size, room);
      }
    }
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_block_decoder(&s, &block);
    for (std::size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) free(filters[i].options);
    if (ret != LZMA_OK) return corrupt_entry();
    std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, lzma_end);
    if (Status done = run_lzma(s, input, in, out, buf); !done) return done;
  }
}

Status copy_deflate64(EntryReader& in, FileSink& out) {
  Inflate64Result r =
      inflate64([&](std::uint8_t* data, std::size_t size) { return in.read(data, size); },
                [&](const std::uint8_t* data, std::size_t size) { return out.write(data, size); });
  switch (r.outcome) {
    case Inflate64Outcome::done:
      return ok_status();
    case Inflate64Outcome::input_failed:
      return in.failure();
    case Inflate64Outcome::output_failed:
      return out.failure();
    case Inflate64Outcome::corrupt:
      break;
  }
  return corrupt_entry();
}

}  // namespace

Failure entry_read_failed(const std::string& why) { return fail(FailureKind::entry_read, why); }
Failure corrupt_entry() { return entry_read_failed(zip_text(ZIP_ER_COMPRESSED_DATA)); }

Decoder decoder_for(zip_int32_t method) {
  auto ours = [&](Decoder d) {
    return zip_compression_method_supported(method, 0) ? Decoder::reader : d;
  };
  switch (method) {
    case kMethodStored:
      return Decoder::stored;
    case kMethodDeflate:
      return Decoder::deflate;
    case kMethodDeflate64:
      return ours(Decoder::deflate64);
    case kMethodLzma:
      return ours(Decoder::lzma);
    case kMethodZstd:
      return ours(Decoder::zstd);
    case kMethodXz:
      return ours(Decoder::xz);
    default:
      // Anything the reader cannot decode fails when the entry is opened.
      return Decoder::reader;
  }
}

std::size_t decoder_memory(Decoder decoder, std::uint64_t size) {
  switch (decoder) {
    case Decoder::lzma:
    case Decoder::xz:
      return kDecoderBase + dictionary_for(UINT32_MAX, size);
    case Decoder::zstd:
      return kDecoderBase + static_cast<std::size_t>(std::min(size, kZstdWindowMax));
    default:
      return kDecoderBase;
  }
}

bool FileSink::write(const std::uint8_t* data, std::size_t size) {
  if (size > expected_ - size_) {
    overrun_ = true;
    return false;
  }
  crc_ = crc32_z(crc_, data, size);
  if (observer_) observer_(data, size);
  size_ += size;
  errno_ = write_all(fd_, data, size);
  // A large file's writeback starts while the rest is decoded, so that the sync before the
  // commit has little left to wait for.
  constexpr std::uint64_t kWritebackStep = 8 << 20;
  if (errno_ == 0 && size_ - written_back_ >= kWritebackStep) {
    ::sync_file_range(fd_, static_cast<off_t>(written_back_),
                      static_cast<off_t>(size_ - written_back_), SYNC_FILE_RANGE_WRITE);
    written_back_ = size_;
  }
  return errno_ == 0;
}

void FileSink::go_on_after(std::uint64_t written, std::uint32_t crc) {
  size_ = written_back_ = written;
  crc_ = crc;
}

Failure FileSink::failure() const {
  if (overrun_) return corrupt_entry();
  return fail(FailureKind::file_write, os_error_text(errno_));
}

Status FileSink::verify(std::uint32_t crc) const {
  if (size_ != expected_) return corrupt_entry();
  if (crc_ != crc) return entry_read_failed(zip_text(ZIP_ER_CRC));
  return ok_status();
}

std::ptrdiff_t EntryReader::read(std::uint8_t* data, std::size_t size) {
  if (zf_) return static_cast<std::ptrdiff_t>(zip_fread(zf_, data, size));
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
  if (n > 0 && arrived_) {
    std::uint64_t until = arrived_(offset_ + n);
    if (until <= offset_) {
      errno_ = ECONNABORTED;
      return -1;
    }
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, until - offset_));
  }
  std::int64_t got = n == 0 ? 0 : read_at(fd_, data, n, offset_);
  if (got < 0) {
    errno_ = errno;
    return -1;
  }
  // An archive cut short ends the entry early; size and CRC tell.
  left_ = static_cast<std::uint64_t>(got) < n ? 0 : left_ - static_cast<std::uint64_t>(got);
  offset_ += static_cast<std::uint64_t>(got);
  return static_cast<std::ptrdiff_t>(got);
}

Failure EntryReader::failure() const {
  if (zf_) return entry_read_failed(zip_file_strerror(zf_));
  zip_error_t error;
  zip_error_init(&error);
  zip_error_set(&error, ZIP_ER_READ, errno_);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return entry_read_failed(text);
}

Status decode_entry(Decoder decoder, EntryReader& in, FileSink& out, Buffers& buf,
                    std::uint64_t size, const RestartHook& restart, const DecodeFrom* from) {
  switch (decoder) {
    case Decoder::reader:
      return copy_plain(in, out, buf, {});
    case Decoder::stored:
      return copy_plain(in, out, buf, restart);
    case Decoder::deflate:
      return copy_deflate(in, out, buf, restart, from);
    case Decoder::deflate64:
      return copy_deflate64(in, out);
    case Decoder::lzma:
      return copy_lzma(in, out, buf, size);
    case Decoder::zstd:
      return copy_zstd(in, out, buf, restart);
    case Decoder::xz:
      return copy_xz(in, out, buf);
  }
  return corrupt_entry();
}

}  // namespace murvek
