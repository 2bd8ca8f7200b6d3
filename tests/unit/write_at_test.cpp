// Positioned writes that the system cuts short: the rest is retried, and a failure is answered
// with the errno of the write that failed, not a stale one.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "common/fd_io.hpp"
#include "support/temp_dir.hpp"

namespace murvek {
namespace {

TEST(WriteAllAt, AShortWriteIsContinuedAndItsFailureNamed) {
  test::TempDir dir;
  const std::string path = (dir / "file").string();
  // The file size limit holds in a child of its own; past it the system writes what fits, then
  // refuses with EFBIG.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    if (write_all_at(fd.get(), "0123456789", 10, 100) != 0) ::_exit(11);
    if (write_all_at(fd.get(), "0123456789", 10, 4090) != EFBIG) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string text = test::read_file(dir / "file");
  ASSERT_EQ(text.size(), 4096u);
  EXPECT_EQ(text.substr(100, 10), "0123456789");
  EXPECT_EQ(text.substr(4090), "012345");
}

}  // namespace
}  // namespace murvek
