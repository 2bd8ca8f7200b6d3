// Archives written by other zip tools, unpacked by us and compared with what the tools' peers
// unpack. Each test is skipped, with the reason, when a tool it needs is missing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "unit/zip_fixtures.hpp"
#include "unzip/extract.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

bool have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

#define REQUIRE_TOOLS(...)                                                             \
  for (const char* tool : {__VA_ARGS__}) {                                             \
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed (tools/deps.sh test)"; \
  }

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Every file below `a` is in `b` with the same bytes, and the other way round.
void expect_same_tree(const fs::path& a, const fs::path& b) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(a)) {
    fs::path rel = fs::relative(e.path(), a);
    names.push_back(rel.string());
    ASSERT_TRUE(fs::exists(b / rel)) << rel;
    if (e.is_regular_file()) {
      EXPECT_TRUE(read_file(e.path()) == read_file(b / rel)) << rel;
    }
  }
  std::size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(b); it != fs::recursive_directory_iterator();
       ++it) {
    ++count;
  }
  EXPECT_EQ(count, names.size());
}

std::string text_of_size(std::size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += "line " + std::to_string(i % 977) + " of the game\n";
  s.resize(size);
  return s;
}

class ExtractPeers : public ::testing::Test {
 protected:
  // Unpacks `archive` with us and with bsdtar and compares the two trees.
  void expect_like_bsdtar(const fs::path& archive) {
    fs::path ours = dir_ / "ours";
    fs::path theirs = dir_ / "bsdtar";
    fs::remove_all(ours);
    fs::remove_all(theirs);
    fs::create_directories(theirs);
    run("bsdtar -xf " + quoted(archive) + " -C " + quoted(theirs));
    fs::create_directories(ours);
    fs::copy_file(archive, ours / "_download_temp.zip");
    Status s = extract_archive(ours / "_download_temp.zip", ours);
    ASSERT_TRUE(s) << archive.filename() << ": " << s.error();
    fs::remove(ours / "_download_temp.zip");
    expect_same_tree(theirs, ours);
  }

  test::TempDir dir_;
};

// zlib may still hold output when it has taken the last compressed byte; zeros of sizes just
// past a copy buffer's multiple show it.
TEST_F(ExtractPeers, HighlyCompressibleSizesMatchBsdtar) {
  REQUIRE_TOOLS("zip", "7zz", "bsdtar");
  fs::path src = dir_ / "src";
  fs::create_directories(src);
  for (std::size_t base : {256u << 10, 512u << 10}) {
    for (std::size_t size = base - 2; size <= base + 519; size += 11) {
      write_file(src / ("zeros-" + std::to_string(size) + ".bin"), std::string(size, '\0'));
    }
  }
  struct Writer {
    const char* name;
    std::string command;
  } writers[] = {
      {"zip -9", "cd " + quoted(src) + " && zip -q -9 -r " + quoted(dir_ / "info.zip") + " ."},
      {"7zz", "cd " + quoted(src) + " && 7zz a -tzip -mx=9 " + quoted(dir_ / "7z.zip") + " ."},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    run(w.command);
  }
  expect_like_bsdtar(dir_ / "info.zip");
  expect_like_bsdtar(dir_ / "7z.zip");
}

// Deflate64, LZMA with and without an end marker, and bzip2 as 7-Zip writes them, compared
// with the files they were made from (bsdtar reads no deflate64).
TEST_F(ExtractPeers, SevenZipMethodsMatchTheirSources) {
  REQUIRE_TOOLS("7zz");
  fs::path src = dir_ / "src";
  fs::create_directories(src / "Data");
  write_file(src / "Data/text.txt", text_of_size(700 * 1024 + 3));
  write_file(src / "Data/zeros.bin", std::string(300 * 1024, '\0'));
  std::string noise;
  std::uint32_t x = 99;
  for (int i = 0; i < 200 * 1024; ++i)
    noise += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  write_file(src / "noise.bin", noise);
  write_file(src / "small.txt", "hello\n");
  for (const char* method : {"deflate64", "lzma", "lzma:eos=off", "bzip2"}) {
    SCOPED_TRACE(method);
    fs::path archive = dir_ / (std::string(method).substr(0, 9) + ".zip");
    run("cd " + quoted(src) + " && 7zz a -tzip -m0=" + method + " " + quoted(archive) + " .");
    fs::path ours = dir_ / "ours";
    fs::remove_all(ours);
    fs::create_directories(ours);
    Status s = extract_archive(archive, ours);
    ASSERT_TRUE(s) << s.error();
    expect_same_tree(src, ours);
  }
}

// A zstd frame that ends exactly where the copy buffer does.
TEST_F(ExtractPeers, ZstdFramesOfWholeBuffers) {
  REQUIRE_TOOLS("zstd");
  for (std::size_t size : {256u << 10, 512u << 10, 768u << 10}) {
    SCOPED_TRACE(size);
    std::string content = text_of_size(size);
    write_file(dir_ / "plain", content);
    run("zstd -q -f " + quoted(dir_ / "plain") + " -o " + quoted(dir_ / "plain.zst"));
    fs::path target = dir_ / "game";
    fs::remove_all(target);
    fs::create_directories(target);
    test::RawEntry e{"data.bin", 93, read_file(dir_ / "plain.zst"), test::crc_of(content),
                     content.size()};
    test::write_raw_zip(target / "_download_temp.zip", {e});
    Status s = extract_archive(target / "_download_temp.zip", target);
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(read_file(target / "data.bin") == content);
  }
}

}  // namespace
}  // namespace murvek
