#include "install/extract.hpp"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/os_error.hpp"
#include "install/inflate64.hpp"
#include "install/zip_names.hpp"

namespace murvek {

namespace {

constexpr std::size_t kBufferSize = 256 * 1024;
// Entries are unpacked on up to this many threads, each with its own buffers and reader.
constexpr std::size_t kMaxWorkers = 8;
constexpr std::size_t kEntriesPerWorker = 4;

constexpr zip_int32_t kMethodStored = 0;
constexpr zip_int32_t kMethodDeflate = 8;
constexpr zip_int32_t kMethodDeflate64 = 9;
constexpr zip_int32_t kMethodBzip2 = 12;
constexpr zip_int32_t kMethodLzma = 14;
constexpr zip_int32_t kMethodZstd = 93;
constexpr zip_int32_t kMethodXz = 95;

// Zip flag: the LZMA stream ends with an end marker instead of at the recorded size.
constexpr zip_uint16_t kFlagLzmaEndMarker = 1u << 1;
constexpr std::size_t kLzmaPropsSize = 5;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string zip_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

Failure entry_read_failed(const std::string& why) {
  return fail("ZIP-Eintrag lesen fehlgeschlagen: " + why);
}
Failure corrupt_entry() { return entry_read_failed(zip_text(ZIP_ER_COMPRESSED_DATA)); }

// The archive as a zip source reading with pread: no shared file offset, no stdio buffering.
struct PreadSource {
  int fd;
  zip_uint64_t size;
  zip_uint64_t offset = 0;
  zip_error_t error;
};

zip_int64_t pread_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<PreadSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      src->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      zip_uint64_t n = std::min(len, src->size - std::min(src->offset, src->size));
      auto* out = static_cast<char*>(data);
      zip_uint64_t done = 0;
      while (done < n) {
        ssize_t got = ::pread(src->fd, out + done, n - done, static_cast<off_t>(src->offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          zip_error_set(&src->error, ZIP_ER_READ, errno);
          return -1;
        }
        if (got == 0) break;
        done += static_cast<zip_uint64_t>(got);
        src->offset += static_cast<zip_uint64_t>(got);
      }
      return static_cast<zip_int64_t>(done);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = src->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&src->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&src->error);
      delete src;
      return 0;
    case ZIP_SOURCE_SEEK: {
      zip_int64_t to =
          zip_source_seek_compute_offset(src->offset, src->size, data, len, &src->error);
      if (to < 0) return -1;
      src->offset = static_cast<zip_uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(src->offset);
    case ZIP_SOURCE_ACCEPT_EMPTY:
      // A zero-byte download is a failed download, not an empty archive.
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_ACCEPT_EMPTY, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&src->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

Result<Zip> open_zip(int fd, zip_uint64_t size) {
  zip_error_t error;
  zip_error_init(&error);
  auto* state = new PreadSource{fd, size, 0, {}};
  zip_error_init(&state->error);
  zip_source_t* src = zip_source_function_create(pread_source, state, &error);
  if (!src) {
    zip_error_fini(&state->error);
    delete state;
  } else if (zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error)) {
    zip_error_fini(&error);
    return Zip(za);
  } else {
    zip_source_free(src);
  }
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return fail("ZIP lesen fehlgeschlagen: " + text);
}

// Where decoded bytes go: the output file, with the running CRC-32 and size.
class FileSink {
 public:
  FileSink(int fd, zip_uint64_t expected) : fd_(fd), expected_(expected) {}

  bool write(const std::uint8_t* data, std::size_t size) {
    if (size > expected_ - size_) {
      overrun_ = true;
      return false;
    }
    crc_ = crc32_z(crc_, data, size);
    size_ += size;
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        errno_ = errno;
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // The failure behind a false from write().
  Failure failure() const {
    if (overrun_) return corrupt_entry();
    return fail("Datei schreiben fehlgeschlagen: " + os_error_text(errno_));
  }

  // For entries decoded here; the zip reader checks its own.
  Status verify(zip_uint32_t crc) const {
    if (size_ != expected_) return corrupt_entry();
    if (crc_ != crc) return entry_read_failed(zip_text(ZIP_ER_CRC));
    return ok_status();
  }

 private:
  int fd_;
  zip_uint64_t expected_;
  zip_uint64_t size_ = 0;
  uLong crc_ = crc32_z(0, nullptr, 0);
  int errno_ = 0;
  bool overrun_ = false;
};

struct Buffers {
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kBufferSize);
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kBufferSize);
};

// Reads an entry's bytes (raw or as the zip reader decodes them) and remembers why it failed.
class EntryReader {
 public:
  explicit EntryReader(zip_file_t* zf) : zf_(zf) {}

