#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace murvek::test {

// Why no FUSE test file system can be mounted here ("no /dev/fuse: skipped"), or nullopt when one
// can: it takes root, /dev/fuse and fusermount3.
std::optional<std::string> fuse_unavailable();
inline bool fuse_available() { return !fuse_unavailable(); }

// In a test body: skips the test, with the reason, where FUSE is not available.
#define MURVEK_SKIP_WITHOUT_FUSE()                                                                 \
  do {                                                                                             \
    if (auto murvek_no_fuse = ::murvek::test::fuse_unavailable()) GTEST_SKIP() << *murvek_no_fuse; \
  } while (0)

struct TestFsOptions {
  // renameat2 with RENAME_NOREPLACE or RENAME_EXCHANGE fails with EINVAL.
  bool refuse_rename_flags = false;
  // Writes stay in memory until their file is synced; cut_power() throws them away.
  bool power_cut = false;
  // Record every change and sync in events().
  bool log = false;
};

// One line of the event log. `op` is one of create, mkdir, write, truncate, chmod, fsync,
// fdatasync, fsyncdir, rename, link, symlink, unlink, rmdir, and "power-cut" for a cut.
// Paths are inside the mount, starting with "/"; a file without a name any more has "-".
struct FsEvent {
  std::string op;
  std::string path;
  std::string target;             // rename's and link's new name, symlink's target
  std::vector<std::string> more;  // write: offset, size; truncate: length; chmod: octal mode;
                                  // rename: "noreplace" or "exchange"
};

// The test file system (tests/support/murvek_testfs) mounted over a fresh backing folder. The
// file system process ends with the thread that mounted it, so even a test that crashes leaves
// no mount behind; the destructor unmounts. Failures throw std::runtime_error.
class TestFs {
 public:
  explicit TestFs(TestFsOptions options = {});
  ~TestFs();
  TestFs(const TestFs&) = delete;
  TestFs& operator=(const TestFs&) = delete;

  // Where the test works.
  const std::filesystem::path& mount() const { return mount_; }
  std::filesystem::path operator/(const std::string& name) const { return mount_ / name; }
  // What the file system keeps: after a power cut, exactly what survived.
  const std::filesystem::path& backing() const { return backing_; }

  // Kills the file system without a sync and mounts it again over the same backing folder: every
  // file falls back to its content at its last sync, names stay as they were. Processes still
  // inside the old mount see ENOTCONN; stop them first, as the cut would.
  void cut_power();

  // The event log so far, oldest first (empty without `log`).
  std::vector<FsEvent> events() const;

  // Unmounts (lazily if the mount is busy) and waits for the process to end; idempotent.
  void unmount();

 private:
  void start();

  TestFsOptions options_;
  TempDir dir_;
  std::filesystem::path backing_, mount_, log_;
  pid_t pid_ = -1;
};

}  // namespace murvek::test
