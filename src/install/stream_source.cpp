#include "install/stream_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/fd_io.hpp"
#include "install/install_plan.hpp"
#include "install/range_source.hpp"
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
  // Holds the download back while it is too far ahead, until the decoding catches up or stops.
  void hold_back() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || arrived_ < consumed_ + kAheadBytes; });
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

}  // namespace

StreamOutcome stream_archive(const AppHandle& app, const std::string& url, const fs::path& target,
                             const GameRelease& manifest, bool manifest_signed,
                             const HttpOptions& options, const InstallTempNames& names,
                             const UnpackOptions& unpack) {
  const std::uint64_t size = manifest.archive.size;
  if (size == 0) return fall_back("archive size unknown");
  const fs::path temp_file = target / names.archive;
  RangeSource source(app, url, temp_file, size, options);
  if (Status opened = source.open(); !opened) return fall_back(opened.error());
  Result<std::uint64_t> directory = source.fetch_directory();
  if (!directory) return fall_back(directory.error());

  StreamOutcome out;
  out.described = manifest_describes(manifest, temp_file);
  if (manifest_signed && !out.described) return fall_back("manifest of another archive");
  StreamPlan plan;
  plan.fd = source.fd();
  if (std::optional<StreamRefusal> refused = plan_stream(source.fd(), size, target, unpack, plan)) {
    if (!refused->fall_back)
      out.failure = refused->why;
    else
      out.reason = refused->why;
    return out;
  }
  StreamHooks hooks;
  if (out.described) {
    for (const ManifestEntry& e : manifest.entries) hooks.sha256.push_back(e.sha256);
  }

  const std::uint64_t begin = stream_offset(plan, 0);
  const std::uint64_t end = std::max(begin, source.held_from());
  Arrivals arrivals(begin, end, size);
  const std::uint64_t before = source.fetched();
  source.announce(before + (end - begin));
  std::uint64_t punched = begin;
  hooks.arrived = [&](std::uint64_t want) { return arrivals.wait_for(want); };
  hooks.consumed = [&](std::uint64_t offset) {
    const std::uint64_t upto = std::min(offset, end) / kPunchStep * kPunchStep;
    if (upto > punched) {
      ::fallocate(source.fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(punched), static_cast<off_t>(upto - punched));
      punched = upto;
    }
    arrivals.consumed(offset);
  };
  source.on_piece([&](std::uint64_t fetched) {
    arrivals.reached(begin + (fetched - before));
    arrivals.hold_back();
  });

  std::optional<StreamRefusal> refused;
  std::atomic<bool> fetch_over{false};
  bool stopped_first = false;  // the decoding gave up while bytes were still coming
  std::thread decoder([&] {
    refused = stage_stream(plan, 0, hooks);
    stopped_first = refused && !fetch_over;
    arrivals.stop();
    if (refused) {
      // Nothing more is wanted: the download's next write fails and ends it.
      Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
      if (full.get() >= 0) ::dup2(full.get(), source.fd());
    }
  });
  Status fetched = end > begin ? source.fetch_unannounced({{begin, end}}) : ok_status();
  fetch_over = true;
  arrivals.close();
  decoder.join();
  const bool any_streamed = source.fetched() > before;

  if (refused || !fetched) {
    abort_staging(plan.staging);
    if (refused && !refused->fall_back) {
      out.failure = refused->why;
    } else if (!fetched && !stopped_first && any_streamed) {
      out.failure = "Download-Fehler: Die Verbindung ist abgebrochen";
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
