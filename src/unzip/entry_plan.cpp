#include "unzip/entry_plan.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>

#include "common/ascii_case.hpp"
#include "common/os_error.hpp"
#include "common/player_text.hpp"
#include "unzip/extract.hpp"

namespace murvek {

namespace {

constexpr zip_uint32_t kDosFolder = 0x10;
constexpr zip_uint32_t kDosReadOnly = 0x01;
constexpr std::uint16_t kEncrypted = 0x0001;  // general purpose flag

}  // namespace

int permission_bits(std::uint32_t mode) {
  const int bits = static_cast<int>(mode & 0777);
  return bits == 0 ? -1 : bits;
}

// Folders are marked by a trailing slash, or only by their attributes: a Unix file type, or the
// DOS folder bit where no Unix type is recorded.
bool folder_entry(std::string_view name, zip_uint8_t opsys, zip_uint32_t attributes) {
  if (name.ends_with('/') || name.ends_with('\\')) return true;
  zip_uint32_t type = (attributes >> 16) & S_IFMT;
  if (opsys == ZIP_OPSYS_UNIX && type != 0) return type == S_IFDIR;
  return (attributes & kDosFolder) != 0;
}

// The permission bits the entry records, or -1 when it records none. A Unix mode of only DOS
// bits below has no permission bit either.
int recorded_mode(zip_uint8_t opsys, zip_uint32_t attributes) {
  if (attributes == 0) return -1;
  if (opsys == ZIP_OPSYS_UNIX) return permission_bits(attributes >> 16);
  if (opsys == ZIP_OPSYS_DOS) {
    int mode = (attributes & kDosFolder) ? 0775 : 0664;
    if (attributes & kDosReadOnly) mode &= ~0222;
    return mode;
  }
  return -1;
}

// The folder part of a file's name, or a folder entry's whole name without its slash.
std::string_view folders_of(std::string_view name, bool folder) {
  if (folder) return name.ends_with('/') ? name.substr(0, name.size() - 1) : name;
  std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

std::vector<EntryPlan> plan_entries(const ZipDirectory& dir) {
  std::vector<EntryPlan> plans(dir.records.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const DirectoryRecord& r = dir.records[i];
    EntryPlan& p = plans[i];
    std::string_view name = dir.name(r);
    p.folder = folder_entry(name, r.opsys, r.attributes);
    p.skip = r.name_has_nul || !usable_name(name, p.folder);
    p.nameless = p.skip && !r.name_has_nul && !p.folder && usable_name(name, true);
    std::string_view folders = folders_of(name, p.folder);
    p.plain = folders.empty() || plain_path(folders);
    // An encrypted entry goes to the reader, which refuses it without a password.
    p.decoder = (r.flags & kEncrypted) ? Decoder::reader : decoder_for(r.method);
    p.mode = static_cast<std::int16_t>(recorded_mode(r.opsys, r.attributes));
  }
  return plans;
}

ResolvedPaths resolve_paths(const ZipDirectory& dir, const std::vector<EntryPlan>& plans) {
  ResolvedPaths out;
  out.spans.resize(plans.size());
  std::vector<std::size_t> marks;  // where each component taken so far begins
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (plans[i].skip) continue;
    std::string_view name = dir.name(dir.records[i]);
    std::size_t base = out.text.size();
    marks.clear();
    std::size_t start = 0;
    while (start <= name.size()) {
      std::size_t end = std::min(name.find('/', start), name.size());
      std::string_view part = name.substr(start, end - start);
      if (part == "..") {
        // The name check keeps this inside the target.
        out.text.resize(marks.back());
        marks.pop_back();
      } else if (!part.empty() && part != ".") {
        marks.push_back(out.text.size());
        if (out.text.size() > base) out.text += '/';
        out.text += part;
      }
      start = end + 1;
    }
    out.spans[i] = {base, out.text.size() - base};
  }
  return out;
}

// Whether the new files fit on the target's file system beside the ones they replace: staged
// files are moved into place only once all of them are written, so the old ones still hold
// their space. Checked before the first entry is written.
Status check_space(const std::vector<EntryPlan>& plans, const ResolvedPaths& paths,
                   const ZipDirectory& dir, Target root) {
  struct statvfs fs;
  if (root.fd < 0 || ::fstatvfs(root.fd, &fs) != 0 || fs.f_frsize == 0) return ok_status();
  const std::uint64_t block = fs.f_frsize;
  // File entries by path, so that one written twice is counted once.
  std::vector<std::size_t> files;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (!plans[i].skip && !plans[i].folder) files.push_back(i);
  }
  std::sort(files.begin(), files.end(),
            [&](std::size_t a, std::size_t b) { return paths.path(a) < paths.path(b); });
  std::uint64_t needed = 0;
  for (std::size_t k = 0; k < files.size();) {
    std::string_view path = paths.path(files[k]);
    std::uint64_t size = 0;  // the largest written there
    for (; k < files.size() && paths.path(files[k]) == path; ++k) {
      size = std::max(size, dir.records[files[k]].size);
    }
    needed += size / block * block + (size % block ? block : 0);
  }
  std::uint64_t free_space = static_cast<std::uint64_t>(fs.f_bavail) * block;
  if (needed > free_space) {
    return fail(FailureKind::file_write, os_error_text(ENOSPC));
  }
  return ok_status();
}

