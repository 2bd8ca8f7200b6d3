/*
 * Holds file changes in memory as 4096-byte blocks until a sync carries them to the backing file.
 * The first write or truncate of an inode goes through start, which opens a descriptor and notes
 * the backing size. From then on a byte comes from its block if there is one, else from the
 * backing file below backing_kept, else it is zero. A successful sync writes the blocks out and
 * drops the entry, so the inode is unknown again until its next change. No lock is taken here.
 */
#include "unsynced_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace murvek::testfs {

namespace {

// Reads exactly what the backing file holds at `offset`, short only at its end.
ssize_t pread_full(int fd, char* buf, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, buf + done, size - done, offset + static_cast<off_t>(done));
    // An interrupted call moved no bytes and done is unchanged, so the same range is asked for
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int pwrite_full(int fd, const char* buf, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, buf + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

// Unsynced blocks are dropped here, not written out.
UnsyncedData::~UnsyncedData() {
  for (auto& [ino, f] : files_) ::close(f.fd);
}

std::optional<std::uint64_t> UnsyncedData::size(ino_t file) const {
  auto it = files_.find(file);
  if (it == files_.end()) return std::nullopt;
  return it->second.size;
}

// Discards unsynced writes without saving them, so sync calls it only after the backing file has
// them.
void UnsyncedData::forget(ino_t file) {
  auto it = files_.find(file);
  if (it == files_.end()) return;
  ::close(it->second.fd);
  files_.erase(it);
}

// The descriptor passed in matters only on the first change of an inode; later calls return the
// existing entry. The pointer stays valid while other files are added, because std::map does not
// move its elements.
UnsyncedData::File* UnsyncedData::start(ino_t file, int fd, int* error) {
  auto it = files_.find(file);
  if (it != files_.end()) return &it->second;
  // The caller's descriptor may be write-only or go away before the sync; open one of our own.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  // The link under /proc/self/fd leads to the open inode itself, so this works even after the file
  // was renamed or unlinked.
  int own = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
  if (own < 0) {
    *error = -errno;
    return nullptr;
  }
  struct stat st {};
  if (::fstat(own, &st) != 0) {
    *error = -errno;
    ::close(own);
    return nullptr;
  }
  // The entry is made only after open and fstat have succeeded, so a failure leaves no File with a
  // descriptor of -1 behind.
  File& f = files_[file];
  f.fd = own;
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.backing_kept = f.size;
  return &f;
}

// Returns a block for writing and fills it from the backing file on first use, since a write may
// cover just a part of it. With backing_kept at 5000, block 1 begins at 4096 and takes 904 bytes
// from the file; its other 3192 bytes stay zero.
std::vector<char>* UnsyncedData::block(File& f, std::uint64_t index, int* error) {
  auto it = f.blocks.find(index);
  if (it != f.blocks.end()) return &it->second;
  std::vector<char> data(kBlock, 0);
  std::uint64_t begin = index * kBlock;
  if (begin < f.backing_kept) {
    std::size_t from_backing = static_cast<std::size_t>(std::min(kBlock, f.backing_kept - begin));
    ssize_t n = pread_full(f.fd, data.data(), from_backing, static_cast<off_t>(begin));
    if (n < 0) {
      *error = static_cast<int>(n);
      return nullptr;
    }
  }
  return &f.blocks.emplace(index, std::move(data)).first->second;
}

ssize_t UnsyncedData::read(ino_t file, char* buf, std::size_t size, off_t offset) const {
  // at() throws std::out_of_range for an inode without an entry, so callers have to ask holds
  // first.
  const File& f = files_.at(file);
  auto pos = static_cast<std::uint64_t>(offset);
  if (pos >= f.size) return 0;
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, f.size - pos));
  std::size_t done = 0;
  while (done < size) {
    std::uint64_t at = pos + done;
    std::uint64_t index = at / kBlock, in_block = at % kBlock;
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlock - in_block, size - done));
    auto it = f.blocks.find(index);
    if (it != f.blocks.end()) {
      std::memcpy(buf + done, it->second.data() + in_block, n);
    } else {
      // The zeros stand wherever the backing file has nothing valid to give. No block is created
      // for a read.
      std::memset(buf + done, 0, n);
      if (at < f.backing_kept) {
        std::size_t from_backing =
            static_cast<std::size_t>(std::min<std::uint64_t>(n, f.backing_kept - at));
        ssize_t got = pread_full(f.fd, buf + done, from_backing, static_cast<off_t>(at));
        if (got < 0) return got;
      }
    }
    done += n;
  }
  return static_cast<ssize_t>(size);
}

