#pragma once

// A game as the tests hold it: file names and contents, packed as the publisher packs them (text
// deflated, packs stored, Unix modes), read back from an install folder and compared.

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "install/install_record.hpp"
#include "support/temp_dir.hpp"

namespace murvek::test {

// File name -> content; folders are implied.
using Files = std::map<std::string, std::string>;
// Permission bits by file name where they are not the usual 0755 for the program, 0644 else.
using Modes = std::map<std::string, std::uint32_t>;
// How the archive spells a file's name.
using Spelling = std::function<std::string(const std::string&)>;

// Bytes that do not compress, the same for the same seed.
inline std::string noise(std::size_t size, std::uint32_t seed) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  return s;
}

inline void write_game_zip(const std::filesystem::path& zip_path, const Files& files,
                           const Modes& modes = {}, const Spelling& spell = nullptr) {
  int error = 0;
  zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, content] : files) {
    zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
    const std::string stored = spell ? spell(name) : name;
    zip_int64_t i = zip_file_add(za, stored.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0);
    auto index = static_cast<zip_uint64_t>(i);
    zip_set_file_compression(za, index, name.ends_with(".bin") ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    const std::uint32_t mode = modes.contains(name)        ? modes.at(name)
                               : name.ends_with(".x86_64") ? 0755
                                                           : 0644;
    zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX, (0100000 | mode) << 16);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// Every regular file below `folder`, the install record left out.
inline Files folder_files(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  Files out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::string name = fs::relative(e.path(), folder).string();
    if (name == kInstallRecordName) continue;
    out[name] = read_file(e.path());
  }
  return out;
}

// The names whose content differs or that only one side has; empty when the folders agree.
inline std::vector<std::string> differences(const Files& actual, const Files& expected) {
  std::vector<std::string> out;
  for (const auto& [name, content] : actual) {
    auto it = expected.find(name);
    if (it == expected.end())
      out.push_back("+" + name);
    else if (it->second != content)
      out.push_back("~" + name);
  }
  for (const auto& [name, content] : expected)
    if (!actual.contains(name)) out.push_back("-" + name);
  return out;
}

}  // namespace murvek::test