  // Bytes read, 0 at the end, -1 on failure.
  std::ptrdiff_t read(std::uint8_t* data, std::size_t size) {
    zip_int64_t n = zip_fread(zf_, data, size);
    if (n < 0) failed_ = true;
    return static_cast<std::ptrdiff_t>(n);
  }

  Failure failure() const { return entry_read_failed(zip_file_strerror(zf_)); }

 private:
  zip_file_t* zf_;
  bool failed_ = false;
};

Status copy_plain(EntryReader& in, FileSink& out, Buffers& buf) {
  for (;;) {
    std::ptrdiff_t n = in.read(buf.in.data(), buf.in.size());
    if (n < 0) return in.failure();
    if (n == 0) return ok_status();
    if (!out.write(buf.in.data(), static_cast<std::size_t>(n))) return out.failure();
  }
}

Status copy_deflate(EntryReader& in, FileSink& out, Buffers& buf) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return corrupt_entry();
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  for (;;) {
    if (z.avail_in == 0) {
      std::ptrdiff_t n = in.read(buf.in.data(), buf.in.size());
      if (n < 0) return in.failure();
      if (n == 0) return corrupt_entry();
      z.next_in = buf.in.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = buf.out.data();
    z.avail_out = static_cast<uInt>(buf.out.size());
    int ret = inflate(&z, Z_NO_FLUSH);
    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) return corrupt_entry();
    std::size_t produced = buf.out.size() - z.avail_out;
    if (produced > 0 && !out.write(buf.out.data(), produced)) return out.failure();
    if (ret == Z_STREAM_END) return ok_status();
  }
}

Status copy_zstd(EntryReader& in, FileSink& out, Buffers& buf) {
  std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return corrupt_entry();
  std::size_t frame_left = 1;  // 0 once a frame has ended and nothing of another has been read
  for (;;) {
    std::ptrdiff_t n = in.read(buf.in.data(), buf.in.size());
    if (n < 0) return in.failure();
    if (n == 0) return frame_left == 0 ? ok_status() : corrupt_entry();
    ZSTD_inBuffer zin{buf.in.data(), static_cast<std::size_t>(n), 0};
    // A full output buffer may leave decoded bytes inside the decoder.
    bool out_full = false;
    while (zin.pos < zin.size || out_full) {
      ZSTD_outBuffer zout{buf.out.data(), buf.out.size(), 0};
      frame_left = ZSTD_decompressStream(ctx.get(), &zout, &zin);
      if (ZSTD_isError(frame_left)) return corrupt_entry();
      if (zout.pos > 0 && !out.write(buf.out.data(), zout.pos)) return out.failure();
      out_full = zout.pos == zout.size;
    }
  }
}

// Runs liblzma over the rest of the entry. With `stop_at_size` the stream carries no end marker
// and ends when the recorded size has been produced.
Status run_lzma(lzma_stream& s, EntryReader& in, FileSink& out, Buffers& buf, std::size_t pending,
                bool stop_at_size, zip_uint64_t size) {
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, lzma_end);
  s.next_in = buf.in.data();
  s.avail_in = pending;
  zip_uint64_t produced = 0;
  bool input_ended = false;
  for (;;) {
    if (stop_at_size && produced == size) return ok_status();
    if (s.avail_in == 0 && !input_ended) {
      std::ptrdiff_t n = in.read(buf.in.data(), buf.in.size());
      if (n < 0) return in.failure();
      input_ended = n == 0;
      s.next_in = buf.in.data();
      s.avail_in = static_cast<std::size_t>(n);
    }
    s.next_out = buf.out.data();
    s.avail_out = buf.out.size();
    lzma_ret ret = lzma_code(&s, input_ended ? LZMA_FINISH : LZMA_RUN);
    std::size_t got = buf.out.size() - s.avail_out;
    produced += got;
    if (got > 0 && !out.write(buf.out.data(), got)) return out.failure();
    if (ret == LZMA_STREAM_END) return ok_status();
    if (ret != LZMA_OK) return corrupt_entry();
    if (input_ended && got == 0) return corrupt_entry();
  }
}

