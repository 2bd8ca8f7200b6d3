#include "install/stream_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/fd_io.hpp"
#include "install/archive_source.hpp"
#include "install/install_plan.hpp"
#include "unzip/stream_stage.hpp"

namespace murvek {

namespace fs = std::filesystem;

namespace {

// How far the download may run ahead of the decoding: the most of the archive ever on disk.
constexpr std::uint64_t kAheadBytes = 32u << 20;
// Decoded bytes are given back to the file system in pieces of this size.
constexpr std::uint64_t kPunchStep = 1u << 20;

StreamOutcome fall_back(std::string why) {
  StreamOutcome out;
  out.reason = std::move(why);
  return out;
}

// Where the download stands, shared by the fetching and the decoding thread.
class Arrivals {
 public:
  Arrivals(std::uint64_t begin, std::uint64_t end, std::uint64_t size)
      : end_(end), size_(size), arrived_(begin) {}

  void reached(std::uint64_t offset) {
    {
      std::lock_guard lock(mutex_);
      arrived_ = offset;
    }
    changed_.notify_all();
  }
  // The stream has ended, complete or not: nothing more will come.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  std::uint64_t wait_for(std::uint64_t want) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || arrived_ >= std::min(want, end_); });
    // Past the streamed range the file holds the archive's end already.
    return arrived_ >= end_ ? size_ : arrived_;
  }
  void consumed(std::uint64_t offset) {
    {
      std::lock_guard lock(mutex_);
      consumed_ = std::max(consumed_, offset);
    }
    changed_.notify_all();
  }
  // Holds the download back while it is too far ahead, until the decoding catches up or stops;
  // false once it has stopped.
  bool hold_back() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || arrived_ < consumed_ + kAheadBytes; });
    return !stopped_;
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::uint64_t end_;
  const std::uint64_t size_;
  std::uint64_t arrived_;
  std::uint64_t consumed_ = 0;
  bool closed_ = false;
  bool stopped_ = false;
};

// What an interrupted stream leaves beside its staged entries, inside the staging folder under
// the folder's own name, which no entry can have: which archive, how many of its entries (in
// the order of their bytes) are complete and checked, and where the next one can go on.
struct StreamProgress {
  std::string validator;
  std::uint64_t size = 0;
  std::uint64_t directory = 0;
  std::size_t done = 0;
  std::optional<EntryCheckpoint> checkpoint = std::nullopt;  // of the entry after the `done` ones
  std::size_t length = 0;                                    // of the record as last written
};

fs::path progress_path(const fs::path& target, const std::string& staging) {
  return target / staging / staging;
}

