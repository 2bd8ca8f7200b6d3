/*
 * Turns a zip into a manifest-style description and checks such a description against the file
 * again. list_archive pairs the raw directory records with the zip reader's entries by index,
 * decodes the files into /dev/null and hashes the bytes on the way. same_place and game_release
 * work on that listing alone, and describe_archive chains listing and conversion, stopping at an
 * unreadable entry. check_entry_ranges goes the other way: it takes offsets, sizes and hashes from
 * a GameRelease and decodes files straight from their byte ranges, without opening the zip reader.
 */
#include "unzip/archive_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/player_text.hpp"
#include "common/sha256.hpp"
#include "unzip/central_directory.hpp"
#include "unzip/entry_decoders.hpp"
#include "unzip/entry_name.hpp"
#include "unzip/extract.hpp"
#include "unzip/folder_tree.hpp"
#include "unzip/zip_reader.hpp"

namespace murvek {

namespace {

constexpr std::uint16_t kEncrypted = 0x0001;  // general purpose flag

// The name the unpacker goes by: the raw bytes, or the reader's where it shows them otherwise.
std::string unpacked_name(const ZipDirectory& dir, const DirectoryRecord& r, zip_t* za,
                          std::size_t index) {
  // A name with a NUL keeps its raw bytes, since the reader would show a blank there; list_archive
  // skips such an entry but still lists it.
  if (r.name_needs_reader && !r.name_has_nul) {
    if (const char* name = zip_get_name(za, index, 0)) return name;
  }
  return std::string(dir.name(r));
}

// Decodes the entry as the unpacker does, into nothing, for the SHA-256 of its bytes.
Status hash_entry(int fd, zip_t* za, std::size_t index, const DirectoryRecord& r, Decoder decoder,
                  int sink, Buffers& buf, std::string& sha256) {
  ZipFile zf;
  // A data_offset of 0 means find_overlap found no local header to compute it from. The reader
  // then locates the data, and ZIP_FL_COMPRESSED makes it hand over the bytes still packed, so
  // that our own decoder runs on them.
  if (decoder == Decoder::reader || r.data_offset == 0) {
    zf.reset(zip_fopen_index(za, index, decoder == Decoder::reader ? 0 : ZIP_FL_COMPRESSED));
    if (!zf) return entry_read_failed(zip_strerror(za));
  }
  EntryReader in = zf ? EntryReader(zf.get()) : EntryReader(fd, r.data_offset, r.compressed_size);
  FileSink out(sink, r.size);
  Sha256 sha;
  // Must be set before decode_entry runs, as the hash is built from the bytes passing through the
  // sink.
  out.observe([&](const std::uint8_t* p, std::size_t n) {
    sha.update(std::string_view(reinterpret_cast<const char*>(p), n));
  });
  if (Status s = decode_entry(decoder, in, out, buf, r.size); !s) return s;
  // libzip checks the CRC itself when it decompresses an entry; for our decoders it has to be
  // compared here.
  if (decoder != Decoder::reader) {
    if (Status s = out.verify(r.crc); !s) return s;
  }
  sha256 = sha.hex_digest();
  return ok_status();
}

}  // namespace

Result<ArchiveListing> list_archive(const std::filesystem::path& archive) {
  Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  // fstat is not tried on a failed open, so the error text is still that of open.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
    return fail(FailureKind::zip_open, last_os_error_text());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The reader names what the unpacker takes its names from and decodes what it leaves to it;
  // an archive it refuses the unpacker refuses too.
  Result<Zip> opened = open_zip(fd.get(), size);
  if (!opened) return opened.failure();
  zip_t* za = opened.value().get();
  std::optional<ZipDirectory> dir = read_directory(fd.get(), size);
  // Records and reader entries are matched by index from here on, so differing counts would pair
  // one entry's name with another's data.
  if (!dir || dir->records.size() != static_cast<std::uint64_t>(zip_get_num_entries(za, 0)))
    return fail(FailureKind::zip_read, reason_form(ReasonKind::central_directory));
  // Besides looking for overlaps, this fills each record's data_offset, which hash_entry relies
  // on, so it has to run before the loop. Indexes are reported counting from 1: 0 and 2 become 1
  // and 3.
  if (auto overlap = find_overlap(fd.get(), dir->records)) {
    return fail(FailureKind::zip_read,
                reason_text(ReasonKind::entries_overlap, {std::to_string(overlap->first + 1),
                                                          std::to_string(overlap->second + 1)}));
  }

  ArchiveListing listing;
  listing.archive.name = archive.filename().string();
  listing.archive.size = size;
  Fd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Buffers buf;
  const std::string empty_hash = sha256_hex("");
  for (std::size_t i = 0; i < dir->records.size(); ++i) {
    const DirectoryRecord& r = dir->records[i];
    const std::string name = unpacked_name(*dir, r, za, i);
    const bool folder = folder_entry(name, r.opsys, r.attributes);
    ListedEntry le;
    ManifestEntry& e = le.entry;
    le.name_has_nul = r.name_has_nul;
    le.encrypted = (r.flags & kEncrypted) != 0;
    // Unix archivers keep the file mode in the upper 16 bits of the attributes: 0xA1FF0000 gives
    // 0xA1FF, octal 120777, whose type bits 120000 mean a symbolic link.
    le.symlink = r.opsys == ZIP_OPSYS_UNIX && ((r.attributes >> 16) & S_IFMT) == S_IFLNK;
    const std::string normal = normal_entry_name(name);
    le.skipped = r.name_has_nul || !usable_name(name, folder) || normal.empty();
    e.path = le.skipped ? name : normal + (folder ? "/" : "");
    // A folder's slash is its own spelling.
    std::string_view bare = name;
    // With "data/" normalised to "data", the path is "data/" again and raw_name stays empty;
    // without this step the slash alone would count as another spelling.
    if (folder && bare.ends_with('/')) bare.remove_suffix(1);
    if (!le.skipped && normal != bare) le.raw_name = name;
    e.compressed_size = r.compressed_size;
    e.uncompressed_size = r.size;
    e.crc32 = r.crc;
    e.method = r.method;
    e.local_header_offset = r.header_offset;
    if (!folder) {
      // A negative mode means none is to be recorded, and the field keeps its default.
      if (int mode = recorded_mode(r.opsys, r.attributes); mode >= 0)
        e.mode = static_cast<std::uint32_t>(mode);
    }
    if (folder) {
      e.sha256 = empty_hash;
    } else if (!le.skipped) {
      // An encrypted entry goes to the reader, which refuses it without a password.
      Decoder decoder = le.encrypted ? Decoder::reader : decoder_for(r.method);
      Status hashed = hash_entry(fd.get(), za, i, r, decoder, sink.get(), buf, e.sha256);
      // The failure is kept with the entry and the loop goes on, so one bad entry does not hide
      // the rest. Skipped files are never decoded and carry no reason here.
      if (!hashed) le.unreadable = hashed.error();
    }
    // `e` refers into `le`, so nothing may use it after this move.
    listing.entries.push_back(std::move(le));
  }
  if (!sha256_of_fd(fd.get(), listing.archive.sha256))
    return fail(FailureKind::zip_read, last_os_error_text());
  return listing;
}

// Sorting by path without the folder slash puts equal places side by side, so comparing neighbours
// is enough. The pair found is the lowest in path order: for "b", "a/", "b", "a" the order is 1,
// 3, 0, 2 and the answer is 1 and 3. Comparison is bytewise, so "A" and "a" are different places.
std::optional<std::pair<std::size_t, std::size_t>> same_place(const ArchiveListing& listing) {
  std::vector<std::size_t> order;
  auto place = [&](std::size_t i) {
    std::string_view path = listing.entries[i].entry.path;
    return path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
  };
  for (std::size_t i = 0; i < listing.entries.size(); ++i) {
    if (!listing.entries[i].skipped) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return place(a) < place(b); });
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (place(order[k]) == place(order[k - 1])) return std::minmax(order[k - 1], order[k]);
  }
  return std::nullopt;
}