// Whether entries can be unpacked in any order with the same result: no two of them reach the
// same path (also not by ASCII case, for folders that ignore it) and no file sits where another
// entry needs a folder. The staging folder starts empty, so no file there shares its data.
bool order_free(const std::vector<EntryPlan>& plans, const ResolvedPaths& paths) {
  std::string folded = paths.text;
  for (char& c : folded) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    c = ascii_lower(c);
  }
  auto key = [&](std::size_t i) {
    return std::string_view(folded).substr(paths.spans[i].first, paths.spans[i].second);
  };
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (!plans[i].skip) order.push_back(i);
  }
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  // A path may come twice only as a folder.
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (key(order[k]) == key(order[k - 1]) &&
        !(plans[order[k]].folder && plans[order[k - 1]].folder)) {
      return false;
    }
  }
  // No file where another entry needs a folder: the paths below a file sort together, from
  // its path and a slash on.
  std::string below;
  for (std::size_t i : order) {
    if (plans[i].folder) continue;
    below.assign(key(i));
    below += '/';
    auto it = std::lower_bound(
        order.begin(), order.end(), below,
        [&](std::size_t a, const std::string& b) { return key(a) < std::string_view(b); });
    if (it != order.end() && key(*it).starts_with(below)) return false;
  }
  return true;
}

// What a commit of these plans changes below the target. A name with an inner `..` walks
// through folders of its own on the way ("a/b/../c" makes a/b); they are made as well.
StagedChanges changes_of(const ZipDirectory& dir, const std::vector<EntryPlan>& plans,
                         const ResolvedPaths& paths) {
  StagedChanges changes;
  std::string walked;
  std::vector<std::size_t> marks;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const EntryPlan& p = plans[i];
    if (p.skip) continue;
    std::string_view name = dir.name(dir.records[i]);
    if (name.find("..") != std::string_view::npos) {
      walked.clear();
      marks.clear();
      for (std::string& part : split_name(name)) {
        if (part == "..") {
          changes.folders.push_back(walked);
          walked.resize(marks.back());
          marks.pop_back();
        } else if (!part.empty() && part != ".") {
          marks.push_back(walked.size());
          if (!walked.empty()) walked += '/';
          walked += part;
        }
      }
    }
    std::string_view path = paths.path(i);
    if (path.empty()) continue;
    (p.folder ? changes.folders : changes.files).emplace_back(path);
  }
  return changes;
}

}  // namespace murvek
