/*
 * Wraps POSIX descriptor calls so that callers get whole transfers, with errors as a returned
 * errno; read_at instead returns -1 and leaves errno set. replace_file ties the pieces together:
 * it creates an exclusive temp file beside the target, fills it through write_all, syncs and
 * closes it, renames it over the target and ends in sync_folder. is_replace_temp recognises
 * leftovers through the same temp_prefix and kTempEnd, so the naming in both must change together.
 */
#include "common/fd_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace murvek {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int write_all(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A zero return would leave the size unchanged and repeat the loop without end, so it becomes
    // an error.
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int write_all_at(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

void start_writeback(int fd) { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

int sync_folder_at(int dir_fd, const char* name) {
  // fsync refuses an O_PATH descriptor, so the folder is opened anew for reading, even when the
  // name is ".".
  Fd folder(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return errno;
  return ::fsync(folder.get()) == 0 ? 0 : errno;
}

int sync_folder(const std::filesystem::path& folder) {
  return sync_folder_at(AT_FDCWD, folder.empty() ? "." : folder.c_str());
}

namespace {

constexpr std::string_view kTempEnd = ".tmp";

// How the temp files of a target begin: its name, hidden, and a dot.
std::string temp_prefix(std::string_view target_name) {
  std::string prefix = target_name.starts_with('.') ? "" : ".";
  prefix += target_name;
  return prefix + ".";
}

}  // namespace

int replace_file(const std::filesystem::path& target, const void* data, std::size_t size,
                 std::optional<mode_t> mode) {
  // Shared by all threads, so each attempt takes a fresh number; the process id in the name keeps
  // processes apart.
  static std::atomic<unsigned> counter{0};
  const std::string prefix = temp_prefix(target.filename().string());
  std::filesystem::path temp;
  Fd fd;
  // A name left by an ended process of the same id is passed over.
  for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
    temp = target.parent_path() / (prefix + std::to_string(::getpid()) + "." +
                                   std::to_string(counter++) + std::string(kTempEnd));
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0 && errno != EEXIST) return errno;
  }
  if (fd.get() < 0) return EEXIST;
  int err = write_all(fd.get(), data, size);
  if (!err && mode && ::fchmod(fd.get(), *mode) != 0) err = errno;
  if (!err && ::fsync(fd.get()) != 0) err = errno;
  // close() may report a write the disk never took.
  if (::close(fd.release()) != 0 && !err) err = errno;
  // Once this succeeds the target has its new contents, so an error from the folder sync below
  // does not mean the old ones remain.
  if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  // The new name itself survives a power cut only once its folder is synced.
  return sync_folder(target.parent_path());
}

bool is_replace_temp(std::string_view name, std::string_view target_name) {
  const std::string prefix = temp_prefix(target_name);
  // For "a.json" the prefix is ".a.json.", so ".a.json.12.0.tmp" matches; the length test demands
  // at least one character between prefix and ending.
  return name.size() > prefix.size() + kTempEnd.size() && name.starts_with(prefix) &&
         name.ends_with(kTempEnd);
}

std::int64_t read_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

}  // namespace murvek
