#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/fd_io.hpp"
#include "common/result.hpp"
#include "common/sha256.hpp"
#include "unzip/central_directory.hpp"
#include "unzip/entry_plan.hpp"
#include "unzip/extract.hpp"
#include "unzip/staging.hpp"

namespace murvek {

// Where an entry's decoding can go on after an interruption: its bytes from `offset` of the
// archive decode to the content after the first `written` bytes, whose CRC-32 is `crc`, and
// the staged file held those bytes durably when this was recorded.
struct EntryCheckpoint {
  std::size_t entry = 0;   // its place in `order`
  std::uint64_t data = 0;  // where its compressed bytes begin
  std::uint64_t offset = 0;
  std::uint64_t written = 0;
  std::uint32_t crc = 0;
  int bits = 0;  // deflate: bits of the byte before `offset` still to read, and their value
  int prime = 0;
};

// An entry taken up at its checkpoint: the staged file, cut to the checkpoint's bytes, and the
// SHA-256 of those bytes where the content's hash is checked.
struct EntryResume {
  EntryCheckpoint at;
  Fd file;
  Sha256 sha;
  std::string window;  // the last 32 KiB of those bytes, or all of them when fewer
};

// An archive unpacked while its bytes arrive, front to back, into a file of the archive's
// layout that already holds the directory. Each entry is decoded as soon as its bytes come and
// checked when it ends; nothing live changes before the commit.
struct StreamPlan {
  int fd = -1;  // the archive's file, as plan_stream was given it
  ZipDirectory dir;
  std::vector<EntryPlan> plans;
  ResolvedPaths paths;
  std::vector<std::size_t> order;  // directory indexes by where their bytes lie
  std::uint64_t directory_start = 0;
  Staging staging;
  StagedChanges changes;  // what committing every entry changes
  // The first unfinished entry goes on from here; stage_stream takes it.
  std::optional<EntryResume> resume;
};

// Why the archive cannot be streamed (the caller takes the whole archive instead), or the
// refusal every way of unpacking would meet.
struct StreamRefusal {
  std::string why;
  bool fall_back = true;
};

// Reads and plans the directory held in `fd` (of the archive's `size`), creates the staging
// folder inside `target` and checks that the unpacked files fit. With `done` above 0, or
// `keep`, the staging folder of an interrupted run is kept: its first `done` entries (in
// `order`) are complete, and only the others need room. Entries the zip reader would
// have to decode or name, and directories it would refuse, cannot be streamed.
std::optional<StreamRefusal> plan_stream(int fd, std::uint64_t size,
                                         const std::filesystem::path& target,
                                         const UnpackOptions& options, StreamPlan& out,
                                         std::size_t done = 0, bool keep = false);

// How many of the first `done` entries (in `order`) are still whole in the staging folder: the
// size and CRC-32 their directory records. A power cut can take back data no one synced, and
// the progress that counted them may have survived it.
std::size_t kept_entries(const StreamPlan& plan, std::size_t done);

// The staged file of `at.entry`, when it still begins with the bytes the checkpoint counted (a
// power cut may have taken some back: then the entry starts afresh). `hashed`: feed them to
// the resume's SHA-256 too.
std::optional<EntryResume> resume_entry(const StreamPlan& plan, const EntryCheckpoint& at,
                                        bool hashed);

// Where the bytes of the entries from `done` on (in `order`) begin, or those after the
// checkpoint the plan's resume goes on from.
std::uint64_t stream_offset(const StreamPlan& plan, std::size_t done);

struct StreamHooks {
  // Waits until the bytes before `end` are in the file; answers how far they reach, 0 when
  // they never will.
  std::function<std::uint64_t(std::uint64_t end)> arrived;
  // The bytes before `offset` are no longer read.
  std::function<void(std::uint64_t offset)> consumed;
  // After the entry `order[done - 1]` is complete and checked.
  std::function<void(std::size_t done)> entry_done;
  // About every `kCheckpointStep` bytes of a large entry, once its staged file holds them
  // durably.
  std::function<void(const EntryCheckpoint&)> checkpoint;
  // The content's SHA-256 (lower-case hex) per directory index, where one is known.
  std::vector<std::string> sha256;
};

// Content bytes between two checkpoints of an entry: each costs a sync of its file.
constexpr std::uint64_t kCheckpointStep = 8u << 20;

// Decodes the entries from `done` on, in `order`, into the staging folder, the first from the
// plan's resume when it is that entry's. A failure is the entry's check or a byte that never
// came; the staging folder stays for the caller to decide.
std::optional<StreamRefusal> stage_stream(StreamPlan& plan, std::size_t done,
                                          const StreamHooks& hooks);

}  // namespace murvek
