#include "unzip/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

#include "common/os_error.hpp"
#include "common/player_text.hpp"
#include "unzip/central_directory.hpp"
#include "unzip/entry_decoders.hpp"
#include "unzip/entry_plan.hpp"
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
        failure_ = failure_text(FailureKind::zip_read, reason_form(ReasonKind::central_directory));
      } else {
        zip_ = std::move(za).value();
      }
    }
    return zip_.get();
  }
  Failure failure() const { return fail(failure_); }

  std::mutex mutex;

 private:
  int fd_;
  zip_uint64_t size_;
  std::size_t count_;
  bool tried_ = false;
  Zip zip_;
  std::string failure_;
};

}  // namespace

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
  if (plan.nameless) {
    return entry_read_failed(
        reason_text(ReasonKind::entry_without_name, std::to_string(index + 1)));
  }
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
  if (file.get() < 0) return fail(FailureKind::file_create, last_os_error_text());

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
  start_writeback(file.get());
  return ok_status();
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

}  // namespace

Result<StagedArchive> stage_archive(const std::filesystem::path& archive,
                                    const std::filesystem::path& target,
                                    const UnpackOptions& options) {
  Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(FailureKind::zip_open, last_os_error_text());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return fail(FailureKind::zip_open, last_os_error_text());
  }
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto size = static_cast<zip_uint64_t>(st.st_size);
  StagedArchive out;
  Staging& staging = out.staging;
  auto failed = [&](Status why) -> Result<StagedArchive> {
    abort_staging(staging);
    return why.failure();
  };

  // The directory is read here, not by the reader, which would hold a few hundred bytes per
  // entry; and it shows what these checks need: raw names and where each entry's bytes lie.
  std::optional<ZipDirectory> dir = read_directory(fd.get(), size);
  if (!dir) {
    Result<Zip> za = open_zip(fd.get(), size);
    if (!za) return failed(fail(za.error()));
    return failed(fail(FailureKind::zip_read, reason_form(ReasonKind::central_directory)));
  }
  std::size_t count = dir->records.size();
  if (auto overlap = find_overlap(fd.get(), dir->records)) {
    return failed(fail(FailureKind::zip_read, reason_text(ReasonKind::entries_overlap,
                                                          {std::to_string(overlap->first + 1),
                                                           std::to_string(overlap->second + 1)})));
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
  if (!begun) return begun.failure();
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
  // An archive of entries that all come to nothing would leave the player without a game.
  if (count > 0 && std::all_of(plans.begin(), plans.end(),
                               [](const EntryPlan& p) { return p.skip && !p.nameless; })) {
    return failed(fail(FailureKind::zip_read, reason_form(ReasonKind::nothing_to_unpack)));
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
  if (!staged) return staged.failure();
  StagedArchive& s = staged.value();
  if (s.staging.target_fd.get() < 0) return ok_status();
  return commit_staging(s.staging, s.changes, {nullptr, options.observer});
}

}  // namespace murvek
