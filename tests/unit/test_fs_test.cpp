// The FUSE test file system that the install and durability tests run on: it must refuse what
// FUSE file systems refuse, lose exactly what a power cut loses, and log the order of syncs.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/test_fs.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TestFs;
using test::write_file;

bool mounted(const fs::path& point) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line))
    if (line.find(" " + point.string() + " ") != std::string::npos) return true;
  return false;
}

// Writes through a descriptor of its own and syncs as asked: "fsync", "fdatasync" or "".
void put(const fs::path& file, const std::string& content, const std::string& sync,
         int flags = O_CREAT | O_WRONLY | O_TRUNC) {
  int fd = ::open(file.c_str(), flags | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << file;
  if (!content.empty()) {
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  if (sync == "fsync") {
    ASSERT_EQ(::fsync(fd), 0);
  } else if (sync == "fdatasync") {
    ASSERT_EQ(::fdatasync(fd), 0);
  }
  ::close(fd);
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << folder;
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
}

TEST(TestFs, RenameFlagsAreRefusedWithEinvalWhilePlainRenameWorks) {
  MURVEK_SKIP_WITHOUT_FUSE();
  struct Case {
    unsigned flags;
    const char* to;  // exchange needs a file at both names
  };
  for (const Case c : {Case{RENAME_NOREPLACE, "free"}, Case{RENAME_EXCHANGE, "b"}}) {
    SCOPED_TRACE(c.to);
    TestFs refusing({.refuse_rename_flags = true});
    write_file(refusing / "a", "A");
    write_file(refusing / "b", "B");
    errno = 0;
    EXPECT_EQ(::renameat2(AT_FDCWD, (refusing / "a").c_str(), AT_FDCWD, (refusing / c.to).c_str(),
                          c.flags),
              -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(read_file(refusing / "a"), "A");
    EXPECT_EQ(read_file(refusing / "b"), "B");
    EXPECT_FALSE(fs::exists(refusing / "free"));

    ASSERT_EQ(::rename((refusing / "a").c_str(), (refusing / "b").c_str()), 0);
    EXPECT_FALSE(fs::exists(refusing / "a"));
    EXPECT_EQ(read_file(refusing / "b"), "A");
    EXPECT_EQ(read_file(refusing.backing() / "b"), "A");
  }
}

// Without the option the flags reach the backing folder: the refusal above is the option's.
TEST(TestFs, RenameFlagsWorkWithoutTheOption) {
  MURVEK_SKIP_WITHOUT_FUSE();
  TestFs plain;
  write_file(plain / "a", "A");
  write_file(plain / "b", "B");
  EXPECT_EQ(::renameat2(AT_FDCWD, (plain / "a").c_str(), AT_FDCWD, (plain / "b").c_str(),
                        RENAME_NOREPLACE),
            -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(::renameat2(AT_FDCWD, (plain / "a").c_str(), AT_FDCWD, (plain / "b").c_str(),
                        RENAME_EXCHANGE),
            0);
  EXPECT_EQ(read_file(plain / "a"), "B");
  EXPECT_EQ(read_file(plain / "b"), "A");
}

// A test that dies never leaves its mount behind, and the destructor unmounts.
TEST(TestFs, NoMountOutlivesItsTest) {
  MURVEK_SKIP_WITHOUT_FUSE();
  fs::path kept;
  {
    TestFs fs_;
    kept = fs_.mount();
    ASSERT_TRUE(mounted(kept));
    // A forked child that ends its copy leaves the mount to the test.
    pid_t copy = ::fork();
    ASSERT_GE(copy, 0);
    if (copy == 0) {
      fs_.unmount();
      ::_exit(0);
    }
    ::waitpid(copy, nullptr, 0);
    EXPECT_TRUE(mounted(kept));
  }
  EXPECT_FALSE(mounted(kept));

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Left to the operating system: a crash runs no destructor.
    auto* crashing = new TestFs();
    std::string point = crashing->mount().string() + "\n";
    ssize_t ignored = ::write(pipe_fds[1], point.data(), point.size());
    (void)ignored;
    ::abort();
  }
  ::close(pipe_fds[1]);
  std::string point;
  char c;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') point += c;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(point.empty());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (mounted(point) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(mounted(point));
  std::error_code ec;
  fs::remove_all(fs::path(point).parent_path(), ec);
}

// What a file holds after a cut is its content at its last sync; the names are as they were.
TEST(TestFs, PowerCutKeepsSyncedDataAndAllNames) {
  MURVEK_SKIP_WITHOUT_FUSE();
  TestFs disk({.power_cut = true});
  put(disk / "replaced", "old, synced", "fsync");
  put(disk / "removed", "synced", "fsync");

  put(disk / "fsynced", "F", "fsync");
  put(disk / "fdatasynced", "D", "fdatasync");
  put(disk / "unsynced", "U", "");
  put(disk / "replaced", "new", "");  // truncated and rewritten, not synced
  put(disk / "staged", "S", "fsync");
  ASSERT_EQ(::rename((disk / "staged").c_str(), (disk / "renamed").c_str()), 0);
  put(disk / "staged-unsynced", "X", "");
  ASSERT_EQ(::rename((disk / "staged-unsynced").c_str(), (disk / "renamed-unsynced").c_str()), 0);
  ASSERT_EQ(::unlink((disk / "removed").c_str()), 0);
  fs::create_directory(disk / "folder");
  put(disk / "folder" / "inner", "I", "fsync");
  // Synced after its last close, through a descriptor that cannot write.
  put(disk / "closed", "C", "");
  put(disk / "closed", "", "fsync", O_RDONLY);
  // A folder's sync is no sync of its files' data.
  put(disk / "folder" / "beside", "B", "");
  sync_folder(disk / "folder");
  // A file removed while open keeps its unsynced data for as long as it is open.
  int open_fd = ::open((disk / "held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(open_fd, 0);
  ASSERT_EQ(::write(open_fd, "H", 1), 1);
  ASSERT_EQ(::unlink((disk / "held").c_str()), 0);
  char held = 0;
  EXPECT_EQ(::pread(open_fd, &held, 1, 0), 1);
  EXPECT_EQ(held, 'H');
  ::close(open_fd);
  // Until the cut everything reads as written.
  EXPECT_EQ(read_file(disk / "unsynced"), "U");
  EXPECT_EQ(read_file(disk / "replaced"), "new");

  disk.cut_power();
  struct Expected {
    const char* name;
    const char* content;
  };
  for (const Expected e :
       {Expected{"fsynced", "F"}, Expected{"fdatasynced", "D"}, Expected{"unsynced", ""},
        Expected{"replaced", "old, synced"}, Expected{"renamed", "S"},
        Expected{"renamed-unsynced", ""}, Expected{"folder/inner", "I"}, Expected{"closed", "C"},
        Expected{"folder/beside", ""}}) {
    EXPECT_TRUE(fs::exists(disk / e.name)) << e.name;
    EXPECT_EQ(read_file(disk / e.name), e.content) << e.name;
  }
  for (const char* gone : {"removed", "staged", "staged-unsynced"})
    EXPECT_FALSE(fs::exists(disk / gone)) << gone;

  // The remounted file system works on as before.
  put(disk / "after", "A", "fsync");
  disk.cut_power();
  EXPECT_EQ(read_file(disk / "after"), "A");
}

// Code that syncs with syncfs: with the option its folder syncs keep every file's data.
TEST(TestFs, FolderSyncStandsInForSyncfsWithTheOption) {
  MURVEK_SKIP_WITHOUT_FUSE();
  TestFs disk({.power_cut = true, .fsyncdir_syncs_all = true});
  fs::create_directory(disk / "game");
  put(disk / "game" / "a", "A", "");
  put(disk / "b", "B", "");
  sync_folder(disk / "game");
  put(disk / "late", "L", "");
  disk.cut_power();
  EXPECT_EQ(read_file(disk / "game" / "a"), "A");
  EXPECT_EQ(read_file(disk / "b"), "B");
  EXPECT_EQ(read_file(disk / "late"), "");
}

// Unsynced writes are held block by block over the synced content: every mix of overwrites,
// writes past the end and truncations reads back as written, and syncs as written.
TEST(TestFs, UnsyncedWritesReadBackAndSyncAsWritten) {
  MURVEK_SKIP_WITHOUT_FUSE();
  TestFs disk({.power_cut = true});
  std::string model(10000, '\0');
  for (std::size_t i = 0; i < model.size(); ++i) model[i] = static_cast<char>('a' + i % 26);
  put(disk / "f", model, "fsync");

  struct Step {
    char op;  // 'w' writes `size` bytes of `fill` at `at`, 't' truncates to `at`, 's' syncs
    std::size_t at;
    std::size_t size;
    char fill;
  };
  const Step steps[] = {
      {'w', 4090, 20, 'X'},   // across a block boundary
      {'w', 0, 1, 'Y'},       // the first byte
      {'t', 5000, 0, 0},      // into the middle of a block
      {'w', 13000, 10, 'Z'},  // past the end: the gap reads as zeros, not the old bytes
      {'s', 0, 0, 0},        {'t', 100, 0, 0},  // after a sync, the synced content is the base
      {'w', 20000, 5, 'Q'},                     // far past the end
      {'w', 98, 4, 'R'},                        // across the truncated end
      {'t', 30000, 0, 0},                       // grows with zeros
  };
  std::string synced;
  int fd = ::open((disk / "f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // O_DIRECT: read what the file system answers, not the kernel's copy of the pages.
  int reader = ::open((disk / "f").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto whole = [&] {
    std::string out(40000, '\0');
    ssize_t n = ::pread(reader, out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  };
  int index = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(index++);
    if (s.op == 'w') {
      std::string data(s.size, s.fill);
      ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(s.at)),
                static_cast<ssize_t>(data.size()));
      if (model.size() < s.at + s.size) model.resize(s.at + s.size, '\0');
      model.replace(s.at, s.size, data);
    } else if (s.op == 't') {
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(s.at)), 0);
      model.resize(s.at, '\0');
    } else {
      ASSERT_EQ(::fsync(fd), 0);
      synced = model;
      EXPECT_EQ(read_file(disk.backing() / "f"), synced);
    }
    EXPECT_EQ(fs::file_size(disk / "f"), model.size());
    EXPECT_EQ(whole(), model);
  }
  ::close(reader);
  ::close(fd);
  EXPECT_EQ(read_file(disk.backing() / "f"), synced);
  disk.cut_power();
  EXPECT_EQ(read_file(disk / "f"), synced);
}

// What other tests rely on from a disk: modes as asked, files owned by their maker, and an mtime
// that moves with every write, synced or not.
TEST(TestFs, ModesOwnersAndTimesAreADisksOnes) {
  MURVEK_SKIP_WITHOUT_FUSE();
  TestFs disk({.power_cut = true});
  mode_t old_mask = ::umask(0);
  int fd = ::open((disk / "open").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  ::umask(old_mask);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat((disk / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  fs::create_directory(disk / "shared");
  ::chmod((disk / "shared").c_str(), 0777);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ::open((disk / "shared" / "theirs").c_str(), O_CREAT | O_WRONLY, 0644);
    ::_exit(fd >= 0 ? 0 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user cannot create";
  ASSERT_EQ(::stat((disk / "shared" / "theirs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);

  put(disk / "timed", "synced", "fsync");
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (disk / "timed").c_str(), old_times, 0), 0);
  put(disk / "timed", "X", "", O_WRONLY);
  ASSERT_EQ(::stat((disk / "timed").c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000);
}

// The log shows the order of writes, syncs and renames, as a durability test reads it.
TEST(TestFs, LogRecordsChangesAndSyncsInOrder) {
  MURVEK_SKIP_WITHOUT_FUSE();
  TestFs disk({.power_cut = true, .log = true});
  fs::create_directory(disk / "game");
  put(disk / "game" / "new file", "12345", "fsync");
  put(disk / "game" / "b", "x", "fdatasync");
  ASSERT_EQ(::renameat2(AT_FDCWD, (disk / "game" / "new file").c_str(), AT_FDCWD,
                        (disk / "game" / "a").c_str(), RENAME_NOREPLACE),
            0);
  sync_folder(disk / "game");
  ASSERT_EQ(::unlink((disk / "game" / "b").c_str()), 0);
  disk.cut_power();

  std::vector<std::string> seen;
  for (const auto& e : disk.events()) {
    std::string line = e.op + " " + e.path;
    if (!e.target.empty()) line += " -> " + e.target;
    for (const auto& m : e.more) line += " " + m;
    seen.push_back(line);
  }
  const std::vector<std::string> expected = {
      "mkdir /game",
      "create /game/new file",
      "write /game/new file 0 5",
      "fsync /game/new file",
      "create /game/b",
      "write /game/b 0 1",
      "fdatasync /game/b",
      "rename /game/new file -> /game/a noreplace",
      "fsyncdir /game",
      "unlink /game/b",
      "power-cut -",
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace murvek
