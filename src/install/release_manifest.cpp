/*
 * Converts a release's archive listing between its JSON text and a ReleaseManifest, and builds the
 * same structure from a zip on disk. Parsing is all or nothing: one unusable entry or a value of
 * the wrong type rejects the whole text. Writing produces the flat form that parsing accepts, so
 * the two have to change together. Describing an archive pairs what libzip reports for an entry
 * with the raw directory record at the same index, then hashes the decoded content and finally the
 * whole file.
 */
#include "install/release_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/sha256.hpp"
#include "install/entry_decoders.hpp"
#include "install/zip_names.hpp"
#include "install/zip_source.hpp"

namespace murvek {

namespace {

using json = nlohmann::json;

// Upper-case hex fails too, so digests can be compared as plain strings.
bool is_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Absent numbers become 0, while a value of the wrong type makes value() throw, which
// parse_release_manifest catches. A file needs a well-formed digest; a folder passes without one.
std::optional<ManifestEntry> read_entry(const json& e) {
  if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) return std::nullopt;
  ManifestEntry out;
  out.path = e["path"].get<std::string>();
  out.size = e.value("size", std::uint64_t{0});
  out.compressed_size = e.value("compressed_size", std::uint64_t{0});
  out.crc32 = e.value("crc32", std::uint32_t{0});
  out.sha256 = e.value("sha256", std::string());
  out.method = e.value("method", 0);
  out.header_offset = e.value("local_header_offset", std::uint64_t{0});
  if (!is_folder_entry(out) && !is_hex_digest(out.sha256)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<ReleaseManifest> parse_release_manifest(std::string_view text) {
  // With exceptions turned off here, malformed text yields a discarded value instead of throwing.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  try {
    // Both wrappers are optional: the fields may sit under "game" and "archive", or directly in
    // the enclosing object. If "game" is no object, the value() call below throws and the result
    // is none.
    const json& game = doc.contains("game") ? doc["game"] : doc;
    const json& archive = game.contains("archive") ? game["archive"] : game;
    ReleaseManifest m;
    m.game_version = game.value("version", std::string());
    m.archive_size = archive.value("size", std::uint64_t{0});
    m.archive_sha256 = archive.value("sha256", std::string());
    // A missing archive size reads as 0 and is refused here, as is a listing without an entries
    // array.
    if (!archive.contains("entries") || !archive["entries"].is_array() || m.archive_size == 0)
      return std::nullopt;
    for (const json& e : archive["entries"]) {
      std::optional<ManifestEntry> entry = read_entry(e);
      if (!entry) return std::nullopt;
      m.entries.push_back(std::move(*entry));
    }
    return m;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::string release_manifest_json(const ReleaseManifest& m) {
  // ordered_json keeps the keys in the order they are assigned; plain json would sort them.
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const ManifestEntry& e : m.entries) {
    nlohmann::ordered_json j;
    j["path"] = e.path;
    j["size"] = e.size;
    j["compressed_size"] = e.compressed_size;
    j["crc32"] = e.crc32;
    // Folders carry no digest, and read_entry does not ask for one.
    if (!is_folder_entry(e)) j["sha256"] = e.sha256;
    j["method"] = e.method;
    j["local_header_offset"] = e.header_offset;
    entries.push_back(std::move(j));
  }
  // There is no "game" wrapper, so parse_release_manifest takes its fallback and reads the version
  // from the top level.
  nlohmann::ordered_json doc;
  doc["version"] = m.game_version;
  doc["archive"]["size"] = m.archive_size;
  doc["archive"]["sha256"] = m.archive_sha256;
  doc["archive"]["entries"] = std::move(entries);
  return doc.dump(1);
}

Result<ReleaseManifest> describe_archive(const std::filesystem::path& archive,
                                         const std::string& version) {
  Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
    return fail("ZIP öffnen fehlgeschlagen: " + last_os_error_text());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  Result<Zip> za = open_zip(fd.get(), size);
  if (!za) return fail(za.error());
  // libzip's entry count tells read_directory which directory to accept, so both views describe
  // the same records.
  const auto count = static_cast<std::uint64_t>(zip_get_num_entries(za.value().get(), 0));
  auto records = read_directory(fd.get(), size, count);
  if (!records) return fail("ZIP lesen fehlgeschlagen: Das zentrale Verzeichnis ist nicht lesbar");

  ReleaseManifest m;
  m.game_version = version;
  m.archive_size = size;
  std::vector<std::uint8_t> buf(1 << 20);
  for (std::uint64_t i = 0; i < count; ++i) {
    zip_stat_t zs;
    if (zip_stat_index(za.value().get(), i, 0, &zs) != 0)
      return entry_read_failed(zip_strerror(za.value().get()));
    ManifestEntry e;
    e.path = zs.name ? zs.name : "";
    e.size = zs.size;
    e.compressed_size = zs.comp_size;
    e.crc32 = zs.crc;
    e.method = zs.comp_method;
    // Valid because the records come in directory order and number exactly count, matching
    // libzip's indexes.
    e.header_offset = (*records)[i].header_offset;
    if (!is_folder_entry(e)) {
      ZipFile zf(zip_fopen_index(za.value().get(), i, 0));
      if (!zf) return entry_read_failed(zip_strerror(za.value().get()));
      Sha256 sha;
      for (;;) {
        // zip_fread returns decoded bytes, so the digest covers the content and not its compressed
        // form; 0 marks the end of the entry.
        zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
        if (n < 0) return entry_read_failed(zip_file_strerror(zf.get()));
        if (n == 0) break;
        sha.update(buf.data(), static_cast<std::size_t>(n));
      }
      e.sha256 = sha.hex();
    }
    m.entries.push_back(std::move(e));
  }
  std::optional<std::string> whole = sha256_of_fd(fd.get());
  if (!whole) return fail("ZIP lesen fehlgeschlagen: " + last_os_error_text());
  m.archive_sha256 = *whole;
  return m;
}

}  // namespace murvek
