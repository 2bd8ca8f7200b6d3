/*
 * Builds a release listing from a zip and checks a listing against the archive's raw bytes. The
 * first task goes through libzip for metadata and content. The second bypasses libzip: it gives
 * each entry a byte range derived from the header offsets, then reads the local header and decodes
 * the data from that range alone. This shows whether an entry can be unpacked from just its own
 * part of the file.
 */
#include "unzip/archive_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <vector>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/sha256.hpp"
#include "unzip/central_directory.hpp"
#include "unzip/entry_decoders.hpp"
#include "unzip/extract.hpp"
#include "unzip/zip_reader.hpp"

namespace murvek {

Result<GameRelease> describe_archive(const std::filesystem::path& archive,
                                     const std::string& version) {
  Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
    return fail("ZIP öffnen fehlgeschlagen: " + last_os_error_text());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  Result<Zip> opened = open_zip(fd.get(), size);
  if (!opened) return fail(opened.error());
  zip_t* za = opened.value().get();
  const auto count = static_cast<std::uint64_t>(zip_get_num_entries(za, 0));
  // The expected count ties these records to libzip's view, so index i below means the same entry
  // in both.
  auto records = directory_records(fd.get(), size, count);
  if (!records) return fail("ZIP lesen fehlgeschlagen: Das zentrale Verzeichnis ist nicht lesbar");

  GameRelease game;
  game.version = version;
  game.archive.name = archive.filename().string();
  game.archive.size = size;
  std::vector<char> buf(1 << 20);
  for (std::uint64_t i = 0; i < count; ++i) {
    zip_stat_t zs;
    if (zip_stat_index(za, i, 0, &zs) != 0) return entry_read_failed(zip_strerror(za));
    ManifestEntry e;
    e.path = zs.name ? zs.name : "";
    e.uncompressed_size = zs.size;
    e.compressed_size = zs.comp_size;
    e.crc32 = zs.crc;
    e.method = zs.comp_method;
    e.local_header_offset = (*records)[i].header_offset;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) == 0) {
      // A negative result means no mode to record, and e.mode then keeps its default.
      int mode = recorded_mode(opsys, attributes);
      if (mode >= 0) e.mode = static_cast<std::uint32_t>(mode);
    }
    // Declared outside the branch, so a folder gets the SHA-256 of empty input and not an empty
    // string.
    Sha256 sha;
    if (!e.path.ends_with('/')) {
      ZipFile zf(zip_fopen_index(za, i, 0));
      if (!zf) return entry_read_failed(zip_strerror(za));
      for (;;) {
        zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
        if (n < 0) return entry_read_failed(zip_file_strerror(zf.get()));
        if (n == 0) break;
        sha.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      }
    }
    e.sha256 = sha.hex_digest();
    game.entries.push_back(std::move(e));
  }
  if (!sha256_of_fd(fd.get(), game.archive.sha256))
    return fail("ZIP lesen fehlgeschlagen: " + last_os_error_text());
  return game;
}

// Returns one text per problem, and an empty list when nothing was found. Failing to open the
// archive or locate its directory ends the check at once; a bad entry is reported and the next one
// is tried.
std::vector<std::string> check_entry_ranges(const std::filesystem::path& archive,
                                            const GameRelease& game) {
  const std::string name = archive.filename().string();
  Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return {name + ": " + last_os_error_text()};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::optional<std::uint64_t> directory = directory_start(fd.get(), size);
  if (!directory) return {name + ": no central directory at its end"};
  std::vector<std::uint64_t> offsets;
  // Offsets are gathered in entry order, so ranges[i] below belongs to game.entries[i].
  for (const ManifestEntry& e : game.entries) offsets.push_back(e.local_header_offset);
  // One call for all: each sorts every header offset.
  const std::vector<ByteRange> ranges = entry_extents(offsets, *directory, offsets);
  // The decoded bytes are not kept: they go to the null device, and the hash is taken on the way.
  Fd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Buffers buf;
  std::vector<std::string> problems;
  for (std::size_t i = 0; i < game.entries.size(); ++i) {
    const ManifestEntry& e = game.entries[i];
    if (e.path.ends_with('/')) continue;
    const std::string what = name + ": " + e.path + " ";
    const ByteRange& range = ranges[i];
    std::uint8_t local[30];
    // The size test comes first, so the 30 fixed header bytes are read only if they fit in the
    // range. The signature is "PK" followed by 3 and 4.
    if (range.size() < sizeof local || !read_exact_at(fd.get(), local, sizeof local, range.begin) ||
        local[0] != 'P' || local[1] != 'K' || local[2] != 3 || local[3] != 4) {
      problems.push_back(what + "has no local header at offset " +
                         std::to_string(e.local_header_offset));
      continue;
    }
    const std::size_t name_len = local[26] | local[27] << 8;
    const std::size_t extra_len = local[28] | local[29] << 8;
    std::string stored(name_len, '\0');
    // Uses the lengths in the local header, since its extra field may differ from the one in the
    // central directory. With a range beginning at 1000, a name of 8 bytes and an extra field of
    // 4, the data starts at 1042.
    const std::uint64_t data = range.begin + sizeof local + name_len + extra_len;
    // A header can be well formed yet belong to another entry; comparing the stored name detects
    // that.
    if (!read_exact_at(fd.get(), stored.data(), name_len, range.begin + sizeof local) ||
        stored != e.path) {
      problems.push_back(what + "is not the entry whose local header is at its offset");
      continue;
    }
    // The first test keeps range.end - data from wrapping. If the range ends at 2000 and data is
    // 1042, up to 958 compressed bytes fit.
    if (data > range.end || e.compressed_size > range.end - data) {
      problems.push_back(what + "reaches beyond its range");
      continue;
    }
    Decoder decoder = decoder_for(e.method);
    // Methods only the zip reader decodes are taken from the fetched bytes by the reader.
    if (decoder == Decoder::reader) continue;
    EntryReader in(fd.get(), data, e.compressed_size);
    FileSink out(sink.get(), e.uncompressed_size);
    Sha256 sha;
    // Must be set before decoding starts, as the hash sees only what passes through the sink.
    out.observe([&](const std::uint8_t* p, std::size_t n) {
      sha.update(std::string_view(reinterpret_cast<const char*>(p), n));
    });
    Status decoded = decode_entry(decoder, in, out, buf, e.uncompressed_size);
    // Size and checksum matter only once decoding has succeeded; otherwise the decoder's own error
    // is the one reported. The digest is compared last, so an entry yields one problem at most.
    if (decoded) decoded = out.verify(e.crc32);
    if (!decoded)
      problems.push_back(what + "does not decode from its range: " + decoded.error());
    else if (sha.hex_digest() != e.sha256)
      problems.push_back(what + "decodes from its range to another SHA-256 than listed");
  }
  return problems;
}

}  // namespace murvek
