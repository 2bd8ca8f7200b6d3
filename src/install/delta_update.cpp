#include "install/delta_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/byte_range.hpp"
#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/player_text.hpp"
#include "common/sha256.hpp"
#include "install/archive_source.hpp"
#include "install/install_commit.hpp"
#include "install/install_plan.hpp"
#include "install/install_record.hpp"
#include "install/test_hooks.hpp"
#include "unzip/central_directory.hpp"
#include "unzip/entry_decoders.hpp"
#include "unzip/entry_name.hpp"
#include "unzip/extract.hpp"
#include "unzip/folder_tree.hpp"
#include "unzip/staging.hpp"
#include "unzip/zip_reader.hpp"

namespace murvek {

namespace fs = std::filesystem;

namespace {

DeltaOutcome fall_back(std::string why) { return {false, std::move(why), 0, std::nullopt}; }

// A release entry to fetch, as the archive's directory places and decodes it.
struct Wanted {
  const ReleaseEntry* entry;
  std::uint32_t crc;
  zip_uint64_t index;  // in the archive
  Decoder decoder;
  ByteRange extent;
};

// The archive's directory, fetched by range.
struct RemoteDirectory {
  std::uint64_t start = 0;    // where the directory begins
  std::uint64_t fetched = 0;  // from here to the end the file holds the archive's bytes
  Zip zip;
};

Result<RemoteDirectory> remote_directory(ArchiveSource& source) {
  Result<DirectoryAt> at = fetch_directory(source);
  if (!at) return at.failure();
  Result<Zip> opened = open_zip(source.fd(), source.size());
  if (!opened) return opened.failure();
  return RemoteDirectory{at.value().start, at.value().held_from, std::move(opened).value()};
}

// The directory must be the one the manifest describes, entry for entry: a manifest of
// another archive would plan the wrong drops. Each wanted entry's size and CRC-32 must agree.
Status locate(RemoteDirectory& dir, int fd, std::uint64_t size, const GameRelease& manifest,
              const InstallPlan& plan, std::vector<Wanted>& wanted) {
  zip_t* za = dir.zip.get();
  const auto count = static_cast<std::uint64_t>(zip_get_num_entries(za, 0));
  if (count != manifest.entries.size()) return fail(ReasonKind::manifest_other_archive);
  for (std::uint64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za, i, 0);
    if (!name || normal_entry_name(name) != normal_entry_name(manifest.entries[i].path))
      return fail(ReasonKind::manifest_other_archive);
  }
  auto records = directory_records(fd, size, count);
  if (!records) return fail(ReasonKind::central_directory);
  std::vector<std::uint64_t> offsets;
  for (const DirectoryRecord& r : *records) offsets.push_back(r.header_offset);
  std::vector<std::uint64_t> starts;
  for (std::size_t k : plan.fetch) {
    const ReleaseEntry& e = plan.entries[k];
    const ManifestEntry& listed = manifest.entries[e.listed];
    const auto index = static_cast<zip_uint64_t>(e.listed);
    zip_stat_t st;
    if (zip_stat_index(za, index, 0, &st) != 0) return fail(ReasonKind::entry_missing, {e.path});
    if (st.size != e.size || st.crc != listed.crc32)
      return fail(ReasonKind::entry_not_in_manifest, {e.path});
    if (st.encryption_method != ZIP_EM_NONE) return fail(ReasonKind::entry_encrypted, {e.path});
    Decoder decoder = decoder_for(st.comp_method);
    if (decoder == Decoder::reader && !zip_compression_method_supported(st.comp_method, 0))
      return fail(ReasonKind::entry_unknown_method, {e.path});
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) attributes = 0;
    if (folder_entry(listed.path, opsys, attributes))
      return fail(ReasonKind::entry_is_folder, {e.path});
    starts.push_back((*records)[e.listed].header_offset);
    wanted.push_back({&e, listed.crc32, index, decoder, ByteRange{}});
  }
  // One call for all: each sorts every header offset.
  std::vector<ByteRange> extents = entry_extents(offsets, dir.start, starts);
  for (std::size_t k = 0; k < wanted.size(); ++k) wanted[k].extent = extents[k];
  return ok_status();
}

