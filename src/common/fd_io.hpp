#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace murvek {

// An owned file descriptor.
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
  void reset(int fd = -1);

 private:
  int fd_;
};

// Writes all `size` bytes, retrying short and interrupted writes: 0, or the errno of the write
// that failed (EIO for one that wrote nothing).
int write_all(int fd, const void* data, std::size_t size);

// The same at `offset`, without moving the file offset.
int write_all_at(int fd, const void* data, std::size_t size, std::uint64_t offset);

// Starts writing a finished file's data out to the disk without waiting for it, so that the
// sync before it is put in place finds little left to do. Only a hint: nothing is reported.
void start_writeback(int fd);

// Makes the entries of the folder `name` in `dir_fd` (an O_PATH descriptor will do; "." for the
// folder itself) durable: names created, renamed or removed in it survive a power cut. 0 or the
// errno of the step that failed.
int sync_folder_at(int dir_fd, const char* name);
int sync_folder(const std::filesystem::path& folder);

// Replaces `target` with a file of these `size` bytes, given `mode` (or 0666 before the umask):
// a reader sees the old contents or the new, never a part, and after a power cut the same: the
// temp file is synced before the rename, the folder after it. The bytes go to a hidden temp file
// beside it whose name no other writer, thread or process, uses, so two savers cannot clobber
// each other's half-written file. 0, or the errno of the step that failed; the temp file is gone
// either way, unless the process ends in the middle.
int replace_file(const std::filesystem::path& target, const void* data, std::size_t size,
                 std::optional<mode_t> mode = std::nullopt);

// Whether `name` is one of replace_file's temp files for a target named `target_name`: what an
// interrupted save leaves behind.
bool is_replace_temp(std::string_view name, std::string_view target_name);

// Reads up to `size` bytes at `offset` without moving the file offset, retrying short and
// interrupted reads: the count read (less than `size` only at the end of the file), or -1 with
// errno set.
std::int64_t read_at(int fd, void* out, std::size_t size, std::uint64_t offset);

// Exactly `size` bytes at `offset`; false on an error or an earlier end of the file.
inline bool read_exact_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
  return read_at(fd, out, size, offset) == static_cast<std::int64_t>(size);
}

}  // namespace murvek
