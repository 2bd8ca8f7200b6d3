/*
 * Updates an installed folder from selected byte ranges of the new archive. The ranges land at
 * their true offsets in a temporary file of the archive's full length, so libzip can open it
 * although much of it was never fetched. Work runs in two phases: planning, fetching, decoding and
 * checking leave the installed files alone, then the folder is marked incomplete and the checked
 * files are renamed into place. Failures return through fall_back, which tells the caller to
 * download the whole archive; after the marking, such a return leaves the marker set.
 */
#include "install/delta_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/range_fetch.hpp"
#include "common/sha256.hpp"
#include "install/delta_plan.hpp"
#include "install/install_record.hpp"
#include "unzip/central_directory.hpp"
#include "unzip/entry_decoders.hpp"
#include "unzip/extract.hpp"
#include "unzip/folder_tree.hpp"
#include "unzip/staging.hpp"
#include "unzip/zip_reader.hpp"

namespace murvek {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The archive's end, fetched first: end records and, for most games, the whole directory.
constexpr std::uint64_t kTailBytes = 256 * 1024;
constexpr unsigned kParallelRanges = 4;

DeltaOutcome fall_back(std::string why) { return {false, std::move(why), 0}; }

// A manifest entry to fetch, as the archive's directory places and decodes it.
struct Wanted {
  std::size_t entry;   // in the manifest
  zip_uint64_t index;  // in the archive
  Decoder decoder;
  int mode;
  ByteRange extent;
  std::string staged;  // its name in the staging folder
};

// Fills `wanted` from the archive's directory; fails with the reason when the range path cannot
// take them.
Status locate(zip_t* za, int fd, std::uint64_t size, std::uint64_t directory,
              const GameRelease& manifest, const std::vector<std::size_t>& fetch,
              std::vector<Wanted>& wanted) {
  const auto count = static_cast<std::uint64_t>(zip_get_num_entries(za, 0));
  // Read separately for the local header offsets, which libzip's entry data lacks; the records are
  // indexed below by libzip's entry number, so both must share one order.
  auto records = directory_records(fd, size, count);
  if (!records) return fail("Das zentrale Verzeichnis ist nicht lesbar");
  std::vector<std::uint64_t> offsets;
  for (const DirectoryRecord& r : *records) offsets.push_back(r.header_offset);
  std::vector<std::uint64_t> starts;
  for (std::size_t i : fetch) {
    const ManifestEntry& e = manifest.entries[i];
    // Compares the name's raw bytes, without libzip's character set conversion, so the manifest
    // path must match the archive byte for byte.
    zip_int64_t index = zip_name_locate(za, e.path.c_str(), ZIP_FL_ENC_RAW);
    zip_stat_t st;
    if (index < 0 || zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0)
      return fail(e.path + " fehlt im Archiv");
    // The directory alone exposes a manifest and archive that do not belong together, before the
    // entries' own bytes are downloaded.
    if (st.size != e.uncompressed_size || st.crc != e.crc32)
      return fail(e.path + " passt nicht zum Manifest");
    if (st.encryption_method != ZIP_EM_NONE) return fail(e.path + " ist verschlüsselt");
    Decoder decoder = decoder_for(st.comp_method);
    // Only Decoder::reader leaves decompression to libzip, so only then does libzip's support for
    // the method matter.
    if (decoder == Decoder::reader && !zip_compression_method_supported(st.comp_method, 0))
      return fail(e.path + " hat eine unbekannte Methode");
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(index), 0, &opsys,
                                         &attributes) != 0)
      attributes = 0;
    if (folder_entry(e.path, opsys, attributes)) return fail(e.path + " ist im Archiv ein Ordner");
    starts.push_back((*records)[static_cast<std::size_t>(index)].header_offset);
    // The staged name is the position in `wanted`, so the third item is called "2". Staging thus
    // stays one flat folder in which equal file names from different folders cannot clash.
    // `starts` grows in the same step, which lets the extents be assigned by position afterwards.
    wanted.push_back({i, static_cast<zip_uint64_t>(index), decoder,
                      recorded_mode(opsys, attributes), ByteRange{},
                      std::to_string(wanted.size())});
  }
  // One call for all: each sorts every header offset.
  std::vector<ByteRange> extents = entry_extents(offsets, directory, starts);
  for (std::size_t k = 0; k < wanted.size(); ++k) wanted[k].extent = extents[k];
  return ok_status();
}

