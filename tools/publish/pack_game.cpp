/*
 * Packs a game build into the release archive with libzip, then writes the version file that
 * announces it. pack_game checks its options, has collect list the build as sorted Items, and
 * hands each Item to add_item. File contents given to libzip as sources are read and written in
 * zip_close, so the build and the version buffer have to stay unchanged until then. Until
 * zip_close succeeds, a return discards the open archive and leaves an older one in place.
 */
#include "publish/pack_game.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/utf8.hpp"
#include "common/version_text.hpp"
#include "publish/release.hpp"
#include "publish/zstd_source.hpp"

namespace murvek::publish {

namespace {

namespace fs = std::filesystem;

// One file or folder of the game build, as it goes into the archive.
struct Item {
  std::string name;  // relative, '/'-separated; folders end in '/'
  fs::path path;
  mode_t mode;  // permission bits only
  std::uint64_t size;
  std::time_t mtime;
};

// Compares whole path components, so /a/build2 is not inside /a/build although the text starts the
// same. Equal paths count as inside. Both paths have to be absolute and resolved, as links and
// ".." are not followed here.
bool is_inside(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

// The build's files in name order, or why one of them cannot go into an archive the launcher
// unpacks faithfully.
Result<std::vector<Item>> collect(const fs::path& from) {
  std::vector<Item> items;
  std::error_code ec;
  // Without options the walk does not enter linked folders, and a folder it may not read is an
  // error, not a silent gap in the archive.
  fs::recursive_directory_iterator it(from, fs::directory_options::none, ec);
  if (ec) return fail("cannot read " + from.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail("cannot read " + from.string() + ": " + ec.message());
    const fs::path& path = it->path();
    std::string name = path.lexically_relative(from).generic_string();
    struct stat st;
    // lstat and not stat, so a link is seen as a link and refused below; stat would describe its
    // target.
    if (::lstat(path.c_str(), &st) != 0) return fail("cannot read " + path.string());
    if (!is_valid_utf8(name)) {
      return fail(path.string() + ": the file name is not UTF-8; rename it");
    }
    if (name.find('\\') != std::string::npos) {
      return fail(path.string() +
                  ": the file name holds a backslash, which unpackers read as a folder "
                  "separator; rename it");
    }
    if (S_ISLNK(st.st_mode)) {
      return fail(path.string() +
                  ": is a symbolic link, which the launcher cannot unpack; put the file "
                  "itself there or remove the link");
    }
    // The slash tells add_item that this is a folder, and it sorts "data/" ahead of "data/a.bin".
    if (S_ISDIR(st.st_mode)) {
      name += '/';
    } else if (!S_ISREG(st.st_mode)) {
      return fail(path.string() + ": is neither a file nor a folder");
    }
    // Keeps the permission bits and drops the file type and set-id bits: 0104755 becomes 0755.
    // add_item puts the type back.
    items.push_back({name, path, static_cast<mode_t>(st.st_mode & 0777),
                     static_cast<std::uint64_t>(st.st_size), st.st_mtime});
  }
  // The walk's order is unspecified; sorting by name gives the same build the same entry order
  // each time.
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.name < b.name; });
  return items;
}

std::string zip_failure(zip_t* za) { return zip_strerror(za); }

// Closes the archive without writing it, which is what leaves an older archive untouched when
// packing fails.
struct Discard {
  void operator()(zip_t* za) const { zip_discard(za); }
};

// Adds one Item with its compression, Unix mode and time. On failure the caller drops the whole
// archive, so a half-described entry needs no removal.
Status add_item(zip_t* za, const Item& item, const PackOptions& options) {
  constexpr zip_flags_t kName = ZIP_FL_ENC_UTF_8;
  bool folder = item.name.ends_with('/');
  mode_t mode = item.mode;
  zip_int64_t index;
  if (folder) {
    index = zip_dir_add(za, item.name.c_str(), kName);
  } else {
    // With zstd the level goes to the source itself; with deflate the source is the plain file and
    // libzip is told to compress it further down.
    zip_source_t* src = options.method == Method::zstd
                            ? zstd_file_source(za, item.path.string(), item.size, item.mtime,
                                               options.level ? options.level : 3)
                            : zip_source_file(za, item.path.c_str(), 0, -1);
    if (!src) return fail("cannot read " + item.path.string() + ": " + zip_failure(za));
    index = zip_file_add(za, item.name.c_str(), src, kName);
    // zip_file_add takes over the source only when it succeeds; after a failure it is still ours
    // to free.
    if (index < 0) zip_source_free(src);
  }
  if (index < 0) return fail("cannot add " + item.name + ": " + zip_failure(za));
  auto i = static_cast<zip_uint64_t>(index);
  if (!folder && options.method == Method::deflate &&
      zip_set_file_compression(za, i, ZIP_CM_DEFLATE,
                               static_cast<zip_uint32_t>(options.level ? options.level : 9)) != 0) {
    return fail("cannot compress " + item.name + ": " + zip_failure(za));
  }
  zip_uint32_t kind = folder ? S_IFDIR : S_IFREG;
  // Unix type and mode sit in the upper 16 bits, and 0x10 is the MS-DOS folder flag. A 0644 file
  // gives 0x81A40000, a 0755 folder 0x41ED0010.
  zip_uint32_t attributes = (kind | mode) << 16 | (folder ? 0x10 : 0);
  if (zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, attributes) != 0 ||
      zip_file_set_mtime(za, i, item.mtime, 0) != 0) {
    return fail("cannot add " + item.name + ": " + zip_failure(za));
  }
  return ok_status();
}

}  // namespace

