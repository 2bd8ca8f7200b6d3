// The FUSE test file system that the install and durability tests run on: it must refuse what
// FUSE file systems refuse, lose exactly what a power cut loses, and log the order of syncs.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace murvek
