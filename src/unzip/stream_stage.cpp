/*
 * Unpacks a zip archive into a staging folder while the archive is still arriving, going by the
 * directory at its end, which must be readable beforehand. plan_stream settles what is unpacked
 * and sorts the entries by where their bytes lie; stage_stream then walks that order, waiting for
 * bytes, decoding and checking one entry at a time. After an interruption the caller plans again
 * with the staging folder kept, lets kept_entries recount the whole entries and may put
 * resume_entry's result into the plan before staging goes on. Progress is a count of finished
 * entries in that order plus at most one checkpoint inside the next. Committing is left to the
 * caller.
 */
#include "unzip/stream_stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/sha256.hpp"
#include "unzip/entry_decoders.hpp"
#include "unzip/folder_tree.hpp"

namespace murvek {

namespace {

// Zip writers may leave this signature out, so descriptor_agrees looks for the descriptor both
// with and without it.
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
// Set in an entry's local header when its CRC and sizes follow the data. stage_stream takes the
// sizes from the directory, so it knows where such data ends without the descriptor.
constexpr std::uint16_t kDataDescriptorFlag = 0x0008;
constexpr std::uint64_t kPreallocateFrom = 1u << 20;
// The farthest back a deflate block may copy from.
constexpr std::size_t kWindow = 32u << 10;

// For refusals where taking the whole archive may still work: `fall_back` stays true. Failures
// another way of unpacking would meet as well, such as a full disk, build a StreamRefusal with
// false instead.
std::optional<StreamRefusal> refuse(std::string why) { return StreamRefusal{std::move(why)}; }

// The staging folder an interrupted run left, as it is.
Result<Staging> keep_staging(const std::filesystem::path& target, const std::string& name) {
  Staging s;
  s.target = target;
  s.name = name;
  s.target_fd.reset(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (s.target_fd.get() < 0) return fail(last_os_error_text());
  // O_NOFOLLOW makes a link under the staging name an error, so that kept files are looked for in
  // a real folder inside the target.
  s.folder_fd.reset(
      ::openat(s.target_fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (s.folder_fd.get() < 0) return fail(last_os_error_text());
  return s;
}

// Bytes [offset, offset + size) once they have arrived.
bool read_arrived(int fd, const StreamHooks& hooks, std::uint8_t* out, std::size_t size,
                  std::uint64_t offset) {
  // `arrived` may answer with more than was asked for; less means the rest will not come, and the
  // file must not be read there, as it already has the archive's full layout and would give bytes
  // that never arrived.
  if (hooks.arrived(offset + size) < offset + size) return false;
  return read_exact_at(fd, out, size, offset);
}

// A descriptor after the data must say what the directory says; the directory is what the
// entry was planned and checked by.
bool descriptor_agrees(int fd, const StreamHooks& hooks, const DirectoryRecord& r, std::uint64_t at,
                       std::uint64_t limit) {
  std::uint8_t d[28] = {};
  // Cut at `limit` so as not to wait for the next entry's bytes. The caller has checked that the
  // data ends by `limit`, so the subtraction cannot wrap. Twelve bytes, a CRC and two 32-bit
  // sizes, are the shortest form.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(28, limit - at));
  if (want < 12 || !read_arrived(fd, hooks, d, want, at)) return false;
  // The form with a signature goes first, but a mismatch there still falls through to the one
  // without, since a CRC can happen to equal the signature.
  for (std::size_t skip : {std::size_t{4}, std::size_t{0}}) {
    if (skip == 4 && le32(d) != kDescriptorSignature) continue;
    const std::uint8_t* p = d + skip;
    if (le32(p) != r.crc) continue;
    // Nothing in the descriptor tells whether its sizes have 32 or 64 bits, so both are tried:
    // they end at byte 16 or 24 after a signature, at 12 or 20 without one. A form counts only
    // when that many bytes were read.
    if (want >= skip + 12 && le32(p + 4) == r.compressed_size && le32(p + 8) == r.size) return true;
    if (want >= skip + 20 && le64(p + 4) == r.compressed_size && le64(p + 12) == r.size)
      return true;
  }
  return false;
}

}  // namespace

// Whatever the directory alone can rule out is refused before the staging folder is opened or
// created, so such a refusal leaves the disk as it was. After a refusal `out` may be partly filled
// and is not to be staged.
std::optional<StreamRefusal> plan_stream(int fd, std::uint64_t size,
                                         const std::filesystem::path& target,
                                         const UnpackOptions& options, StreamPlan& out,
                                         std::size_t done, bool keep) {
  std::optional<ZipDirectory> dir = read_directory(fd, size);
  if (!dir) return refuse("directory unreadable");
  std::optional<std::uint64_t> start = directory_start(fd, size);
  if (!start) return refuse("no directory start");
  out.directory_start = *start;
  const std::size_t count = dir->records.size();
  if (count == 0) return refuse("no entries");
  out.plans = plan_entries(*dir);
  for (std::size_t i = 0; i < count; ++i) {
    const DirectoryRecord& r = dir->records[i];
    if (r.name_needs_reader) return refuse("a name only the reader shows");
    const EntryPlan& p = out.plans[i];
    if (p.nameless) return refuse("an entry without a file name");
    if (!p.skip && !p.folder && p.decoder == Decoder::reader)
      return refuse("an entry only the reader decodes");
    if (r.flags & 0x0001) return refuse("an encrypted entry");
  }
  out.order.resize(count);
  for (std::size_t i = 0; i < count; ++i) out.order[i] = i;
  // The directory may list entries in another order than their bytes have. With header offsets
  // 500, 0 and 200, `order` becomes 1, 2, 0, which lets stage_stream read strictly forwards.
  std::sort(out.order.begin(), out.order.end(), [&](std::size_t a, std::size_t b) {
    return dir->records[a].header_offset < dir->records[b].header_offset;
  });
  // Sorting has put equal offsets side by side, so comparing neighbours finds them all. Two
  // entries at one offset would leave the first with no bytes before its `limit`.
  for (std::size_t k = 1; k < count; ++k) {
    if (dir->records[out.order[k]].header_offset == dir->records[out.order[k - 1]].header_offset)
      return refuse("entries sharing bytes");
  }
  if (dir->records[out.order.back()].header_offset >= *start)
    return refuse("an entry inside the directory");
  out.dir = std::move(*dir);

  if (done > count) return refuse("more entries done than there are");
  // `keep` matters when `done` is 0: the very first entry may have a checkpoint although none is
  // finished, and begin_staging would delete its file.
  if (done > 0 || keep) {
    Result<Staging> kept = keep_staging(target, options.staging_name);
    if (!kept) return refuse(kept.error());
    out.staging = std::move(kept).value();
  } else {
    Result<Staging> begun = begin_staging(target, options.staging_name);
    if (!begun) return StreamRefusal{begun.error(), false};
    out.staging = std::move(begun).value();
  }
  out.paths = resolve_paths(out.dir, out.plans);
  // Entries that would land in the staging folder's own name or a reserved one are left out,
  // judged by the first path component: `a/b.txt` gives `a`, a path without a slash itself. This
  // has to come before changes_of, or the commit would look for files never staged.
  for (std::size_t i = 0; i < count; ++i) {
    if (out.plans[i].skip) continue;
    std::string_view path = out.paths.path(i);
    std::string_view first = path.substr(0, path.find('/'));
    if (!path.empty() &&
        (first == out.staging.name || (options.reserved && options.reserved(first))))
      out.plans[i].skip = true;
  }
  if (std::all_of(out.plans.begin(), out.plans.end(), [](const EntryPlan& p) { return p.skip; }))
    return refuse("nothing to unpack");
  // Only the unpacked files need room, the archive is never stored whole; those staged
  // already have theirs, and so has an unfinished one kept for its checkpoint (its file was
  // allocated whole).
  std::vector<EntryPlan> left = out.plans;
  // With `done` 3 and `keep` set, the first four in `order` are left out of the sum. Only the copy
  // is marked, because the commit still has to move those files.
  for (std::size_t k = 0; k < done + (keep ? 1 : 0) && k < count; ++k)
    left[out.order[k]].skip = true;
  if (Status space = check_space(left, out.paths, out.dir, out.staging.root()); !space) {
    abort_staging(out.staging);
    return StreamRefusal{space.error(), false};
  }
  out.changes = changes_of(out.dir, out.plans, out.paths);
  return std::nullopt;
}

// Stops at the first entry that fails and returns its place, so the answer is always an unbroken
// run from the start, fit to be passed on as `done`. Skipped entries and folders have no content
// to check and count as kept.
std::size_t kept_entries(const StreamPlan& plan, std::size_t done) {
  std::vector<std::uint8_t> buf(1 << 20);
  for (std::size_t k = 0; k < done && k < plan.order.size(); ++k) {
    const std::size_t index = plan.order[k];
    const EntryPlan& p = plan.plans[index];
    if (p.skip || p.folder) continue;
    const DirectoryRecord& r = plan.dir.records[index];
    const std::string path(plan.paths.path(index));
    Fd file(
        ::openat(plan.staging.folder_fd.get(), path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return k;
    std::uint64_t size = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    for (;;) {
      ssize_t n = ::read(file.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return k;
      if (n == 0) break;
      size += static_cast<std::uint64_t>(n);
      crc = crc32(crc, buf.data(), static_cast<uInt>(n));
    }
    if (size != r.size || static_cast<std::uint32_t>(crc) != r.crc) return k;
  }
  return done;
}

std::optional<EntryResume> resume_entry(const StreamPlan& plan, const EntryCheckpoint& at,
                                        bool hashed) {
  if (at.entry >= plan.order.size()) return std::nullopt;
  const std::size_t index = plan.order[at.entry];
  const EntryPlan& p = plan.plans[index];
  const DirectoryRecord& r = plan.dir.records[index];
  // The numbers come from a saved record, so each is held against the directory first. Both
  // positions must lie strictly inside the entry, as a checkpoint at either end saves nothing.
  // `prime` must fit in `bits`: 3 bits allow 0 to 7, 0 bits only 0.
  if (p.skip || p.folder || at.written == 0 || at.written >= r.size || at.offset <= at.data ||
      at.offset >= at.data + r.compressed_size || at.data <= r.header_offset || at.bits < 0 ||
      at.bits > 7 || at.prime < 0 || at.prime >= (1 << at.bits)) {
    return std::nullopt;
  }
  EntryResume out;
  out.at = at;
  const std::string path(plan.paths.path(index));
  out.file.reset(
      ::openat(plan.staging.folder_fd.get(), path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (out.file.get() < 0) return std::nullopt;
  std::vector<std::uint8_t> buf(1 << 20);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::uint64_t got = 0; got < at.written;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), at.written - got));
    if (!read_exact_at(out.file.get(), buf.data(), want, got)) return std::nullopt;
    crc = crc32_z(crc, buf.data(), want);
    const std::string_view bytes(reinterpret_cast<const char*>(buf.data()), want);
    if (hashed) out.sha.update(bytes);
    got += want;
    // The window can span two reads. With 2 MiB + 10 KiB written, the second read ends within 32
    // KiB of the end and leaves its last 32 KiB here; the final 10 KiB are added and the oldest 10
    // KiB dropped.
    if (got + kWindow > at.written) {
      out.window += bytes;
      if (out.window.size() > kWindow) out.window.erase(0, out.window.size() - kWindow);
    }
  }
  if (static_cast<std::uint32_t>(crc) != at.crc) return std::nullopt;
  // What was decoded after the checkpoint is decoded again.
  if (::ftruncate(out.file.get(), static_cast<off_t>(at.written)) != 0) return std::nullopt;
  return out;
}

// Past the last entry this gives the directory's start, so stage_stream can ask for `k + 1` to
// learn where entry `k` must end.
std::uint64_t stream_offset(const StreamPlan& plan, std::size_t done) {
  if (plan.resume && plan.resume->at.entry == done) return plan.resume->at.offset;
  if (done >= plan.order.size()) return plan.directory_start;
  return plan.dir.records[plan.order[done]].header_offset;
}

std::optional<StreamRefusal> stage_stream(StreamPlan& plan, std::size_t done,
                                          const StreamHooks& hooks) {
  const int fd = plan.fd;
  Buffers buf;
  FolderWalk walk;
  const Target root = plan.staging.root();
  // Taken once: a second run over the same plan starts that entry afresh.
  std::optional<EntryResume> taken = std::exchange(plan.resume, std::nullopt);
  // A resume for another entry is dropped. Left in the plan, it would make stream_offset answer
  // with a checkpoint inside that entry, a wrong `limit` for the one before it.
  EntryResume* resume = taken && taken->at.entry == done ? &*taken : nullptr;
  for (std::size_t k = done; k < plan.order.size(); ++k) {
    const std::size_t index = plan.order[k];
    const DirectoryRecord& r = plan.dir.records[index];
    const EntryPlan& p = plan.plans[index];
    const std::uint64_t limit = stream_offset(plan, k + 1);
    // An entry taken up at its checkpoint had its header read by the run that recorded it,
    // and none with a descriptor has checkpoints.
    EntryResume* from = k == done ? resume : nullptr;
    std::uint16_t flags = 0;
    std::uint64_t data = 0;
    if (from) {
      data = from->at.data;
    } else {
      std::uint8_t head[kLocalHeaderSize];
      if (!read_arrived(fd, hooks, head, sizeof head, r.header_offset))
        return refuse("the stream broke off");
      if (le32(head) != kLocalHeaderSignature) return refuse("no local header");
      flags = static_cast<std::uint16_t>(head[6] | head[7] << 8);
      // The local header's own name and extra lengths count here, as they may differ from the
      // directory's. A header at 100 with a 5-byte name and 20 extra bytes puts the data at 100 +
      // 30 + 5 + 20 = 155.
      data = r.header_offset + kLocalHeaderSize +
             static_cast<std::uint64_t>(head[26] | head[27] << 8) +
             static_cast<std::uint64_t>(head[28] | head[29] << 8);
    }
    if (data + r.compressed_size > limit) return refuse("an entry reaching into the next");

    // A skipped entry has its header and any descriptor checked but its data left unread. It is
    // still reported as done below, so that the count keeps matching places in `order`.
    if (!p.skip) {
      std::string_view name = plan.dir.name(r);
      std::vector<Fd> chain;
      std::vector<std::string> parts;
      // Opens the folders on the way to the entry, the last name included when `whole`. `chain`
      // and `parts` live outside the lambda so that what open_folders puts there lasts until the
      // file is created.
      auto open_folders_of = [&](bool whole) {
        if (p.plain) return walk.open(root, folders_of(name, whole));
        parts = split_name(name);
        return open_folders(root, parts, whole ? parts.size() : parts.size() - 1, chain);
      };
      if (p.folder) {
        if (open_folders_of(true) < 0)
          return StreamRefusal{failure_text(FailureKind::file_create, last_os_error_text()), false};
      } else {
        Fd file;
        if (from) {
          file = std::move(from->file);
        } else {
          int folder = open_folders_of(false);
          std::size_t slash = name.rfind('/');
          std::string leaf(slash == std::string_view::npos ? name : name.substr(slash + 1));
          file.reset(folder < 0 ? -1 : create_file(folder, leaf.c_str()));
        }
        if (file.get() < 0)
          return StreamRefusal{failure_text(FailureKind::file_create, last_os_error_text()), false};
        // A disk that cannot hold a large file says so now, not halfway through the download;
        // small ones cost a call more than they could save.
        if (r.size >= kPreallocateFrom &&
            ::posix_fallocate(file.get(), 0, static_cast<off_t>(r.size)) == ENOSPC)
          return StreamRefusal{failure_text(FailureKind::file_write, os_error_text(ENOSPC)), false};
        const std::uint64_t begin = from ? from->at.offset : data;
        // Whatever an earlier read was given has been decoded by the next one.
        std::uint64_t read_up_to = begin;
        // The part still to read: data at 155, 1000 bytes long and taken up at 655, leaves 500.
        // `arrived` may report bytes beyond `end`, so its answer is cut to what this read asked
        // for.
        EntryReader in(fd, begin, data + r.compressed_size - begin, [&](std::uint64_t end) {
          if (hooks.consumed) hooks.consumed(read_up_to);
          read_up_to = std::min(hooks.arrived(end), end);
          return read_up_to;
        });
        FileSink out(file.get(), r.size);
        if (from) {
          // Cutting the file in resume_entry did not move its position, so writing has to be set
          // to go on after the kept bytes. The sink is given their count and CRC, because verify
          // below checks the content as a whole.
          if (::lseek(file.get(), static_cast<off_t>(from->at.written), SEEK_SET) < 0)
            return StreamRefusal{failure_text(FailureKind::file_write, last_os_error_text()),
                                 false};
          out.go_on_after(from->at.written, from->at.crc);
        }
        Sha256 fresh;
        // The resume's hash already covers the kept bytes, provided resume_entry was called with
        // `hashed`; otherwise the digest would cover the rest alone and not match.
        Sha256& sha = from ? from->sha : fresh;
        const bool hashed = index < hooks.sha256.size() && !hooks.sha256[index].empty();
        if (hashed) {
          out.observe([&](const std::uint8_t* bytes, std::size_t n) {
            sha.update(std::string_view(reinterpret_cast<const char*>(bytes), n));
          });
        }
        // A checkpoint is worth its sync only with a good part of the entry behind it, and
        // one at the entry's very end would never be used.
        std::uint64_t marked = out.written();
        RestartHook restart;
        // Entries with a descriptor get no checkpoints: a resumed run does not read the local
        // header again, so `flags` would stay 0 and the descriptor go unchecked.
        if (hooks.checkpoint && !(flags & kDataDescriptorFlag)) {
          restart = [&](const RestartPoint& at) {
            if (out.written() - marked < kCheckpointStep || at.offset >= data + r.compressed_size)
              return;
            // The sync must come before the report, or a power cut could leave a checkpoint
            // counting bytes the disk lost. If it fails, `marked` stays put and the next restart
            // point tries again.
            if (::fdatasync(file.get()) != 0) return;
            marked = out.written();
            hooks.checkpoint({k, data, at.offset, out.written(), out.crc(), at.bits, at.prime});
          };
        }
        std::optional<DecodeFrom> go_on;
        if (from)
          go_on = DecodeFrom{{from->at.offset, from->at.bits, from->at.prime}, from->window};
        if (Status copied =
                decode_entry(p.decoder, in, out, buf, r.size, restart, go_on ? &*go_on : nullptr);
            !copied)
          return refuse(copied.error());
        if (Status checked = out.verify(r.crc); !checked) return refuse(checked.error());
        if (hashed && sha.hex_digest() != hooks.sha256[index]) return refuse("SHA-256 differs");
        // Set only once the content is complete: until then resume_entry may have to open the file
        // for writing, which a read-only mode could refuse.
        if (p.mode >= 0) ::fchmod(file.get(), static_cast<mode_t>(p.mode));
        // As the unpacker does: the commit's sync then finds little left to write.
        start_writeback(file.get());
      }
    }
    if ((flags & kDataDescriptorFlag) &&
        !descriptor_agrees(fd, hooks, r, data + r.compressed_size, limit))
      return refuse("a data descriptor that differs from the directory");
    // Releases everything up to the next entry, including skipped data, the descriptor, any gap
    // and the last read, which the reader's callback had not yet reported.
    if (hooks.consumed) hooks.consumed(limit);
    if (hooks.entry_done) hooks.entry_done(k + 1);
  }
  return std::nullopt;
}

}  // namespace murvek
