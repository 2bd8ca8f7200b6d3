#include "unzip/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/ascii_case.hpp"
#include "common/os_error.hpp"
#include "unzip/central_directory.hpp"
#include "unzip/entry_decoders.hpp"
#include "unzip/folder_tree.hpp"
#include "unzip/staging.hpp"
#include "unzip/zip_reader.hpp"

namespace murvek {

namespace {

// Entries are unpacked on up to this many threads, each with its own buffers and reader.
constexpr std::size_t kMaxWorkers = 8;
constexpr std::size_t kEntriesPerWorker = 4;
// What the decoders of all workers may hold at once; a larger entry waits for the others.
constexpr std::size_t kDecoderBudget = 96u << 20;

constexpr zip_uint32_t kDosFolder = 0x10;
constexpr zip_uint32_t kDosReadOnly = 0x01;
constexpr std::uint16_t kEncrypted = 0x0001;  // general purpose flag

// What is decided about an entry before anything is written; the rest is in its record.
struct EntryPlan {
  bool skip = false;  // an unusable name: left out without a message
  bool folder = false;
  bool plain = false;  // its folders can be walked with a FolderWalk
  Decoder decoder = Decoder::reader;
  std::int16_t mode = -1;  // permission bits to set, -1 for none
};

// The zip reader's view of the archive, opened only for what our own reading leaves to it:
// names it shows converted, and entries it decodes or refuses. One view, used by one worker at
// a time: it holds a few hundred bytes per entry.
class ReaderZip {
 public:
  ReaderZip(int fd, zip_uint64_t size, std::size_t count) : fd_(fd), size_(size), count_(count) {}

  // Null when the reader cannot open the archive or sees other entries; failure() tells.
  zip_t* get() {
    if (!tried_) {
      tried_ = true;
      Result<Zip> za = open_zip(fd_, size_);
      if (!za) {
        failure_ = za.error();
      } else if (static_cast<std::size_t>(zip_get_num_entries(za.value().get(), 0)) != count_) {
        failure_ = kUnreadableDirectory;
      } else {
        zip_ = std::move(za).value();
      }
    }
    return zip_.get();
  }
  Failure failure() const { return fail(failure_); }

  std::mutex mutex;

 private:
  static constexpr const char* kUnreadableDirectory =
      "ZIP lesen fehlgeschlagen: Das zentrale Verzeichnis ist nicht lesbar";
  int fd_;
  zip_uint64_t size_;
  std::size_t count_;
  bool tried_ = false;
  Zip zip_;
  std::string failure_;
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

// Names the reader shows otherwise than their raw bytes are taken as it shows them.
Status take_reader_names(ZipDirectory& dir, ReaderZip& reader) {
  for (std::size_t i = 0; i < dir.records.size(); ++i) {
    DirectoryRecord& r = dir.records[i];
    if (!r.name_needs_reader || r.name_has_nul) continue;
    zip_t* za = reader.get();
    if (!za) return reader.failure();
    const char* name = zip_get_name(za, i, 0);
    if (!name) return entry_read_failed(zip_strerror(za));
    std::size_t size = std::strlen(name);
    r.name_offset = dir.names.size();
    r.name_size = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
    dir.names.append(name, r.name_size);
  }
  return ok_status();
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
    std::string_view folders = folders_of(name, p.folder);
    p.plain = folders.empty() || plain_path(folders);
    // An encrypted entry goes to the reader, which refuses it without a password.
    p.decoder = (r.flags & kEncrypted) ? Decoder::reader : decoder_for(r.method);
    p.mode = static_cast<std::int16_t>(recorded_mode(r.opsys, r.attributes));
  }
  return plans;
}

// Every usable entry's path below the target, with `.` and inner `..` resolved, in one string.
struct ResolvedPaths {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // per entry: offset, size

  std::string_view path(std::size_t i) const {
    return std::string_view(text).substr(spans[i].first, spans[i].second);
  }
};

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
    return fail("Datei schreiben fehlgeschlagen: " + os_error_text(ENOSPC));
  }
  return ok_status();
}