Status pack_game(const PackOptions& options) {
  if (auto problem = version_argument_problem(options.version)) {
    return fail("the version \"" + options.version + "\" " + *problem);
  }
  std::error_code ec;
  if (!fs::is_directory(options.from, ec)) {
    return fail(options.from.string() + " is not a folder");
  }
  // Both paths are resolved so that is_inside compares real places even when one is given through
  // a link. The release folder may not exist yet, hence weakly_canonical.
  fs::path from = fs::canonical(options.from, ec);
  fs::path out = fs::weakly_canonical(fs::absolute(options.out, ec), ec);
  // Otherwise the next run would pack the previous release into the new archive.
  if (is_inside(out, from)) {
    return fail("the release folder " + options.out.string() + " lies inside the game build " +
                options.from.string() + "; put it elsewhere");
  }

  Result<std::vector<Item>> collected = collect(from);
  if (!collected) return fail(collected.error());
  std::vector<Item> items = std::move(collected).value();
  auto find = [&](std::string_view name) {
    return std::find_if(items.begin(), items.end(),
                        [&](const Item& item) { return item.name == name; });
  };
  // Item names are relative to the build, so an exact match means the executable lies at the top.
  auto game = find(kGameExecutable);
  if (game == items.end()) {
    std::string message = "no " + std::string(kGameExecutable) + " directly in " +
                          options.from.string() + ": the launcher starts it from there";
    // An executable in Linux/ makes the message suggest --from GAME_BUILD/Linux. Folder items end
    // in '/' and have an empty filename, so they cannot match.
    for (const Item& item : items) {
      if (fs::path(item.name).filename() == kGameExecutable) {
        fs::path inner = options.from / fs::path(item.name).parent_path();
        message += "; did you mean --from " + inner.string() + "?";
        break;
      }
    }
    return fail(message);
  }
  // Sets the execute bits whatever the build had, 0644 becoming 0755. It has to happen before the
  // erase below, which can invalidate `game`.
  game->mode |= 0111;
  // The archive's own version.txt is the one the launcher records; it always says the version.
  if (auto old = find(kArchiveVersionFile); old != items.end()) items.erase(old);

  // Only now, so a refused build does not leave a new release folder behind.
  fs::create_directories(out, ec);
  if (ec) return fail("cannot create " + options.out.string() + ": " + ec.message());

  fs::path archive = out / std::string(kGameArchive);
  int error = 0;
  // ZIP_TRUNCATE starts from an empty archive; without it, entries of an older release would stay
  // in.
  std::unique_ptr<zip_t, Discard> za(zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!za) {
    // No archive handle exists to ask for the reason, so the text is made from the bare error
    // code.
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail("cannot create " + archive.string() + ": " + why);
  }
  for (const Item& item : items) {
    if (Status added = add_item(za.get(), item, options); !added) return added;
  }
  std::string version_text = options.version + "\n";
  // The final 0 means libzip neither copies nor frees the buffer, so version_text has to live
  // until zip_close.
  zip_source_t* src = zip_source_buffer(za.get(), version_text.data(), version_text.size(), 0);
  zip_int64_t index =
      src ? zip_file_add(za.get(), std::string(kArchiveVersionFile).c_str(), src, ZIP_FL_ENC_UTF_8)
          : -1;
  if (index < 0) {
    if (src) zip_source_free(src);
    return fail("cannot add version.txt: " + zip_failure(za.get()));
  }
  zip_file_set_external_attributes(za.get(), static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                   (S_IFREG | 0644u) << 16);
  // libzip writes a temporary file and renames it over the archive when complete.
  if (zip_close(za.get()) != 0) {
    return fail("cannot write " + archive.string() + ": " + zip_failure(za.get()));
  }
  // A successful zip_close has freed the handle, so the deleter must not run on it. After a failed
  // one the handle is still valid and the deleter discards it.
  za.release();
  ::chmod(archive.c_str(), 0644);
  // Last, so the served version never names an archive that is not there yet.
  return write_file_atomically(out, kGameVersionFile, version_text);
}

}  // namespace murvek::publish
