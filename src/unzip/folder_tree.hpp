#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "unzip/zip_reader.hpp"

namespace murvek {

// Whether an entry name may be unpacked at all: not absolute and never climbing above the folder
// it is unpacked into. A file's name must also end in a real component (not empty, `.` or `..`).
bool usable_name(std::string_view name, bool folder);

// The name's components between slashes, empty ones included.
std::vector<std::string> split_name(std::string_view name);

// The folder entries are unpacked into; `error` tells why it could not be opened.
struct Target {
  int fd;
  int error;
};

// Opens (with `create`, creating if missing) the folders `parts[0, count)` below `root`, never
// through a symbolic link: a link inside the install folder could lead anywhere. Returns the
// innermost folder (-1 with errno set on failure) and keeps every folder on the way open in
// `chain`.
int open_folders(Target root, const std::vector<std::string>& parts, std::size_t count,
                 std::vector<Fd>& chain, bool create = true);

// Whether `path` is one or more components between slashes, none of them empty, `.` or `..`:
// the paths FolderWalk takes.
bool plain_path(std::string_view path);

// Keeps the folders of the last path walked open, so that the next entry in the same folder
// costs no walk at all and one in a sibling folder only the folders that differ. Every folder
// is opened as open_folders opens it, never through a symbolic link.
class FolderWalk {
 public:
  // The folder `path` below `root` (a plain_path, or empty for `root` itself), created as
  // needed; -1 with errno set on failure.
  int open(Target root, std::string_view path);

 private:
  std::string path_;               // of the innermost folder held
  std::vector<std::size_t> ends_;  // where each held folder's name ends in path_
  std::vector<Fd> chain_;
};

// Creates or truncates `name` in `folder`. A symbolic link of that name is replaced by the file
// rather than written through.
int create_file(int folder, const char* name);

// Removes the folder `name` in `parent_fd` and everything below it without following links.
// Answers 0 or the errno of the first step that failed.
int remove_tree_at(int parent_fd, const char* name);

}  // namespace murvek