// The ranges still to fetch: entries inside the fetched directory and tail are there already.
std::vector<ByteRange> missing_ranges(const std::vector<Wanted>& wanted, std::uint64_t fetched) {
  std::vector<ByteRange> extents;
  for (const Wanted& w : wanted)
    extents.push_back({w.extent.begin, std::min(w.extent.end, fetched)});
  std::erase_if(extents, [](const ByteRange& r) { return r.end <= r.begin; });
  return merge_ranges(std::move(extents));
}

// Decodes one entry from the fetched bytes into staging at its own path and checks it against
// the manifest. Its permission bits are the manifest's, never the directory's.
Status stage(zip_t* za, const Wanted& w, const Staging& staging, Buffers& buf) {
  const ReleaseEntry& e = *w.entry;
  ZipFile zf(zip_fopen_index(za, w.index, w.decoder == Decoder::reader ? 0 : ZIP_FL_COMPRESSED));
  if (!zf) return entry_read_failed(zip_strerror(za));
  std::vector<std::string> parts = split_name(e.path);
  std::vector<Fd> chain;
  int folder = open_folders(staging.root(), parts, parts.size() - 1, chain);
  Fd file(folder < 0 ? -1 : create_file(folder, parts.back().c_str()));
  if (file.get() < 0) return fail(FailureKind::file_create, last_os_error_text());
  EntryReader in(zf.get());
  FileSink out(file.get(), e.size);
  Sha256 sha;
  out.observe([&](const std::uint8_t* data, std::size_t size) {
    sha.update(std::string_view(reinterpret_cast<const char*>(data), size));
  });
  if (Status copied = decode_entry(w.decoder, in, out, buf, e.size); !copied) return copied;
  if (Status checked = out.verify(w.crc); !checked) return checked;
  if (sha.hex_digest() != e.sha256) return fail(ReasonKind::entry_hash, {e.path});
  if (e.mode >= 0) ::fchmod(file.get(), static_cast<mode_t>(e.mode));
  // The commit syncs it before the rename into place.
  start_writeback(file.get());
  return ok_status();
}

// Stages each of `items` (into `wanted`); answers those that failed.
std::vector<std::size_t> stage_all(zip_t* za, const std::vector<Wanted>& wanted,
                                   const std::vector<std::size_t>& items, const Staging& staging) {
  Buffers buf;
  std::vector<std::size_t> bad;
  const StagingObserver& observer = install_observer();
  std::size_t staged = 0;
  for (std::size_t k : items) {
    if (!stage(za, wanted[k], staging, buf)) {
      bad.push_back(k);
    } else if (observer) {
      observer(StagingStep::entry_staged, ++staged);
    }
  }
  return bad;
}

// Stages every wanted entry; those that fail are fetched again and staged again: from the
// others while a mirror that sent their bytes can be dropped, and once more from the same
// servers (a piece may have been damaged on the way).
Status stage_wanted(ArchiveSource& source, RemoteDirectory& dir, const std::vector<Wanted>& wanted,
                    const Staging& staging) {
  std::vector<std::size_t> all(wanted.size());
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
  std::vector<std::size_t> bad = stage_all(dir.zip.get(), wanted, all, staging);
  bool tried_same = false;
  while (!bad.empty()) {
    bool dropped = false;
    std::vector<ByteRange> again;
    for (std::size_t k : bad) {
      dropped = source.drop_mirrors_of(wanted[k].extent) || dropped;
      again.push_back(wanted[k].extent);
    }
    if (!dropped && std::exchange(tried_same, true)) break;
    again = merge_ranges(std::move(again));
    std::uint64_t bytes = 0;
    for (const ByteRange& r : again) bytes += r.size();
    source.announce(bytes);
    if (Status got = source.fetch(again); !got) return got;
    Result<Zip> reopened = open_zip(source.fd(), source.size());
    if (!reopened) return reopened.failure();
    dir.zip = std::move(reopened).value();
    bad = stage_all(dir.zip.get(), wanted, bad, staging);
  }
  if (!bad.empty()) return fail(ReasonKind::entry_again_wrong, {wanted[bad.front()].entry->path});
  return ok_status();
}

