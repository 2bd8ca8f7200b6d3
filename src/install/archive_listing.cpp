/*
 * Builds a GameRelease from a ZIP on disk: libzip supplies names, sizes, CRCs and contents, a
 * separate pass over the central directory supplies header offsets, and both work on one
 * descriptor. Entries keep the archive's order, and a failed read ends the whole listing with an
 * error.
 */
#include "install/archive_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <vector>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/sha256.hpp"
#include "install/entry_decoders.hpp"
#include "install/extract.hpp"
#include "install/zip_names.hpp"
#include "install/zip_source.hpp"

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
  // libzip's entry data has no local header offset, hence this second read; record i must belong
  // to libzip's entry i.
  auto records = read_directory(fd.get(), size, count);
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
      // A negative result means no usable mode, and e.mode then keeps its default.
      int mode = recorded_mode(opsys, attributes);
      if (mode >= 0) e.mode = static_cast<std::uint32_t>(mode);
    }
    Sha256 sha;
    if (!e.path.ends_with('/')) {
      // Opened without ZIP_FL_COMPRESSED, so the digest covers the unpacked content and can be
      // compared with a hash of the installed file.
      ZipFile zf(zip_fopen_index(za, i, 0));
      if (!zf) return entry_read_failed(zip_strerror(za));
      for (;;) {
        zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
        if (n < 0) return entry_read_failed(zip_file_strerror(zf.get()));
        if (n == 0) break;
        sha.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      }
    }
    // For a name ending in a slash nothing was read, so this is the digest of empty input.
    e.sha256 = sha.hex_digest();
    game.entries.push_back(std::move(e));
  }
  if (!sha256_of_fd(fd.get(), game.archive.sha256))
    return fail("ZIP lesen fehlgeschlagen: " + last_os_error_text());
  return game;
}

}  // namespace murvek
