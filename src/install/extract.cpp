#include "install/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/os_error.hpp"
#include "install/entry_decoders.hpp"
#include "install/folder_tree.hpp"
#include "install/staging.hpp"
#include "install/zip_names.hpp"
#include "install/zip_source.hpp"

namespace murvek {

namespace {

// Entries are unpacked on up to this many threads, each with its own buffers and reader.
constexpr std::size_t kMaxWorkers = 8;
constexpr std::size_t kEntriesPerWorker = 4;
// What the decoders of all workers may hold at once; a larger entry waits for the others.
constexpr std::size_t kDecoderBudget = 96u << 20;

constexpr zip_uint32_t kDosFolder = 0x10;
constexpr zip_uint32_t kDosReadOnly = 0x01;

// What is known about an entry before anything is written.
struct EntryPlan {
  std::string name;
  bool skip = false;  // an unusable name: left out without a message
  bool folder = false;
  Decoder decoder = Decoder::reader;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  int mode = -1;  // permission bits to set, -1 for none
};

}  // namespace

// Folders are marked by a trailing slash, or only by their attributes: a Unix file type, or the
// DOS folder bit where no Unix type is recorded.
bool folder_entry(std::string_view name, zip_uint8_t opsys, zip_uint32_t attributes) {
  if (name.ends_with('/') || name.ends_with('\\')) return true;
  zip_uint32_t type = (attributes >> 16) & S_IFMT;
  if (opsys == ZIP_OPSYS_UNIX && type != 0) return type == S_IFDIR;
  return (attributes & kDosFolder) != 0;
}

// The permission bits the entry records, or -1 when it records none. Set-id and sticky bits
// from a downloaded archive are never applied, and a Unix mode without any permission bit
// (only DOS bits below) counts as none: the player could not even read the file.
int recorded_mode(zip_uint8_t opsys, zip_uint32_t attributes) {
  if (attributes == 0) return -1;
  if (opsys == ZIP_OPSYS_UNIX) {
    int mode = static_cast<int>((attributes >> 16) & 0777);
    return mode == 0 ? -1 : mode;
  }
  if (opsys == ZIP_OPSYS_DOS) {
    int mode = (attributes & kDosFolder) ? 0775 : 0664;
    if (attributes & kDosReadOnly) mode &= ~0222;
    return mode;
  }
  return -1;
}

namespace {

// The path below the target an entry ends up at, with `.` and inner `..` resolved.
std::vector<std::string> resolved_path(const std::string& name) {
  std::vector<std::string> path;
  for (std::string& part : split_name(name)) {
    if (part == "..") {
      path.pop_back();  // the name check keeps this inside the target
    } else if (!part.empty() && part != ".") {
      path.push_back(std::move(part));
    }
  }
  return path;
}

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& part : path) out += (out.empty() ? "" : "/") + part;
  return out;
}

Result<std::vector<EntryPlan>> plan_entries(zip_t* za, std::size_t count,
                                            const std::vector<DirectoryRecord>& records) {
  std::vector<EntryPlan> plans(count);
  for (std::size_t i = 0; i < count; ++i) {
    EntryPlan& p = plans[i];
    zip_stat_t st;
    if (zip_stat_index(za, i, 0, &st) != 0) return entry_read_failed(zip_strerror(za));
    p.name = st.name ? st.name : "";
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) != 0) attributes = 0;
    p.folder = folder_entry(p.name, opsys, attributes);
    p.skip = records[i].name_has_nul || !usable_name(p.name, p.folder);
    if (!p.skip) {
      std::vector<std::string> path = resolved_path(p.name);
      p.skip = !path.empty() && reserved_install_name(path.front());
    }
    p.decoder = decoder_for(st.comp_method);
    p.size = st.size;
    p.crc = st.crc;
    p.mode = recorded_mode(opsys, attributes);
  }
  return plans;
}

// Whether the new files fit on the target's file system beside the ones they replace: staged
// files are moved into place only once all of them are written, so the old ones still hold
// their space. Checked before the first entry is written.
Status check_space(const std::vector<EntryPlan>& plans, Target root) {
  struct statvfs fs;
  if (root.fd < 0 || ::fstatvfs(root.fd, &fs) != 0 || fs.f_frsize == 0) return ok_status();
  const std::uint64_t block = fs.f_frsize;
  std::unordered_map<std::string, std::uint64_t> files;  // path -> largest size written there
  for (const EntryPlan& p : plans) {
    if (p.skip || p.folder) continue;
    std::uint64_t& size = files[joined(resolved_path(p.name))];
    size = std::max(size, p.size);
  }
  std::uint64_t needed = 0;
  for (const auto& [path, size] : files)
    needed += size / block * block + (size % block ? block : 0);
  std::uint64_t free_space = static_cast<std::uint64_t>(fs.f_bavail) * block;
  if (needed > free_space) {
    return fail("Datei schreiben fehlgeschlagen: " + os_error_text(ENOSPC));
  }
  return ok_status();
}