// What the commit changes: the staged files, the release's folders, the new modes of
// unchanged files and the drops.
StagedChanges changes_of(const InstallPlan& plan, const std::vector<Wanted>& wanted) {
  StagedChanges changes;
  for (const Wanted& w : wanted) changes.files.push_back(w.entry->path);
  for (const ReleaseEntry& e : plan.entries)
    if (e.folder) changes.folders.push_back(e.path);
  changes.modes = plan.modes;
  changes.removals = plan.drop;
  return changes;
}

// Removes the staging folder unless the commit has taken it.
struct StagingGuard {
  Staging& staging;
  ~StagingGuard() { abort_staging(staging); }
};

}  // namespace

DeltaOutcome update_in_place(const AppHandle& app, const ArchiveOrigin& origin,
                             const fs::path& folder, const GameRelease& manifest,
                             const InstallTempNames& names, bool manifest_signed) {
  std::optional<InstallRecord> record = load_install_record(folder);
  if (!record) return fall_back(reason_text(ReasonKind::no_install_record));
  const InstallPlan plan = plan_install(folder, release_entries(manifest), *record);

  DeltaOutcome outcome{true, {}, 0, std::nullopt};
  std::unique_ptr<ArchiveSource> source =
      archive_ranges(app, origin, folder / names.archive, manifest.archive.size);
  std::optional<RemoteDirectory> dir;
  std::vector<Wanted> wanted;
  // An unsigned manifest may be one left from another release: it is used only once the
  // archive's directory agrees with it, even when the folder needs no byte of it.
  if (!plan.fetch.empty() || !manifest_signed) {
    Result<RemoteDirectory> fetched = remote_directory(*source);
    if (!fetched) return fall_back(fetched.error());
    dir = std::move(fetched).value();
    if (Status located = locate(*dir, source->fd(), source->size(), manifest, plan, wanted);
        !located)
      return fall_back(located.error());
    // Every entry's bytes now meet the manifest's checks, whichever server sent them.
    source->use_mirrors();
    std::vector<ByteRange> ranges = missing_ranges(wanted, dir->fetched);
    for (const ByteRange& r : ranges) outcome.planned += r.size();
    if (static_cast<double>(outcome.planned) >
        kDeltaShareLimit * static_cast<double>(source->size()))
      return fall_back(
          reason_text(ReasonKind::delta_too_large, std::to_string(int(kDeltaShareLimit * 100))));
    if (!ranges.empty()) {
      source->announce(source->fetched() + outcome.planned);
      if (Status got = source->fetch(ranges); !got) return fall_back(got.error());
    }
  }

  app.emit("download-status", std::string(notice_text(NoticeKind::unpacking)));
  Result<Staging> begun = begin_staging(folder, names.staging);
  if (!begun) return fall_back(begun.error());
  Staging& staging = begun.value();
  StagingGuard guard{staging};
  if (dir) {
    if (Status staged = stage_wanted(*source, *dir, wanted, staging); !staged)
      return fall_back(staged.error());
  }
  if (Status committed = commit_install(staging, changes_of(plan, wanted)); !committed) {
    outcome.applied = false;
    outcome.failure = committed.error();
    return outcome;
  }
  ::unlink((folder / names.archive).c_str());  // also one a failed whole download left
  // As after the whole download, a record that cannot be saved undoes nothing: the files are
  // current, and the next plan hashes those the old record no longer stamps.
  save_install_record(folder, record_installed(folder, plan.entries, manifest.version));
  return outcome;
}

}  // namespace murvek