Status copy_xz(EntryReader& in, FileSink& out, Buffers& buf, zip_uint64_t size) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, UINT64_MAX, 0) != LZMA_OK) return corrupt_entry();
  return run_lzma(s, in, out, buf, 0, false, size);
}

// Zip's LZMA: 2 bytes encoder version, 2 bytes properties size, the properties, raw LZMA.
Status copy_lzma(EntryReader& in, FileSink& out, Buffers& buf, zip_uint64_t size, bool end_marker) {
  std::size_t have = 0;
  std::size_t header = 4;
  while (have < header) {
    std::ptrdiff_t n = in.read(buf.in.data() + have, buf.in.size() - have);
    if (n < 0) return in.failure();
    if (n == 0) return corrupt_entry();
    have += static_cast<std::size_t>(n);
    if (header == 4 && have >= 4) {
      header = 4 + (buf.in[2] | buf.in[3] << 8);
      if (header != 4 + kLzmaPropsSize) return corrupt_entry();
    }
  }
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, buf.in.data() + 4, kLzmaPropsSize) != LZMA_OK) {
    return corrupt_entry();
  }
  lzma_stream s = LZMA_STREAM_INIT;
  lzma_ret ret = lzma_raw_decoder(&s, filters);
  free(filters[0].options);
  if (ret != LZMA_OK) return corrupt_entry();
  std::memmove(buf.in.data(), buf.in.data() + header, have - header);
  return run_lzma(s, in, out, buf, have - header, !end_marker, size);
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

// How an entry's bytes are turned into file content.
enum class Decoder { reader, stored, deflate, deflate64, lzma, zstd, xz };

Decoder decoder_for(zip_int32_t method) {
  // bzip2, and XZ where the reader was built with it, come decoded from the reader; deflate is
  // decoded here straight from the raw bytes, which saves the reader's extra copy.
  switch (method) {
    case kMethodStored:
      return Decoder::stored;
    case kMethodDeflate:
      return Decoder::deflate;
    case kMethodDeflate64:
      return zip_compression_method_supported(method, 0) ? Decoder::reader : Decoder::deflate64;
    case kMethodLzma:
      return zip_compression_method_supported(method, 0) ? Decoder::reader : Decoder::lzma;
    case kMethodZstd:
      return zip_compression_method_supported(method, 0) ? Decoder::reader : Decoder::zstd;
    case kMethodXz:
      return zip_compression_method_supported(method, 0) ? Decoder::reader : Decoder::xz;
    case kMethodBzip2:
    default:
      // Anything the reader cannot decode fails when the entry is opened.
      return Decoder::reader;
  }
}