// Decodes one entry from the fetched bytes into the staging folder and checks it.
Status stage(zip_t* za, const Wanted& w, const ManifestEntry& e, int staging, Buffers& buf) {
  // The reader decoder gets unpacked bytes from libzip; the other decoders ask for the compressed
  // bytes and unpack them themselves.
  ZipFile zf(zip_fopen_index(za, w.index, w.decoder == Decoder::reader ? 0 : ZIP_FL_COMPRESSED));
  if (!zf) return entry_read_failed(zip_strerror(za));
  Fd file(create_file(staging, w.staged.c_str()));
  if (file.get() < 0) return fail("Datei erstellen fehlgeschlagen: " + last_os_error_text());
  EntryReader in(zf.get());
  FileSink out(file.get(), e.uncompressed_size);
  Sha256 sha;
  // Must be set before decoding starts: the digest is built from the bytes as they pass through
  // the sink, which saves reading the staged file back.
  out.observe([&](const std::uint8_t* data, std::size_t size) {
    sha.update(std::string_view(reinterpret_cast<const char*>(data), size));
  });
  if (Status copied = decode_entry(w.decoder, in, out, buf, e.uncompressed_size); !copied)
    return copied;
  if (Status checked = out.verify(e.crc32); !checked) return checked;
  if (sha.hex_digest() != e.sha256) return fail(e.path + ": SHA-256 stimmt nicht");
  // A negative mode means the archive records none, and the file keeps the permissions it was
  // created with.
  if (w.mode >= 0) ::fchmod(file.get(), static_cast<mode_t>(w.mode));
  // The rename below must never put an unwritten file in place of a good one.
  if (::fsync(file.get()) != 0)
    return fail("Datei schreiben fehlgeschlagen: " + last_os_error_text());
  return ok_status();
}

// Stages each of `items`; answers those that failed.
std::vector<std::size_t> stage_all(zip_t* za, const std::vector<Wanted>& wanted,
                                   const std::vector<std::size_t>& items,
                                   const GameRelease& manifest, int staging) {
  Buffers buf;
  std::vector<std::size_t> bad;
  // The reason for a failure is dropped here; the caller needs just the positions, to fetch those
  // entries again.
  for (std::size_t k : items)
    if (!stage(za, wanted[k], manifest.entries[wanted[k].entry], staging, buf)) bad.push_back(k);
  return bad;
}

}  // namespace