ssize_t UnsyncedData::write(ino_t file, int fd, const char* buf, std::size_t size, off_t offset) {
  int error = 0;
  File* f = start(file, fd, &error);
  if (!f) return error;
  auto pos = static_cast<std::uint64_t>(offset);
  std::size_t done = 0;
  while (done < size) {
    std::uint64_t at = pos + done;
    std::uint64_t in_block = at % kBlock;
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBlock - in_block, size - done));
    std::vector<char>* data = block(*f, at / kBlock, &error);
    if (!data) return error;
    std::memcpy(data->data() + in_block, buf + done, n);
    done += n;
  }
  // A write inside the file must not shrink it. Ten bytes at offset 10000 of an empty file give a
  // size of 10010, and the gap before them reads as zeros.
  f->size = std::max<std::uint64_t>(f->size, pos + size);
  return static_cast<ssize_t>(size);
}

int UnsyncedData::truncate(ino_t file, int fd, off_t length) {
  int error = 0;
  File* f = start(file, fd, &error);
  if (!f) return error;
  auto len = static_cast<std::uint64_t>(length);
  // Never raised again: after a cut to 100 and a growth to 9000, the backing file still holds its
  // old bytes from 100 on, and they must not reappear.
  f->backing_kept = std::min(f->backing_kept, len);
  // Bytes past the new end read as zeros when the file grows again.
  f->blocks.erase(f->blocks.lower_bound((len + kBlock - 1) / kBlock), f->blocks.end());
  // For a length of 5000, the erase starts at block (5000 + 4095) / 4096 = 2, and block 1 stays
  // but is cleared from byte 904.
  if (len % kBlock != 0) {
    auto it = f->blocks.find(len / kBlock);
    if (it != f->blocks.end()) std::fill(it->second.begin() + len % kBlock, it->second.end(), 0);
  }
  f->size = len;
  return 0;
}

// The order matters: cutting to backing_kept first removes stale bytes that would show in gaps
// between blocks, then the blocks go over what is left.
int UnsyncedData::put_into_backing(File& f) {
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return -errno;
  if (static_cast<std::uint64_t>(st.st_size) > f.backing_kept &&
      ::ftruncate(f.fd, static_cast<off_t>(f.backing_kept)) != 0)
    return -errno;
  for (const auto& [index, data] : f.blocks) {
    std::uint64_t begin = index * kBlock;
    // The map is sorted by index, so no later block can lie inside the file either.
    if (begin >= f.size) break;
    std::size_t n = static_cast<std::size_t>(std::min(kBlock, f.size - begin));
    if (int rc = pwrite_full(f.fd, data.data(), n, static_cast<off_t>(begin)); rc != 0) return rc;
  }
  // Also grows the file when its end lies in a range without a block; the added bytes read as
  // zeros.
  if (::ftruncate(f.fd, static_cast<off_t>(f.size)) != 0) return -errno;
  return 0;
}

int UnsyncedData::sync(ino_t file) {
  auto it = files_.find(file);
  if (it == files_.end()) return 0;
  int rc = put_into_backing(it->second);
  // After a failure the entry stays, so the sync can be tried again.
  if (rc == 0) forget(file);
  return rc;
}

// One failing file does not stop the others: it stays held, and the first error is returned at the
// end.
int UnsyncedData::sync_all() {
  int first_error = 0;
  for (auto it = files_.begin(); it != files_.end();) {
    int rc = put_into_backing(it->second);
    if (rc != 0) {
      if (first_error == 0) first_error = rc;
      ++it;
      continue;
    }
    ::close(it->second.fd);
    it = files_.erase(it);
  }
  return first_error;
}

}  // namespace murvek::testfs