// Drops skipped entries only; unreadable ones stay in, so a caller that cannot accept them has to
// look at `unreadable` first, as describe_archive does.
GameRelease game_release(const ArchiveListing& listing, const std::string& version) {
  GameRelease game;
  game.version = version;
  game.archive = listing.archive;
  for (const ListedEntry& le : listing.entries) {
    if (!le.skipped) game.entries.push_back(le.entry);
  }
  return game;
}

Result<GameRelease> describe_archive(const std::filesystem::path& archive,
                                     const std::string& version) {
  Result<ArchiveListing> listing = list_archive(archive);
  if (!listing) return listing.failure();
  for (const ListedEntry& le : listing.value().entries) {
    if (!le.unreadable.empty()) return fail(le.unreadable);
  }
  return game_release(listing.value(), version);
}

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
  for (const ManifestEntry& e : game.entries) offsets.push_back(e.local_header_offset);
  // One call for all: each sorts every header offset.
  const std::vector<ByteRange> ranges = entry_extents(offsets, *directory, offsets);
  Fd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Buffers buf;
  std::vector<std::string> problems;
  for (std::size_t i = 0; i < game.entries.size(); ++i) {
    const ManifestEntry& e = game.entries[i];
    if (e.path.ends_with('/')) continue;
    const std::string what = name + ": " + e.path + " ";
    const ByteRange& range = ranges[i];
    std::uint8_t local[30];
    if (range.size() < sizeof local || !read_exact_at(fd.get(), local, sizeof local, range.begin) ||
        local[0] != 'P' || local[1] != 'K' || local[2] != 3 || local[3] != 4) {
      problems.push_back(what + "has no local header at offset " +
                         std::to_string(e.local_header_offset));
      continue;
    }
    const std::size_t name_len = local[26] | local[27] << 8;
    const std::size_t extra_len = local[28] | local[29] << 8;
    std::string stored(name_len, '\0');
    // Name and extra lengths come from the local header, whose extra field may differ from the
    // directory's. A header at 1000 with a 9-byte name and 4 extra bytes puts the data at 1043.
    const std::uint64_t data = range.begin + sizeof local + name_len + extra_len;
    if (!read_exact_at(fd.get(), stored.data(), name_len, range.begin + sizeof local) ||
        (stored != e.path && normal_entry_name(stored) != e.path)) {
      problems.push_back(what + "is not the entry whose local header is at its offset");
      continue;
    }
    // The first test keeps the unsigned subtraction in the second from wrapping round when the
    // name and extra field already pass the end of the range.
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
    out.observe([&](const std::uint8_t* p, std::size_t n) {
      sha.update(std::string_view(reinterpret_cast<const char*>(p), n));
    });
    Status decoded = decode_entry(decoder, in, out, buf, e.uncompressed_size);
    // Runs only after a successful decode, so an earlier error text is not replaced; the hash is
    // compared only once size and CRC handling have passed.
    if (decoded) decoded = out.verify(e.crc32);
    if (!decoded)
      problems.push_back(what + "does not decode from its range: " + decoded.error());
    else if (sha.hex_digest() != e.sha256)
      problems.push_back(what + "decodes from its range to another SHA-256 than listed");
  }
  return problems;
}

}  // namespace murvek
