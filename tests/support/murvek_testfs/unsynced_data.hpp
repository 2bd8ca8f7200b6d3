#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace murvek::testfs {

// What was written to files since their last sync, held in memory only: the backing file keeps
// the content of its last sync, so a file system killed without syncing falls back to it.
// Files are known by their backing inode, which renames and links keep. A file with unsynced
// writes holds a descriptor of its own, so that it can be synced after its last close.
class UnsyncedData {
 public:
  UnsyncedData() = default;
  ~UnsyncedData();
  UnsyncedData(const UnsyncedData&) = delete;
  UnsyncedData& operator=(const UnsyncedData&) = delete;

  bool holds(ino_t file) const { return files_.count(file) != 0; }
  // The file's size with its unsynced writes; nullopt when it has none.
  std::optional<std::uint64_t> size(ino_t file) const;

  // `fd` is any open descriptor of the backing file; errors come back as -errno.
  ssize_t read(ino_t file, char* buf, std::size_t size, off_t offset) const;
  ssize_t write(ino_t file, int fd, const char* buf, std::size_t size, off_t offset);
  int truncate(ino_t file, int fd, off_t length);
  // Puts the file's unsynced writes into the backing file.
  int sync(ino_t file);
  int sync_all();
  // A new file that reuses the inode number of a removed one starts clean.
  void forget(ino_t file);

 private:
  static constexpr std::uint64_t kBlock = 4096;
  struct File {
    int fd = -1;  // read-write, of the backing file
    std::uint64_t size = 0;
    // Backing bytes below this offset still belong to the file; a truncation lowers it.
    std::uint64_t backing_kept = 0;
    std::map<std::uint64_t, std::vector<char>> blocks;  // by block index, each kBlock long
  };

  File* start(ino_t file, int fd, int* error);
  std::vector<char>* block(File& f, std::uint64_t index, int* error);
  static int put_into_backing(File& f);

  std::map<ino_t, File> files_;
};

}  // namespace murvek::testfs