std::optional<StreamProgress> load_progress(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  char text[1024];
  const std::int64_t n = read_at(fd.get(), text, sizeof text, 0);
  if (n <= 0) return std::nullopt;
  nlohmann::json j =
      nlohmann::json::parse(std::string_view(text, static_cast<std::size_t>(n)), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  StreamProgress p;
  p.length = static_cast<std::size_t>(n);
  try {
    p.validator = j.at("validator").get<std::string>();
    p.size = j.at("size").get<std::uint64_t>();
    p.directory = j.at("directory").get<std::uint64_t>();
    p.done = j.at("done").get<std::size_t>();
    if (j.contains("entry")) {
      const nlohmann::json& e = j.at("entry");
      p.checkpoint = EntryCheckpoint{p.done,
                                     e.at("data").get<std::uint64_t>(),
                                     e.at("offset").get<std::uint64_t>(),
                                     e.at("written").get<std::uint64_t>(),
                                     e.at("crc").get<std::uint32_t>(),
                                     e.value("bits", 0),
                                     e.value("prime", 0)};
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return p;
}

// Rewritten in place after each entry and checkpoint: one short write, padded with blanks to
// the last one's length, so that the file reads as the old record or the new one, never as a
// mix of both.
void save_progress(int fd, StreamProgress& p) {
  nlohmann::json j{
      {"validator", p.validator}, {"size", p.size}, {"directory", p.directory}, {"done", p.done}};
  if (p.checkpoint) {
    j["entry"] = {{"data", p.checkpoint->data},       {"offset", p.checkpoint->offset},
                  {"written", p.checkpoint->written}, {"crc", p.checkpoint->crc},
                  {"bits", p.checkpoint->bits},       {"prime", p.checkpoint->prime}};
  }
  std::string text = j.dump();
  if (text.size() < p.length) text.append(p.length - text.size(), ' ');
  if (write_all_at(fd, text.data(), text.size(), 0) == 0) p.length = text.size();
}

}  // namespace

StreamOutcome stream_archive(const AppHandle& app, const ArchiveOrigin& origin,
                             const fs::path& target, const GameRelease& manifest,
                             bool manifest_signed, const InstallTempNames& names,
                             const UnpackOptions& unpack) {
  const std::uint64_t size = manifest.archive.size;
  if (size == 0) return fall_back("archive size unknown");
  const fs::path temp_file = target / names.archive;
  std::unique_ptr<ArchiveSource> source = archive_ranges(app, origin, temp_file, size);
  Result<DirectoryAt> directory = fetch_directory(*source);
  if (!directory) return fall_back(directory.error());

  StreamOutcome out;
  out.described = manifest_describes(manifest, temp_file);
  if (manifest_signed && !out.described) return fall_back("manifest of another archive");
  // Every entry's bytes now meet the manifest's SHA-256, whichever server sent them.
  if (out.described) source->use_mirrors();
  // An interrupted stream of this very archive goes on after its last complete entry; the
  // validator makes the server's bytes the same that staged them.
  StreamProgress progress{source->validator(), size, directory.value().start, 0};
  if (std::optional<StreamProgress> left = load_progress(progress_path(target, names.staging))) {
    progress.length = left->length;  // the record stays in place when the staging folder does
    if (!left->validator.empty() && left->validator == progress.validator && left->size == size &&
        left->directory == progress.directory) {
      progress.done = left->done;
      progress.checkpoint = left->checkpoint;
    }
  }
  StreamPlan plan;
  plan.fd = source->fd();
  std::optional<StreamRefusal> planned = plan_stream(
      source->fd(), size, target, unpack, plan, progress.done, progress.checkpoint.has_value());
  if (planned && (progress.done > 0 || progress.checkpoint) && planned->fall_back) {
    progress.done = 0;
    progress.checkpoint.reset();
    StreamPlan fresh;
    fresh.fd = source->fd();
    planned = plan_stream(source->fd(), size, target, unpack, fresh, 0);
    plan = std::move(fresh);
  }
  if (!planned && progress.done > 0) {
    const std::size_t kept = kept_entries(plan, progress.done);
    if (kept < progress.done) progress.checkpoint.reset();
    progress.done = kept;
  }
  if (planned) {
    if (planned->fall_back)
      out.reason = planned->why;
    else
      out.failure = planned->why;
    return out;
  }
  // Only a strong ETag can tell the next run that the server still has these very bytes.
  Fd progress_fd;
  if (progress.validator.starts_with('"')) {
    progress_fd.reset(::openat(plan.staging.folder_fd.get(), names.staging.c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  }
  StreamHooks hooks;
  if (out.described) {
    for (const ManifestEntry& e : manifest.entries) hooks.sha256.push_back(e.sha256);
  }
  // The unfinished entry goes on at its checkpoint when its staged bytes are still those the
  // checkpoint counted.
  if (progress.checkpoint && progress_fd.get() >= 0) {
    const std::size_t at = progress.checkpoint->entry;
    const std::size_t index = at < plan.order.size() ? plan.order[at] : hooks.sha256.size();
    plan.resume = resume_entry(plan, *progress.checkpoint,
                               index < hooks.sha256.size() && !hooks.sha256[index].empty());
  }
  if (!plan.resume) progress.checkpoint.reset();
  std::size_t checkpoints = 0;
  if (progress_fd.get() >= 0) {
    hooks.checkpoint = [&](const EntryCheckpoint& at) {
      progress.checkpoint = at;
      save_progress(progress_fd.get(), progress);
      if (unpack.observer) unpack.observer(StagingStep::entry_checkpoint, ++checkpoints);
    };
  }

  const std::uint64_t held_from = directory.value().held_from;
  std::uint64_t end = 0;
  std::uint64_t punched = 0;
  std::optional<Arrivals> arrivals;
  hooks.arrived = [&](std::uint64_t want) { return arrivals->wait_for(want); };
  hooks.consumed = [&](std::uint64_t offset) {
    const std::uint64_t upto = std::min(offset, end) / kPunchStep * kPunchStep;
    if (upto > punched) {
      ::fallocate(source->fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(punched), static_cast<off_t>(upto - punched));
      punched = upto;
    }
    arrivals->consumed(offset);
  };
  hooks.entry_done = [&](std::size_t done) {
    progress.done = done;
    progress.checkpoint.reset();
    if (progress_fd.get() >= 0) save_progress(progress_fd.get(), progress);
    if (unpack.observer) unpack.observer(StagingStep::entry_staged, done);
  };
  source->on_piece([&](std::uint64_t reached) {
    arrivals->reached(reached);
    return arrivals->hold_back();
  });

  std::optional<StreamRefusal> refused;
  Status fetched = ok_status();
  bool stopped_first = false;  // the decoding gave up while bytes were still coming
  bool any_streamed = false;
  // A check that fails on bytes a mirror sent drops that mirror, and the stream goes on from
  // the entry that failed with the others.
  for (bool first = true;; first = false) {
    const std::uint64_t begin = stream_offset(plan, progress.done);
    end = std::max(begin, held_from);
    punched = begin;
    arrivals.emplace(begin, end, size);
    const std::uint64_t before = source->fetched();
    source->announce((first ? before : 0) + (end - begin));
    std::atomic<bool> fetch_over{false};
    std::thread decoder([&] {
      refused = stage_stream(plan, progress.done, hooks);
      stopped_first = refused && !fetch_over;
      // Nothing more is wanted: the download's next piece ends it.
      arrivals->stop();
    });
    fetched = end > begin ? source->fetch({{begin, end}}) : ok_status();
    fetch_over = true;
    arrivals->close();
    decoder.join();
    any_streamed = source->fetched() > before;
    if (!refused || !refused->fall_back || !source->drop_mirrors_of({begin, end})) break;
  }

  if (refused || !fetched) {
    if (!fetched && !stopped_first && any_streamed) {
      // What is staged stays for the next click or start, which goes on from there.
      if (progress_fd.get() < 0) abort_staging(plan.staging);
      out.failure =
          failure_text(FailureKind::download_body, reason_form(ReasonKind::connection_lost));
      return out;
    }
    abort_staging(plan.staging);
    if (refused && !refused->fall_back) {
      out.failure = refused->why;
    } else {
      out.reason = refused ? refused->why : fetched.error();
    }
    return out;
  }
  out.changes = std::move(plan.changes);
  out.staged = std::move(plan.staging);
  return out;
}

}  // namespace murvek