// Not usable: absolute, or climbing above the folder it is unpacked into.
bool usable_name(std::string_view name) {
  if (!name.empty() && name.front() == '/') return false;
  std::size_t depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = std::min(name.find('/', start), name.size());
    std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

std::vector<std::string> split_name(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = std::min(name.find('/', start), name.size());
    parts.emplace_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The folder entries are unpacked into; `error` tells why it could not be opened.
struct Target {
  int fd;
  int error;
};

// Opens (creating if missing) the folders `parts` below `root`, never through a symbolic link:
// a link inside the install folder could lead anywhere. Returns the innermost folder (-1 with
// errno set on failure) and keeps every folder on the way open in `chain`.
int open_folders(Target root, const std::vector<std::string>& parts, std::size_t count,
                 std::vector<Fd>& chain) {
  if (root.fd < 0) {
    errno = root.error;
    return -1;
  }
  auto current = [&] { return chain.empty() ? root.fd : chain.back().get(); };
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The name check keeps this inside the tree walked so far.
      chain.pop_back();
      continue;
    }
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(current(), part.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
      ::mkdirat(current(), part.c_str(), 0777);
      fd = ::openat(current(), part.c_str(), kFlags);
    }
    if (fd < 0) {
      int err = errno;
      struct stat st;
      if (err == ENOTDIR && ::fstatat(current(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      errno = err;
      return -1;
    }
    chain.emplace_back(fd);
  }
  return current();
}

// Creates or truncates `name` in `folder`. A symbolic link of that name is replaced by the file
// rather than written through.
int create_file(int folder, const char* name) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(folder, name, kFlags, 0666);
  if (fd >= 0 || errno != ELOOP) return fd;
  struct stat st;
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
      ::unlinkat(folder, name, 0) != 0) {
    errno = ELOOP;
    return -1;
  }
  return ::openat(folder, name, kFlags | O_EXCL, 0666);
}

// The permission bits the entry records, or -1 when it records none. Set-id and sticky bits
// from a downloaded archive are never applied.
int recorded_mode(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0 || attributes == 0) {
    return -1;
  }
  if (opsys == ZIP_OPSYS_UNIX) return static_cast<int>((attributes >> 16) & 0777);
  if (opsys == ZIP_OPSYS_DOS) {
    int mode = (attributes & 0x10) ? 0775 : 0664;
    if (attributes & 0x01) mode &= ~0222;
    return mode;
  }
  return -1;
}

Status unpack_entry(zip_t* za, zip_uint64_t index, bool name_has_nul, Target target, Buffers& buf) {
  zip_stat_t st;
  if (zip_stat_index(za, index, 0, &st) != 0) return entry_read_failed(zip_strerror(za));
  Decoder decoder = decoder_for(st.comp_method);
  ZipFile zf(zip_fopen_index(za, index, decoder == Decoder::reader ? 0 : ZIP_FL_COMPRESSED));
  if (!zf) return entry_read_failed(zip_strerror(za));

  std::string_view name = st.name ? st.name : "";
  if (name_has_nul || !usable_name(name)) return ok_status();
  std::vector<std::string> parts = split_name(name);
  std::vector<Fd> chain;
  if (name.ends_with('/') || name.ends_with('\\')) {
    open_folders(target, parts, parts.size(), chain);
    return ok_status();
  }
  int folder = open_folders(target, parts, parts.size() - 1, chain);
  Fd file(folder < 0 ? -1 : create_file(folder, parts.back().c_str()));
  if (file.get() < 0) return fail("Datei erstellen fehlgeschlagen: " + last_os_error_text());

  EntryReader in(zf.get());
  FileSink out(file.get(), st.size);
  Status copied = ok_status();
  switch (decoder) {
    case Decoder::reader:
    case Decoder::stored:
      copied = copy_plain(in, out, buf);
      break;
    case Decoder::deflate:
      copied = copy_deflate(in, out, buf);
      break;
    case Decoder::deflate64:
      copied = copy_deflate64(in, out);
      break;
    case Decoder::lzma:
      copied = copy_lzma(in, out, buf, st.size, (st.flags & kFlagLzmaEndMarker) != 0);
      break;
    case Decoder::zstd:
      copied = copy_zstd(in, out, buf);
      break;
    case Decoder::xz:
      copied = copy_xz(in, out, buf, st.size);
      break;
  }
  if (!copied) return copied;
  if (decoder != Decoder::reader) {
    if (Status checked = out.verify(st.crc); !checked) return checked;
  }
  if (int mode = recorded_mode(za, index); mode >= 0) ::fchmod(file.get(), mode);
  return ok_status();
}

