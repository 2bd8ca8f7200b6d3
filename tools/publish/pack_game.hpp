#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace murvek::publish {

// How the game's files are compressed in the archive. Deflate is the default: every launcher
// decodes it through zlib, and zip tools can read it. Zstandard unpacks about a third faster
// and is about 5 % smaller on game data (bench/publish_bench.sh), but only launchers whose own
// Zstandard loop is right for every entry size can unpack it.
enum class Method { deflate, zstd };

struct PackOptions {
  std::filesystem::path from;  // the game build: its content goes to the archive's root
  std::string version;
  std::filesystem::path out;  // the release folder, created when missing
  Method method = Method::deflate;
  int level = 0;  // 0: deflate 9, Zstandard 3
};

// Writes the game archive (the folder's content with its Unix modes, the game executable
// made executable, a version.txt holding the version) and then the served version file.
// Nothing in `out` changes when packing fails.
Status pack_game(const PackOptions& options);

}  // namespace murvek::publish
