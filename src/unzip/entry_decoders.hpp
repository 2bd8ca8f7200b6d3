#pragma once

#include <zip.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace murvek {

Failure entry_read_failed(const std::string& why);
// An entry whose compressed bytes do not decode to what its record says.
Failure corrupt_entry();

// How an entry's bytes are turned into file content.
enum class Decoder : std::uint8_t { reader, stored, deflate, deflate64, lzma, zstd, xz };

// bzip2, and the other methods where the reader was built with them, come decoded from the
// reader; deflate is decoded here from the raw bytes, which saves the reader's extra copy.
Decoder decoder_for(zip_int32_t method);

// About how many bytes of memory decoding an entry of `size` bytes may take: never more than
// the entry's size needs, whatever its header claims.
std::size_t decoder_memory(Decoder decoder, std::uint64_t size);

// Where decoded bytes go: the output file, with the running CRC-32 and size. Refuses bytes
// beyond the recorded size.
class FileSink {
 public:
  FileSink(int fd, std::uint64_t expected) : fd_(fd), expected_(expected) {}

  bool write(const std::uint8_t* data, std::size_t size);
  // Also sees every piece written, e.g. to hash the content on the way.
  void observe(std::function<void(const std::uint8_t*, std::size_t)> observer) {
    observer_ = std::move(observer);
  }
  std::uint64_t left() const { return expected_ - size_; }
  std::uint64_t written() const { return size_; }
  std::uint32_t crc() const { return static_cast<std::uint32_t>(crc_); }
  // The file already holds `written` bytes of the content, whose CRC-32 is `crc`, and is
  // positioned after them.
  void go_on_after(std::uint64_t written, std::uint32_t crc);

  // The failure behind a false from write().
  Failure failure() const;

  // For entries decoded here; the zip reader checks its own.
  Status verify(std::uint32_t crc) const;

 private:
  int fd_;
  std::uint64_t expected_;
  std::uint64_t size_ = 0;
  std::uint64_t written_back_ = 0;  // where writeback was last started
  unsigned long crc_ = 0;
  int errno_ = 0;
  bool overrun_ = false;
  std::function<void(const std::uint8_t*, std::size_t)> observer_;
};

// Reads an entry's bytes, either raw from the archive or as the zip reader decodes them, and
// remembers why it failed.
class EntryReader {
 public:
  explicit EntryReader(zip_file_t* zf) : zf_(zf) {}
  // The `size` compressed bytes at `offset` of the archive open at `fd`.
  EntryReader(int fd, std::uint64_t offset, std::uint64_t size)
      : fd_(fd), offset_(offset), left_(size) {}
  // The same, for an archive still arriving: before each read `arrived(end)` waits until the
  // bytes before `end` are in the file and answers how far they reach, 0 when they never will.
  EntryReader(int fd, std::uint64_t offset, std::uint64_t size,
              std::function<std::uint64_t(std::uint64_t end)> arrived)
      : fd_(fd), offset_(offset), left_(size), arrived_(std::move(arrived)) {}

  // Bytes read, 0 at the end, -1 on failure.
  std::ptrdiff_t read(std::uint8_t* data, std::size_t size);
  // The archive offset of the next raw byte.
  std::uint64_t offset() const { return offset_; }

  Failure failure() const;

 private:
  zip_file_t* zf_ = nullptr;
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::uint64_t left_ = 0;
  int errno_ = 0;
  std::function<std::uint64_t(std::uint64_t end)> arrived_;
};

// One worker's copy buffers and inflater, reused from entry to entry.
struct Buffers {
  static constexpr std::size_t kSize = 256 * 1024;
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kSize);
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kSize);
  std::unique_ptr<z_stream, void (*)(z_stream*)> inflater{nullptr, nullptr};
};

// Where a fresh decoder can take over: the raw bytes from archive offset `offset` on decode
// to the content after what the sink has been given so far. A deflate block may begin inside
// the byte before `offset`: its last `bits` bits, `prime`, are read first.
struct RestartPoint {
  std::uint64_t offset = 0;
  int bits = 0;
  int prime = 0;
};
// Stored entries have restart points after every piece, Zstandard ones after every frame,
// deflate ones after every block; other methods have none.
using RestartHook = std::function<void(const RestartPoint&)>;

// Decoding taken up at a restart point; deflate also needs the content's last 32 KiB before it.
struct DecodeFrom {
  RestartPoint at;
  std::string_view window;
};

// Copies the entry's content into `out`, decoding it with `decoder`, from its start or from
// `from`; `size` is the recorded uncompressed size. Size and CRC are checked by the caller.
Status decode_entry(Decoder decoder, EntryReader& in, FileSink& out, Buffers& buf,
                    std::uint64_t size, const RestartHook& restart = {},
                    const DecodeFrom* from = nullptr);

}  // namespace murvek