// Whether entries can be unpacked in any order with the same result: no two of them reach the
// same path (also not by ASCII case, for folders that ignore it), no file sits where another
// entry needs a folder, and no existing file shares its data with another name.
bool order_free(zip_t* za, std::size_t count, const std::vector<bool>& skip_nul, Target root) {
  std::unordered_map<std::string, bool> seen;  // folded path -> is a folder
  std::unordered_set<std::string> parents;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(za, i, 0);
    if (!raw) return false;
    std::string_view name = raw;
    if (skip_nul[i] || !usable_name(name)) continue;
    bool folder = name.ends_with('/') || name.ends_with('\\');
    std::vector<std::string> path;
    std::vector<std::string> parts = split_name(name);
    if (!folder && (parts.back().empty() || parts.back() == "." || parts.back() == "..")) {
      return false;
    }
    for (const std::string& part : parts) {
      if (part == "..") {
        path.pop_back();
      } else if (!part.empty() && part != ".") {
        path.push_back(part);
      }
    }
    std::string key;
    for (const std::string& part : path) {
      for (char c : part) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
      }
      if (!key.empty()) {
        parents.insert(key);
        key += '/';
      }
      for (char c : part) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    auto [it, fresh] = seen.emplace(key, folder);
    if (!fresh && !(folder && it->second)) return false;
    if (!folder) {
      std::string joined;
      for (const std::string& part : path) joined += (joined.empty() ? "" : "/") + part;
      files.push_back(joined);
    }
  }
  for (const auto& [key, folder] : seen) {
    if (!folder && parents.contains(key)) return false;
  }
  if (root.fd >= 0) {
    for (const std::string& file : files) {
      struct stat st;
      if (::fstatat(root.fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_nlink > 1 &&
          !S_ISDIR(st.st_mode)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target) {
  Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail("ZIP öffnen fehlgeschlagen: " + last_os_error_text());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return fail("ZIP öffnen fehlgeschlagen: " + last_os_error_text());
  }
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto size = static_cast<zip_uint64_t>(st.st_size);

  Result<Zip> za = open_zip(fd.get(), size);
  if (!za) return fail(za.error());
  auto count = static_cast<std::size_t>(zip_get_num_entries(za.value().get(), 0));
  auto nul = zip_names_with_nul(fd.get(), size);
  if (nul && nul->size() != count) nul.reset();
  std::vector<bool> skip_nul = nul ? *nul : std::vector<bool>(count, false);

  // Entries are written below this folder only; the folder itself may be reached through a link.
  Target root{-1, 0};
  Fd root_fd;
  if (count > 0) {
    std::error_code ec;
    std::filesystem::create_directories(target, ec);
    root_fd.reset(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    root = Target{root_fd.get(), errno};
  }

  unsigned workers = std::min<std::size_t>(
      {std::thread::hardware_concurrency(), kMaxWorkers, count / kEntriesPerWorker});
  if (workers > 1 && !order_free(za.value().get(), count, skip_nul, root)) workers = 1;
  if (workers <= 1) {
    Buffers buf;
    for (std::size_t i = 0; i < count; ++i) {
      Status s = unpack_entry(za.value().get(), i, skip_nul[i], root, buf);
      if (!s) return s;
    }
  } else {
    // Entries are claimed in directory order; after a failure nothing later is started, and the
    // earliest failure is the one reported, as if unpacked one by one.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::size_t first_failed = count;
    std::optional<Failure> failure;
    auto record = [&](std::size_t index, std::string message) {
      std::lock_guard lock(mutex);
      if (index < first_failed) {
        first_failed = index;
        failure = fail(std::move(message));
      }
      failed = true;
    };
    auto work = [&](zip_t* own) {
      Buffers buf;
      for (std::size_t i; !failed && (i = next++) < count;) {
        Status s = unpack_entry(own, i, skip_nul[i], root, buf);
        if (!s) record(i, s.error());
      }
    };
    std::vector<Zip> zips;
    zips.push_back(std::move(za).value());
    for (unsigned w = 1; w < workers; ++w) {
      Result<Zip> more = open_zip(fd.get(), size);
      if (!more) break;
      zips.push_back(std::move(more).value());
    }
    std::vector<std::thread> threads;
    for (std::size_t w = 1; w < zips.size(); ++w) threads.emplace_back(work, zips[w].get());
    work(zips[0].get());
    for (std::thread& t : threads) t.join();
    if (failure) return *failure;
  }
  ::unlink(archive.c_str());
  return ok_status();
}

}  // namespace murvek