// Works on a best-effort basis: a folder that cannot be opened or a failed unlink is passed over
// silently. Flag 0 makes unlinkat remove files but not directories, so a folder emptied this way
// stays.
void delete_dropped(const fs::path& folder, const std::vector<std::string>& paths) {
  Fd root(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return;
  for (const std::string& path : paths) {
    if (!usable_name(path, false)) continue;
    std::vector<std::string> parts = split_name(path);
    std::vector<Fd> chain;
    int dir = open_folders(Target{root.get(), 0}, parts, parts.size() - 1, chain, false);
    if (dir >= 0) ::unlinkat(dir, parts.back().c_str(), 0);
  }
}

DeltaOutcome update_in_place(const AppHandle& app, const std::string& archive_url,
                             const fs::path& folder, const GameRelease& manifest,
                             const HttpOptions& options) {
  std::optional<InstallRecord> record = load_install_record(folder);
  if (!record) return fall_back("Kein Installationsstand im Ordner");
  // Planned before any network traffic; files without a valid stamp may be hashed here, which can
  // take a while in a large folder.
  ChangePlan plan = plan_changes(folder, manifest, *record);

  Fd root(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return fall_back("Ordner nicht lesbar: " + last_os_error_text());
  const fs::path temp = folder / kDownloadTempName;
  const fs::path staging_path = folder / kStagingFolderName;
  std::error_code ec;
  // Clears what an interrupted earlier attempt may have left, since its numbered files would carry
  // the same names as the new ones.
  fs::remove_all(staging_path, ec);
  // Whatever happens, no staged copy outlives the attempt.
  struct RemoveStaging {
    // May be a reference because staging_path is declared before the guard and so is destroyed
    // after it.
    const fs::path& path;
    ~RemoveStaging() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_staging{staging_path};

  // Range positions are counted from this size, so it must be the archive's exact length;
  // download_and_install calls this function only when it is above zero.
  const std::uint64_t size = manifest.archive.size;
  std::vector<Wanted> wanted;
  Fd archive;
  // Declared after `archive`, so the zip handle is destroyed before the descriptor it was opened
  // on.
  std::optional<Zip> za;
  DeltaOutcome outcome{true, {}, 0};
  if (!plan.fetch.empty()) {
    // The ftruncate below gives the file its full length at once; stretches not fetched read as
    // zeros and take up little or no disk space on most file systems.
    archive.reset(::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (archive.get() < 0 || ::ftruncate(archive.get(), static_cast<off_t>(size)) != 0)
      return fall_back("Temp-Datei: " + last_os_error_text());

    const Clock::time_point start = Clock::now();
    std::atomic<std::uint64_t> total{0};
    RangeFetch fetch;
    fetch.url = archive_url;
    fetch.file_size = size;
    fetch.fd = archive.get();
    fetch.parallel = kParallelRanges;
    fetch.http = options;
    fetch.on_progress = [&](std::uint64_t fetched) {
      // The total stays zero until the changed ranges are known, which keeps the fetches of the
      // tail and directory from reporting progress against a meaningless total.
      if (total == 0) return;
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      nlohmann::ordered_json progress;
      progress["downloaded"] = fetched;
      progress["total"] = total.load();
      progress["speed_mbps"] = elapsed > 0 ? static_cast<double>(fetched) / elapsed / 1e6 : 0.0;
      app.emit("download-progress", progress);
    };

    // The min keeps the subtraction from wrapping: an archive of 100,000 bytes gives the range 0
    // to 100,000, one of 1,000,000 bytes gives 737,856 to 1,000,000.
    const ByteRange tail{size - std::min(size, kTailBytes), size};
    if (Status got = fetch_ranges(fetch, {tail}); !got) return fall_back(got.error());
    std::optional<std::uint64_t> directory = directory_start(archive.get(), size);
    if (!directory) return fall_back("Kein zentrales Verzeichnis am Ende des Archivs");
    // A large directory can begin before the tail; only the gap between the two is fetched, and
    // open_zip needs both parts in place.
    if (*directory < tail.begin) {
      if (Status got = fetch_ranges(fetch, {{*directory, tail.begin}}); !got)
        return fall_back(got.error());
    }
    Result<Zip> opened = open_zip(archive.get(), size);
    if (!opened) return fall_back(opened.error());
    za = std::move(opened).value();
    if (Status located =
            locate(za->get(), archive.get(), size, *directory, manifest, plan.fetch, wanted);
        !located)
      return fall_back(located.error());

    // Holds trimmed copies, while `wanted` keeps the full extents for a retry. With the tail
    // starting at 737,856 and the directory after that, an extent from 700,000 to 800,000 is
    // requested only up to 737,856.
    std::vector<ByteRange> extents;
    for (const Wanted& w : wanted) extents.push_back(w.extent);
    // Entries inside the fetched directory and tail are there already.
    for (ByteRange& e : extents) e.end = std::min(e.end, std::min(*directory, tail.begin));
    std::vector<ByteRange> ranges = merge_ranges(std::move(extents));
    for (const ByteRange& r : ranges) outcome.planned += r.size();
    // Decided before the bulk fetch: for an archive of 100 MB, 70 MB of planned ranges falls back
    // and 50 MB goes on. The tail and directory are not counted in the share.
    if (static_cast<double>(outcome.planned) > kDeltaShareLimit * static_cast<double>(size))
      return fall_back("Mehr als " + std::to_string(int(kDeltaShareLimit * 100)) +
                       " % des Archivs geändert");
    // Adds what the tail and directory already took, because the progress callback reports bytes
    // fetched over all calls on this RangeFetch.
    total = fetch.fetched + outcome.planned;
    if (Status got = fetch_ranges(fetch, ranges); !got) return fall_back(got.error());

    app.emit("download-status", "Wird entpackt...");
    // The error code is not looked at, since the open that follows fails if the folder is not
    // there; O_NOFOLLOW also refuses a link in its place.
    fs::create_directory(staging_path, ec);
    Fd staging(::open(staging_path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (staging.get() < 0) return fall_back("Staging-Ordner: " + last_os_error_text());
    std::vector<std::size_t> all(wanted.size());
    for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
    std::vector<std::size_t> bad = stage_all(za->get(), wanted, all, manifest, staging.get());
    if (!bad.empty()) {
      // One more fetch of just those entries: a piece may have been damaged on the way.
      std::vector<ByteRange> again;
      // Uses the full extent, not the trimmed one, so bytes that came with the tail are fetched
      // anew too.
      for (std::size_t k : bad) again.push_back(wanted[k].extent);
      again = merge_ranges(std::move(again));
      // Raises the total along with the extra bytes, so that progress does not run past it;
      // outcome.planned keeps the first figure.
      for (const ByteRange& r : again) total += r.size();
      if (Status got = fetch_ranges(fetch, again); !got) return fall_back(got.error());
      // The second try reads through a new handle on the refetched bytes; `wanted` keeps the
      // indices, decoders and modes found by the first locate.
      Result<Zip> reopened = open_zip(archive.get(), size);
      if (!reopened) return fall_back(reopened.error());
      za = std::move(reopened).value();
      bad = stage_all(za->get(), wanted, bad, manifest, staging.get());
      if (!bad.empty())
        return fall_back(manifest.entries[wanted[bad.front()].entry].path +
                         " stimmt auch beim zweiten Mal nicht");
    }

    // From here on the live folder changes: mark it until the new state is recorded.
    if (Status marked = mark_incomplete(folder); !marked) return fall_back(marked.error());
    // Starts only after every wanted entry has passed its checks. Staging lies inside the target
    // folder, so a rename normally stays on one file system and replaces the old file in one step.
    // If one fails midway, earlier files are already new, and the marker set above stays.
    for (const Wanted& w : wanted) {
      std::vector<std::string> parts = split_name(manifest.entries[w.entry].path);
      std::vector<Fd> chain;
      int dir = open_folders(Target{root.get(), 0}, parts, parts.size() - 1, chain);
      if (dir < 0 || ::renameat(staging.get(), w.staged.c_str(), dir, parts.back().c_str()) != 0)
        return fall_back("Verschieben von " + manifest.entries[w.entry].path +
                         " fehlgeschlagen: " + last_os_error_text());
    }
  } else {
    // With nothing to fetch the marker is still needed, because folders, deletions and the record
    // may change below.
    app.emit("download-status", "Wird entpackt...");
    if (Status marked = mark_incomplete(folder); !marked) return fall_back(marked.error());
  }

  // plan_changes skips folder entries, so they are handled here with their full path, last part
  // included; a folder without files would otherwise be missed.
  for (const ManifestEntry& e : manifest.entries) {
    if (!is_folder_entry(e) || !usable_name(e.path, true)) continue;
    std::vector<std::string> parts = split_name(e.path);
    std::vector<Fd> chain;
    open_folders(Target{root.get(), 0}, parts, parts.size(), chain);
  }
  // The list holds only paths the manifest does not name, so no file just renamed into place is
  // deleted.
  delete_dropped(folder, plan.drop);
  // As after the whole download, a record that cannot be saved undoes nothing: the files are
  // current, and the next plan hashes those the old record no longer stamps.
  save_install_record(folder, record_installed(folder, manifest));
  ::unlink(temp.c_str());
  return outcome;
}

}  // namespace murvek