// Caps the memory that the workers' decoders hold beyond each one's base.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t total) : left_(total), total_(total) {}

  std::size_t acquire(std::size_t want) {
    want = std::min(want, total_);
    if (want == 0) return 0;
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return left_ >= want; });
    left_ -= want;
    return want;
  }

  void release(std::size_t n) {
    if (n == 0) return;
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

// What one worker keeps from entry to entry.
struct Worker {
  Buffers buf;
  FolderWalk folders;
};

struct Unpack {
  int fd;
  const ZipDirectory& dir;
  const std::vector<EntryPlan>& plans;
  Target root;
  ReaderZip& reader;
  const StagingObserver& observer;
};

Status unpack_entry(const Unpack& job, std::size_t index, Worker& worker) {
  const EntryPlan& plan = job.plans[index];
  // The name decides first: an unusable entry is skipped even when it could not be read.
  if (plan.skip) return ok_status();
  const DirectoryRecord& rec = job.dir.records[index];
  std::string_view name = job.dir.name(rec);
  std::vector<Fd> chain;
  auto open_folders_of = [&](std::string_view folders, bool whole) {
    if (plan.plain) return worker.folders.open(job.root, folders);
    std::vector<std::string> parts = split_name(name);
    return open_folders(job.root, parts, whole ? parts.size() : parts.size() - 1, chain);
  };
  if (plan.folder) {
    open_folders_of(folders_of(name, true), true);
    return ok_status();
  }
  // The reader decodes what we do not, and speaks for entries whose local header we cannot read.
  std::unique_lock<std::mutex> reading;
  ZipFile zf;
  if (plan.decoder == Decoder::reader || rec.data_offset == 0) {
    reading = std::unique_lock(job.reader.mutex);
    zip_t* za = job.reader.get();
    if (!za) return job.reader.failure();
    zf.reset(zip_fopen_index(za, index, plan.decoder == Decoder::reader ? 0 : ZIP_FL_COMPRESSED));
    if (!zf) return entry_read_failed(zip_strerror(za));
  }

  int folder = open_folders_of(folders_of(name, false), false);
  std::size_t slash = name.rfind('/');
  std::string leaf(slash == std::string_view::npos ? name : name.substr(slash + 1));
  Fd file(folder < 0 ? -1 : create_file(folder, leaf.c_str()));
  if (file.get() < 0) return fail("Datei erstellen fehlgeschlagen: " + last_os_error_text());

  EntryReader in =
      zf ? EntryReader(zf.get()) : EntryReader(job.fd, rec.data_offset, rec.compressed_size);
  FileSink out(file.get(), rec.size);
  if (Status copied = decode_entry(plan.decoder, in, out, worker.buf, rec.size); !copied) {
    return copied;
  }
  if (plan.decoder != Decoder::reader) {
    if (Status checked = out.verify(rec.crc); !checked) return checked;
  }
  if (plan.mode >= 0) ::fchmod(file.get(), static_cast<mode_t>(plan.mode));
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

// Entries are claimed in directory order; after a failure nothing later is started, and the
// earliest failure is the one reported, as if unpacked one by one.
Status unpack_all(const Unpack& job, unsigned workers) {
  std::size_t count = job.plans.size();
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::size_t first_failed = count;
  std::optional<Failure> failure;
  std::atomic<std::size_t> staged{0};
  MemoryBudget budget(kDecoderBudget - kMaxWorkers * decoder_memory(Decoder::stored, 0));
  auto work = [&] {
    Worker worker;
    for (std::size_t i; !failed && (i = next++) < count;) {
      const EntryPlan& plan = job.plans[i];
      std::size_t held = 0;
      if (!plan.skip && !plan.folder) {
        held = budget.acquire(decoder_memory(plan.decoder, job.dir.records[i].size) -
                              decoder_memory(Decoder::stored, 0));
      }
      Status s = unpack_entry(job, i, worker);
      budget.release(held);
      if (s && job.observer) job.observer(StagingStep::entry_staged, ++staged);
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
  for (unsigned w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  if (failure) return *failure;
  return ok_status();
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

}  // namespace

Result<StagedArchive> stage_archive(const std::filesystem::path& archive,
                                    const std::filesystem::path& target,
                                    const UnpackOptions& options) {
  Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail("ZIP öffnen fehlgeschlagen: " + last_os_error_text());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return fail("ZIP öffnen fehlgeschlagen: " + last_os_error_text());
  }
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto size = static_cast<zip_uint64_t>(st.st_size);
  StagedArchive out;
  Staging& staging = out.staging;
  auto failed = [&](Status why) -> Result<StagedArchive> {
    abort_staging(staging);
    return fail(why.error());
  };

  // The directory is read here, not by the reader, which would hold a few hundred bytes per
  // entry; and it shows what these checks need: raw names and where each entry's bytes lie.
  std::optional<ZipDirectory> dir = read_directory(fd.get(), size);
  if (!dir) {
    Result<Zip> za = open_zip(fd.get(), size);
    if (!za) return failed(fail(za.error()));
    return failed(fail("ZIP lesen fehlgeschlagen: Das zentrale Verzeichnis ist nicht lesbar"));
  }
  std::size_t count = dir->records.size();
  if (auto overlap = find_overlap(fd.get(), dir->records)) {
    return failed(fail(
        "ZIP lesen fehlgeschlagen: Die Einträge " + std::to_string(overlap->first + 1) + " und " +
        std::to_string(overlap->second + 1) + " teilen sich dieselben Daten im Archiv"));
  }
  ReaderZip reader(fd.get(), size, count);
  if (Status named = take_reader_names(*dir, reader); !named) return failed(named);
  std::vector<EntryPlan> plans = plan_entries(*dir);
  if (count == 0 && options.make_target) return out;  // nothing to unpack: no folder either

  if (options.make_target) {
    std::error_code ec;
    std::filesystem::create_directories(target, ec);  // a folder that cannot be made fails below
  }
  // Entries are written into a staging folder inside the target, which may itself be reached
  // through a link; they reach the target only once every one is written and checked.
  Result<Staging> begun = begin_staging(target, options.staging_name);
  if (!begun) return fail(begun.error());
  staging = std::move(begun).value();

  ResolvedPaths paths = resolve_paths(*dir, plans);
  // The staging folder and the caller's own names directly inside the target are never an
  // entry's.
  for (std::size_t i = 0; i < count; ++i) {
    if (plans[i].skip) continue;
    std::string_view path = paths.path(i);
    std::string_view first = path.substr(0, path.find('/'));
    if (!path.empty() && (first == staging.name || (options.reserved && options.reserved(first)))) {
      plans[i].skip = true;
    }
  }

  Status done = check_space(plans, paths, *dir, staging.root());
  if (done) {
    std::size_t workers = std::min<std::size_t>(
        {std::thread::hardware_concurrency(), kMaxWorkers, count / kEntriesPerWorker});
    if (workers > 1 && !order_free(plans, paths)) workers = 1;
    Unpack job{fd.get(), *dir, plans, staging.root(), reader, options.observer};
    done = unpack_all(job, static_cast<unsigned>(std::max<std::size_t>(workers, 1)));
  }
  if (!done) return failed(done);
  out.changes = changes_of(*dir, plans, paths);
  return out;
}

Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                       const UnpackOptions& options) {
  UnpackOptions made = options;
  made.make_target = true;
  Result<StagedArchive> staged = stage_archive(archive, target, made);
  if (!staged) return fail(staged.error());
  StagedArchive& s = staged.value();
  if (s.staging.target_fd.get() < 0) return ok_status();
  return commit_staging(s.staging, s.changes, {nullptr, options.observer});
}

}  // namespace murvek
