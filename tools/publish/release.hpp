#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/release_layout.hpp"
#include "common/result.hpp"

// A release folder holds the files of the launcher's release layout (kGameVersionFile,
// kLauncherFile, ...), served directly under the launcher's base URL.
namespace murvek::publish {

inline constexpr std::string_view kGameArchive = kGameArchiveFile;

// Inside the archive: what the launcher starts, and what it records as the installed version.
inline constexpr std::string_view kGameExecutable = "MurvekLite.x86_64";
inline constexpr std::string_view kArchiveVersionFile = "version.txt";

// Why `text` (a version file's whole content) is a bad version, or nothing when it is fine.
// The launcher trims white space at both ends and compares what is left for equality.
std::optional<std::string> version_file_problem(std::string_view text);

// Same for a version given on the command line, which is also refused with white space around it.
std::optional<std::string> version_argument_problem(std::string_view version);

// Writes `content` to `folder/name` (mode 0644) through a temporary file of its own and a rename,
// so a server that serves the folder never hands out half a file.
Status write_file_atomically(const std::filesystem::path& folder, std::string_view name,
                             std::string_view content);

// The whole content of a file; nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// A private folder under $TMPDIR (default /tmp), removed with everything in it; empty path when
// none could be made.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace murvek::publish