// Caps the memory all workers' decoders hold at once.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t total) : left_(total), total_(total) {}

  std::size_t acquire(std::size_t want) {
    want = std::min(want, total_);
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return left_ >= want; });
    left_ -= want;
    return want;
  }

  void release(std::size_t n) {
    {
      std::lock_guard lock(mutex_);
      left_ += n;
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t left_;
  std::size_t total_;
};

Status unpack_entry(zip_t* za, zip_uint64_t index, const EntryPlan& plan, Target target,
                    Buffers& buf) {
  // The name decides first: an unusable entry is skipped even when it could not be read.
  if (plan.skip) return ok_status();
  std::vector<std::string> parts = split_name(plan.name);
  std::vector<Fd> chain;
  if (plan.folder) {
    open_folders(target, parts, parts.size(), chain);
    return ok_status();
  }
  ZipFile zf(zip_fopen_index(za, index, plan.decoder == Decoder::reader ? 0 : ZIP_FL_COMPRESSED));
  if (!zf) return entry_read_failed(zip_strerror(za));

  int folder = open_folders(target, parts, parts.size() - 1, chain);
  Fd file(folder < 0 ? -1 : create_file(folder, parts.back().c_str()));
  if (file.get() < 0) return fail("Datei erstellen fehlgeschlagen: " + last_os_error_text());

  EntryReader in(zf.get());
  FileSink out(file.get(), plan.size);
  if (Status copied = decode_entry(plan.decoder, in, out, buf, plan.size); !copied) return copied;
  if (plan.decoder != Decoder::reader) {
    if (Status checked = out.verify(plan.crc); !checked) return checked;
  }
  if (plan.mode >= 0) ::fchmod(file.get(), plan.mode);
  return ok_status();
}

// Whether entries can be unpacked in any order with the same result: no two of them reach the
// same path (also not by ASCII case, for folders that ignore it), no file sits where another
// entry needs a folder, and no existing file shares its data with another name.
bool order_free(const std::vector<EntryPlan>& plans, Target root) {
  std::unordered_map<std::string, bool> seen;  // folded path -> is a folder
  std::unordered_set<std::string> parents;
  std::vector<std::string> files;
  for (const EntryPlan& p : plans) {
    if (p.skip) continue;
    std::vector<std::string> path = resolved_path(p.name);
    std::string key;
    for (const std::string& part : path) {
      for (char c : part) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
      }
      if (!key.empty()) {
        parents.insert(key);
        key += '/';
      }
      for (char c : part) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    auto [it, fresh] = seen.emplace(key, p.folder);
    if (!fresh && !(p.folder && it->second)) return false;
    if (!p.folder) files.push_back(joined(path));
  }
  for (const auto& [key, folder] : seen) {
    if (!folder && parents.contains(key)) return false;
  }
  if (root.fd >= 0) {
    for (const std::string& file : files) {
      struct stat st;
      if (::fstatat(root.fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_nlink > 1 &&
          !S_ISDIR(st.st_mode)) {
        return false;
      }
    }
  }
  return true;
}

// Entries are claimed in directory order; after a failure nothing later is started, and the
// earliest failure is the one reported, as if unpacked one by one.
Status unpack_parallel(std::vector<Zip>& zips, const std::vector<EntryPlan>& plans, Target root) {
  std::size_t count = plans.size();
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::size_t first_failed = count;
  std::optional<Failure> failure;
  std::atomic<std::size_t> staged{0};
  MemoryBudget budget(kDecoderBudget);
  auto work = [&](zip_t* own) {
    Buffers buf;
    for (std::size_t i; !failed && (i = next++) < count;) {
      const EntryPlan& plan = plans[i];
      std::size_t held =
          plan.skip || plan.folder ? 0 : budget.acquire(decoder_memory(plan.decoder, plan.size));
      Status s = unpack_entry(own, i, plan, root, buf);
      budget.release(held);
      if (s) staging_reached(StagingStep::entry_staged, ++staged);
      if (!s) {
        std::lock_guard lock(mutex);
        if (i < first_failed) {
          first_failed = i;
          failure = fail(s.error());
        }
        failed = true;
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < zips.size(); ++w) threads.emplace_back(work, zips[w].get());
  work(zips[0].get());
  for (std::thread& t : threads) t.join();
  if (failure) return *failure;
  return ok_status();
}

// What a commit of these plans changes below the target. A name with an inner `..` walks
// through folders of its own on the way ("a/b/../c" makes a/b); they are made as well.
StagedChanges changes_of(const std::vector<EntryPlan>& plans) {
  StagedChanges changes;
  for (const EntryPlan& p : plans) {
    if (p.skip) continue;
    std::vector<std::string> walked;
    for (std::string& part : split_name(p.name)) {
      if (part == "..") {
        changes.folders.push_back(joined(walked));
        walked.pop_back();
      } else if (!part.empty() && part != ".") {
        walked.push_back(std::move(part));
      }
    }
    std::string path = joined(walked);
    if (path.empty()) continue;
    (p.folder ? changes.folders : changes.files).push_back(std::move(path));
  }
  return changes;
}

// Decodes and checks every entry into `staging`; the live files are not touched.
Status unpack_all(int fd, zip_uint64_t size, Zip za, const std::vector<EntryPlan>& plans,
                  Target root) {
  const std::size_t count = plans.size();
  unsigned workers = std::min<std::size_t>(
      {std::thread::hardware_concurrency(), kMaxWorkers, count / kEntriesPerWorker});
  if (workers > 1 && !order_free(plans, root)) workers = 1;
  if (workers <= 1) {
    Buffers buf;
    for (std::size_t i = 0; i < count; ++i) {
      Status s = unpack_entry(za.get(), i, plans[i], root, buf);
      if (!s) return s;
      staging_reached(StagingStep::entry_staged, i + 1);
    }
    return ok_status();
  }
  std::vector<Zip> zips;
  zips.push_back(std::move(za));
  for (unsigned w = 1; w < workers; ++w) {
    Result<Zip> more = open_zip(fd, size);
    if (!more) break;
    zips.push_back(std::move(more).value());
  }
  return unpack_parallel(zips, plans, root);
}

}  // namespace

Status install_archive(const std::filesystem::path& archive, const std::filesystem::path& target) {
  Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail("ZIP öffnen fehlgeschlagen: " + last_os_error_text());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return fail("ZIP öffnen fehlgeschlagen: " + last_os_error_text());
  }
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto size = static_cast<zip_uint64_t>(st.st_size);

  Result<Zip> za = open_zip(fd.get(), size);
  if (!za) return fail(za.error());
  auto count = static_cast<std::size_t>(zip_get_num_entries(za.value().get(), 0));
  // The reader hides what these checks need: raw names and where each entry's bytes lie.
  auto records = read_directory(fd.get(), size, count);
  if (!records) {
    return fail("ZIP lesen fehlgeschlagen: Das zentrale Verzeichnis ist nicht lesbar");
  }
  if (auto overlap = find_overlap(fd.get(), *records)) {
    return fail("ZIP lesen fehlgeschlagen: Die Einträge " + std::to_string(overlap->first + 1) +
                " und " + std::to_string(overlap->second + 1) +
                " teilen sich dieselben Daten im Archiv");
  }
  Result<std::vector<EntryPlan>> planned = plan_entries(za.value().get(), count, *records);
  if (!planned) return fail(planned.error());
  const std::vector<EntryPlan>& plans = planned.value();

  if (count > 0) {
    // Entries are written into a staging folder inside the target, which may itself be
    // reached through a link; they reach the target only once every one is written and checked.
    Result<Staging> staging = begin_staging(target);
    if (!staging) return fail(staging.error());
    Staging& staged = staging.value();
    Status done = check_space(plans, staged.root());
    if (done) done = unpack_all(fd.get(), size, std::move(za).value(), plans, staged.root());
    if (!done) {
      abort_staging(staged);
      return done;
    }
    if (Status moved = commit_staging(staged, changes_of(plans)); !moved) return moved;
  }
  ::unlink(archive.c_str());
  return ok_status();
}

Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target) {
  Status s = install_archive(archive, target);
  if (s) clear_incomplete(target);
  return s;
}

}  // namespace murvek
