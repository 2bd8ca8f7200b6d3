// Files replaced whole: a reader, or another launcher process saving at the same moment, never
// finds a part-written or empty file, and no temp file stays behind.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fd_io.hpp"
#include "common/release_check.hpp"
#include "support/temp_dir.hpp"
#include "support/test_fs.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  return names;
}

// Launchers that raise the floor at once must neither empty it (an empty file reads as floor 0)
// nor lower it (one that read the floor before another's raise writing its smaller number after).
TEST(ReplaceFile, ProcessesRaisingTheFloorTogetherNeverLeaveItEmpty) {
  test::TempDir data;
  raise_sequence_floor(data.path(), 1);
  constexpr int kWriters = 4, kRaises = 150;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int n = 1; n <= kRaises; ++n)
        raise_sequence_floor(data.path(), static_cast<std::uint64_t>(n * kWriters + w));
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  int zero_reads = 0, lowered = 0;
  std::uint64_t seen = 0;
  for (int running = kWriters; running > 0;) {
    const std::uint64_t now = read_sequence_floor(data.path());
    if (now == 0) ++zero_reads;
    if (now < seen) ++lowered;
    seen = std::max(seen, now);
    int status = 0;
    pid_t ended = ::waitpid(-1, &status, WNOHANG);
    if (ended > 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      --running;
    }
  }
  EXPECT_EQ(zero_reads, 0);
  EXPECT_EQ(lowered, 0);
  EXPECT_EQ(read_sequence_floor(data.path()), std::uint64_t{kRaises * kWriters + kWriters - 1});
  EXPECT_EQ(names_in(data.path()), std::vector<std::string>{std::string(kSequenceFloorFile)});
}

// Only a decimal number is a floor; anything else reads as none rather than as some number.
TEST(ReplaceFile, TheFloorFileParsesStrictly) {
  const struct {
    const char* text;
    std::uint64_t floor;
  } cases[] = {
      {"12\n", 12},
      {"12", 12},
      {"18446744073709551615\n", UINT64_MAX},
      {"18446744073709551616\n", 0},  // one beyond
      {"-1\n", 0},
      {"+5\n", 0},
      {" 12\n", 0},
      {"12 \n", 0},
      {"12abc\n", 0},
      {"12\n\n", 0},
      {"", 0},
  };
  test::TempDir data;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::write_file(data / std::string(kSequenceFloorFile), c.text);
    EXPECT_EQ(read_sequence_floor(data.path()), c.floor);
  }
  // A garbage floor is replaced by the next accepted sequence.
  raise_sequence_floor(data.path(), 7);
  EXPECT_EQ(read_sequence_floor(data.path()), 7u);
}

TEST(ReplaceFile, ReplacesWholeOrReportsWhyAndLeavesNoTempFile) {
  test::TempDir dir;
  const fs::path file = dir / "state";
  test::write_file(file, "old contents that are longer");
  EXPECT_EQ(replace_file(file, "new", 3), 0);
  EXPECT_EQ(test::read_file(file), "new");

  // A folder in the way: the rename fails, and its errno is the answer.
  const fs::path folder = dir / "in-the-way";
  fs::create_directories(folder / "inside");
  EXPECT_NE(replace_file(folder, "x", 1), 0);
  EXPECT_TRUE(fs::is_directory(folder / "inside"));

  EXPECT_EQ(replace_file(dir / "missing" / "state", "x", 1), ENOENT);
  EXPECT_EQ(names_in(dir.path()).size(), 2u);  // "state" and the folder
}

// What a power cut leaves: the temp file's data synced before the rename, the folder after it,
// so a save is the old file or the new one on the disk too (the sequence floor, for one).
TEST(ReplaceFile, SyncsTheTempFileBeforeTheRenameAndTheFolderAfter) {
  MURVEK_SKIP_WITHOUT_FUSE();
  test::TestFs disk({.power_cut = true, .log = true});
  fs::create_directory(disk / "data");
  raise_sequence_floor(disk / "data", 7);
  std::vector<std::string> seen;
  for (const test::FsEvent& e : disk.events())
    if (e.op != "create" && e.op != "write" && e.op != "mkdir") seen.push_back(e.op + " " + e.path);
  ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
  EXPECT_TRUE(seen[0].starts_with("fsync /data/.")) << seen[0];
  EXPECT_TRUE(seen[1].starts_with("rename /data/.")) << seen[1];
  EXPECT_EQ(seen[2], "fsyncdir /data");
  disk.cut_power();
  const std::vector<std::string> left = names_in(disk / "data");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(test::read_file(disk / "data" / left[0]).empty());
}

}  // namespace
}  // namespace murvek
