/*
 * Builds releases in temporary folders and compares what packing, checking, publishing and signing
 * make of them. The game tests pack a small build tree, unpack the archive again and compare
 * contents and modes. The check tests start from a release with no findings, spoil one thing in it
 * and expect one finding. Archives that a normal packer would not write come from a small zip
 * writer here, which also supplies the good release. The command tests run the tool through the
 * shell and judge it by exit status and by the files it leaves; a release has to be complete
 * before it is signed.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "publish/appimage.hpp"
#include "publish/check.hpp"
#include "publish/pack_game.hpp"
#include "publish/release.hpp"
#include "publish/signing.hpp"
#include "support/temp_dir.hpp"
#include "unzip/extract.hpp"

namespace murvek::publish {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask keeps
// the set-id and sticky bits next to the permissions, so a comparison with 0755 also proves that
// none of those is set.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The mode is set by chmod after writing because a mode given at creation would be narrowed by the
// umask. A failed ASSERT leaves just this helper; the calling test goes on and fails later.
void write_mode(const fs::path& path, const std::string& content, mode_t mode) {
  fs::create_directories(path.parent_path());
  write_file(path, content);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A small game build: the executable, a script and data that keep their modes, a nested folder.
void make_game(const fs::path& root) {
  write_mode(root / "MurvekLite.x86_64", std::string(5000, 'x'), 0755);
  // 0750 here and 0600 below differ from the usual 0755 and 0644, so a packer or unpacker that
  // fell back to default modes would be noticed.
  write_mode(root / "tools" / "crash-report.sh", "#!/bin/sh\necho report\n", 0750);
  write_mode(root / "MurvekLite_Data" / "level1.dat", std::string(300000, 'L'), 0644);
  write_mode(root / "MurvekLite_Data" / "secret.cfg", "key=1\n", 0600);
  // Stays empty on purpose: no file path implies this folder, so it comes out of the archive only
  // if it has an entry of its own.
  fs::create_directories(root / "MurvekLite_Data" / "Saves");
}

// The entries' names and compression methods as libzip lists them.
std::vector<std::pair<std::string, int>> listing(const fs::path& archive) {
  int error = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(za, nullptr);
  std::vector<std::pair<std::string, int>> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // The name is copied into a std::string because st.name points into memory owned by the
    // archive handle, which is gone after zip_discard. Discarding closes the archive without
    // writing anything back.
    out.emplace_back(st.name, st.comp_method);
  }
  zip_discard(za);
  return out;
}

TEST(PublishGame, ArchiveUnpacksToTheBuildWithModesAndVersion) {
  for (Method method : {Method::zstd, Method::deflate}) {
    SCOPED_TRACE(method == Method::zstd ? "zstd" : "deflate");
    TempDir dir;
    make_game(dir / "build");
    // An executable that lost its bit on the way, and a stale version file of the build.
    ASSERT_EQ(::chmod((dir / "build" / "MurvekLite.x86_64").c_str(), 0644), 0);
    // Differs from the version passed to pack_game, so the later comparisons with "0.2.0" show
    // that the given version wins over a file found in the build.
    write_file(dir / "build" / "version.txt", "0.0.1-dev\n");

    ASSERT_TRUE(pack_game({dir / "build", "0.2.0", dir / "release", method}).ok());
    EXPECT_EQ(read_file(dir / "release" / "version.txt"), "0.2.0\n");

    fs::path archive = dir / "release" / "MurvekLite_linux.zip";
    for (const auto& [name, comp] : listing(archive)) {
      // Folder entries and version.txt are left out of the comparison: the chosen method is only
      // required of the other files. 93 below is the ZIP method number for Zstandard.
      if (name.ends_with('/') || name == "version.txt") continue;
      EXPECT_EQ(comp, method == Method::zstd ? 93 : ZIP_CM_DEFLATE) << name;
    }
    // Unpacking works on a copy, so the check of the release folder at the end does not depend on
    // what extract_archive does with its input.
    fs::copy_file(archive, dir / "copy.zip");
    ASSERT_TRUE(extract_archive(dir / "copy.zip", dir / "installed").ok());
    fs::path game = dir / "installed";
    EXPECT_EQ(read_file(game / "version.txt"), "0.2.0\n");
    // The build's file was set to 0644 above, yet the installed one has to be 0755: packing must
    // restore the lost executable bit, while the script's 0750 and the config's 0600 pass through
    // unchanged.
    EXPECT_EQ(mode_of(game / "MurvekLite.x86_64"), 0755u);
    EXPECT_EQ(mode_of(game / "tools" / "crash-report.sh"), 0750u);
    EXPECT_EQ(mode_of(game / "MurvekLite_Data" / "secret.cfg"), 0600u);
    EXPECT_EQ(read_file(game / "MurvekLite_Data" / "level1.dat"), std::string(300000, 'L'));
    EXPECT_TRUE(fs::is_directory(game / "MurvekLite_Data" / "Saves"));
    // Limited to the game half, as this folder holds no launcher files and a full check would
    // report them.
    EXPECT_EQ(check_release(dir / "release", Scope::game), std::vector<std::string>{});
  }
}

// A large file's Zstandard entry is a run of frames of at most 8 MiB of content each, where an
// interrupted install can go on; every reader takes the run as one stream.
TEST(PublishGame, LargeZstdEntriesAreFramesOfBoundedContent) {
  TempDir dir;
  make_game(dir / "build");
  std::string big(20 << 20, '\0');
  std::uint32_t seed = 7;
  // Each 4096-byte block gets a new base value from a fixed-seed generator, and the bytes in it
  // cycle through seven values above that base. The data therefore compresses well, is the same on
  // every run, and still differs between blocks, so a lost or swapped block shows in the
  // comparison.
  for (std::size_t i = 0; i < big.size(); ++i) {
    if (i % 4096 == 0) seed = seed * 1103515245u + 12345u;
    big[i] = static_cast<char>((seed >> 24) + i % 7);
  }
  write_file(dir / "build" / "MurvekLite_Data" / "big.pak", big);
  ASSERT_TRUE(pack_game({dir / "build", "0.2.0", dir / "release", Method::zstd, 1}).ok());
  const fs::path archive = dir / "release" / "MurvekLite_linux.zip";

  int error = 0;
  // ZIP_CHECKCONS makes libzip compare the headers with each other while opening, so an archive
  // whose local and central records disagree already fails here.
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(za, nullptr) << error;
  zip_stat_t st;
  ASSERT_EQ(zip_stat(za, "MurvekLite_Data/big.pak", 0, &st), 0);
  std::string raw(st.comp_size, '\0');
  // ZIP_FL_COMPRESSED returns the entry's bytes as stored, without decoding. The frame walk below
  // needs exactly these, and their number is st.comp_size.
  zip_file_t* zf = zip_fopen_index(za, st.index, ZIP_FL_COMPRESSED);
  ASSERT_NE(zf, nullptr);
  EXPECT_EQ(zip_fread(zf, raw.data(), raw.size()), static_cast<zip_int64_t>(raw.size()));
  zip_fclose(zf);
  // libzip can be built without Zstandard, so its own decoding is compared only where it has it;
  // the second argument 0 asks about decompression. The checks with the zstd library below run in
  // either case.
  if (zip_compression_method_supported(93, 0)) {
    std::string decoded(big.size(), '\0');
    zf = zip_fopen_index(za, st.index, 0);
    ASSERT_NE(zf, nullptr);
    EXPECT_EQ(zip_fread(zf, decoded.data(), decoded.size()), static_cast<zip_int64_t>(big.size()));
    zip_fclose(zf);
    EXPECT_TRUE(decoded == big) << "libzip's own decoding differs";
  }
  zip_discard(za);

  std::vector<unsigned long long> frames;
  // Steps from frame to frame by compressed length and has to land exactly on the end of the data;
  // stray bytes between or after frames stop it with an error. The error test comes before the
  // step because a zstd error code is a huge size_t.
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t n = ZSTD_findFrameCompressedSize(raw.data() + at, raw.size() - at);
    ASSERT_FALSE(ZSTD_isError(n)) << "no frame at " << at;
    frames.push_back(ZSTD_getFrameContentSize(raw.data() + at, n));
    at += n;
  }
  // 20 MiB split at 8 MiB gives 8, 8 and a rest of 4. The sizes come from the frame headers, so a
  // frame that did not record its content size would fail here too.
  EXPECT_EQ(frames, (std::vector<unsigned long long>{8 << 20, 8 << 20, 4 << 20}));
  // ZSTD_decompress decodes consecutive frames in one call and returns their total size. The spare
  // byte leaves room for one byte too many, which then shows as a wrong size; it is cut off before
  // the contents are compared.
  std::string decoded(big.size() + 1, '\0');
  EXPECT_EQ(ZSTD_decompress(decoded.data(), decoded.size(), raw.data(), raw.size()), big.size());
  decoded.resize(big.size());
  EXPECT_TRUE(decoded == big) << "the frames decode to other bytes";

  fs::copy_file(archive, dir / "copy.zip");
  ASSERT_TRUE(extract_archive(dir / "copy.zip", dir / "installed").ok());
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 20 MiB.
  EXPECT_TRUE(read_file(dir / "installed" / "MurvekLite_Data" / "big.pak") == big);
  EXPECT_EQ(check_release(dir / "release", Scope::game), std::vector<std::string>{});
}

// Each case spoils a fresh copy of the good build and expects part of the message. Neither the
// archive nor version.txt may exist afterwards, so a refusal has to come before the first output
// file or clean up after itself.
TEST(PublishGame, RefusesBuildsTheLauncherWouldMishandleAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& build)> spoil;
    std::string version;
    std::string expected;  // part of the message
  };
  const std::vector<Case> cases = {
      {"game a folder too deep",
       [](const fs::path& b) {
         // The folder has to exist before the rename, which does not create the target's parent.
         fs::create_directories(b / "MurvekLite");
         fs::rename(b / "MurvekLite.x86_64", b / "MurvekLite" / "MurvekLite.x86_64");
       },
       "0.2.0", "did you mean --from"},
      {"symbolic link", [](const fs::path& b) { fs::create_symlink("level1.dat", b / "link"); },
       "0.2.0", "is a symbolic link"},
      {"empty version", [](const fs::path&) {}, " ", "is empty"},
      {"two-line version", [](const fs::path&) {}, "0.2.0\n0.2.1", "more than one line"},
      {"version with a trailing blank", [](const fs::path&) {}, "0.2.0 ", "white space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_game(dir / "build");
    c.spoil(dir / "build");
    Status packed = pack_game({dir / "build", c.version, dir / "release"});
    ASSERT_FALSE(packed.ok());
    EXPECT_NE(packed.error().find(c.expected), std::string::npos) << packed.error();
    EXPECT_FALSE(fs::exists(dir / "release" / "MurvekLite_linux.zip"));
    EXPECT_FALSE(fs::exists(dir / "release" / "version.txt"));
  }
  TempDir dir;
  make_game(dir / "build");
  // An output folder within the build would make the archive part of the tree that is being
  // packed, so it is refused even though the build itself is good.
  Status inside = pack_game({dir / "build", "0.2.0", dir / "build" / "release"});
  ASSERT_FALSE(inside.ok());
  EXPECT_NE(inside.error().find("lies inside"), std::string::npos) << inside.error();
}

// --- zips written byte by byte, for what no packer should write -----------------------------

constexpr std::uint16_t kUnixHost = 3 << 8 | 20;

// Name and data alone give a stored, unencrypted regular file with mode 0644. The mode includes
// the file type bits: 0100000 for a file, 0120000 for a link, 040000 for a folder. Method and
// flags are only written into the headers; the data is never compressed or encrypted to match
// them.
struct RawEntry {
  std::string name;  // may hold a NUL byte
  std::string data;
  std::uint32_t mode = 0100644;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
};

// ZIP fields are little-endian, so the low byte goes first whatever the host's byte order: 0x1234
// is appended as 34 12. Bits above the sixteenth are dropped.
void put16(std::string& o, unsigned v) {
  o += static_cast<char>(v & 0xff);
  o += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& o, std::uint32_t v) {
  put16(o, v & 0xffff);
  put16(o, v >> 16);
}

// Collects the local headers with their data in `out` and the central directory in `dir`, then
// joins them and adds the end record. Nothing is validated, so the odd names, methods and modes of
// the cases arrive in the file as given. Sizes and offsets are plain 32-bit fields without ZIP64,
// which is enough for these tiny entries.
void write_raw_zip(const fs::path& path, const std::vector<RawEntry>& entries) {
  std::string out;
  std::string dir;
  for (const RawEntry& e : entries) {
    // Taken before the local header is appended, because the central directory has to point at the
    // header's first byte. With good_entries the first entry takes 30 header bytes, 17 for the
    // name and 4 for the data, so the second starts at 51.
    auto offset = static_cast<std::uint32_t>(out.size());
    auto crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()));
    // The 26 bytes that a local header and a central record share in the same order. Writing both
    // through one lambda keeps them in agreement, so a finding comes from the spoiled value and
    // not from headers that contradict each other. Both size fields hold the data's length, as
    // nothing is compressed.
    auto common = [&](std::string& o) {
      put16(o, 20);
      put16(o, e.flags);
      put16(o, e.method);
      put16(o, 0);
      // A DOS date of day 1, month 1, year 1980: zero would name no valid day or month.
      put16(o, 0x21);
      put32(o, crc);
      put32(o, static_cast<std::uint32_t>(e.data.size()));
      put32(o, static_cast<std::uint32_t>(e.data.size()));
      put16(o, static_cast<unsigned>(e.name.size()));
      put16(o, 0);
    };
    put32(out, 0x04034b50);
    common(out);
    out += e.name + e.data;
    put32(dir, 0x02014b50);
    // The high byte 3 names Unix as the creating system, which tells readers to take the upper
    // half of the external attributes as a Unix mode.
    put16(dir, kUnixHost);
    common(dir);
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    // The mode belongs in the upper 16 bits: 0100755 is 0x81ED and is written as 0x81ED0000.
    put32(dir, e.mode << 16);
    put32(dir, offset);
    dir += e.name;
  }
  auto dir_offset = static_cast<std::uint32_t>(out.size());
  out += dir;
  put32(out, 0x06054b50);
  put32(out, 0);
  // The format wants the count twice, for this disk and for the whole archive; with a single disk
  // they are equal.
  put16(out, static_cast<unsigned>(entries.size()));
  put16(out, static_cast<unsigned>(entries.size()));
  put32(out, static_cast<std::uint32_t>(dir.size()));
  put32(out, dir_offset);
  put16(out, 0);
  write_file(path, out);
}

// The order matters: the cases reach entries by index, with 0 the executable, 1 version.txt and 2
// the data file. The "0.2.0" has to match the version.txt that make_release serves.
std::vector<RawEntry> good_entries() {
  return {{"MurvekLite.x86_64", "game", 0100755},
          {"version.txt", "0.2.0\n"},
          {"MurvekLite_Data/level1.dat", "level"}};
}

void run_ok(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Single quotes keep blanks and other special characters from the shell; the path itself must not
// contain a single quote.
std::string quote(const fs::path& path) { return "'" + path.string() + "'"; }

// A type-2 image stamped the way the AppImage build stamps it: our runtime when the packaging
// tools are here, else any ELF program given the runtime's version section and mark. The
// image after the ELF part is never read by the tool, so a few bytes stand for it.
void make_appimage(const TempDir& dir, const fs::path& out, const std::string& version) {
  fs::path runtime = dir / "runtime";
  // One TempDir can serve several calls, and copy_file fails on an existing target, so the runtime
  // of an earlier call has to go first.
  fs::remove(runtime);
#ifdef MURVEK_APPIMAGE_RUNTIME
  fs::copy_file(MURVEK_APPIMAGE_RUNTIME, runtime);
#else
  write_file(dir / "section", std::string(64, '\0'));
  run_ok("objcopy --add-section .murvek_version=" + quote(dir / "section") + " /bin/true " +
         quote(runtime));
  run_ok(std::string(MURVEK_MARK_ELF) + " " + quote(runtime));
#endif
  // An empty version skips the stamping, which yields the image without a built-in version that
  // some cases need.
  if (!version.empty())
    run_ok(std::string(MURVEK_STAMP_VERSION) + " " + quote(runtime) + " " + version);
  write_file(out, read_file(runtime) + "hsqs and the rest of the image");
}

// A release folder with nothing wrong: every check case spoils one thing of it.
void make_release(const TempDir& dir, const fs::path& release) {
  // Called again on the same folder, it rewrites its four files but leaves release.json and its
  // signature alone, so a test that needs them fresh has to sign again.
  fs::create_directories(release);
  write_raw_zip(release / "MurvekLite_linux.zip", good_entries());
  write_file(release / "version.txt", "0.2.0\n");
  write_file(release / "launcher-version.txt", "0.1.3\n");
  make_appimage(dir, release / "MurvekLauncher_linux.AppImage", "0.1.3");
}

// Takes the entries by value and returns the changed copy, so a case can spoil good_entries()
// within one expression.
std::vector<RawEntry> with(std::vector<RawEntry> entries,
                           const std::function<void(std::vector<RawEntry>&)>& change) {
  change(entries);
  return entries;
}

TEST(PublishCheck, EachMistakeIsNamedOnce) {
  auto zip = [](std::vector<RawEntry> entries) {
    // Holds the entries by copy because the returned function runs later, when the argument of zip
    // is gone.
    return [entries](const TempDir&, const fs::path& r) {
      write_raw_zip(r / "MurvekLite_linux.zip", entries);
    };
  };
  auto text = [](const char* name, const char* content) {
    return [=](const TempDir&, const fs::path& r) { write_file(r / name, content); };
  };
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const fs::path& release)> spoil;
    std::string expected;  // part of the one finding
  };
  const std::vector<Case> cases = {
      {"name climbing out",
       zip(with(good_entries(),
                [](auto& e) {
                  e.push_back({"../evil.sh", "x"});
                })),
       "skips \"../evil.sh\""},
      {"absolute name",
       zip(with(good_entries(),
                [](auto& e) {
                  e.push_back({"/etc/evil", "x"});
                })),
       "skips \"/etc/evil\""},
      {"name with a NUL byte",
       zip(with(good_entries(),
                [](auto& e) {
                  // The explicit length 3 is needed: built from the literal alone, the string
                  // would end at the NUL byte and be just "a".
                  e.push_back({std::string("a\0b", 3), "x"});
                })),
       "holds a NUL byte"},
      {"method the launcher cannot read",
       zip(with(good_entries(),
                [](auto& e) {
                  e.push_back({"music.ogg", "x", 0100644, 98});
                })),
       "compressed with method 98"},
      {"encrypted entry",
       zip(with(good_entries(),
                [](auto& e) {
                  // Bit 0 of the flags marks an entry as encrypted; the data itself stays plain,
                  // so the finding has to come from the flag.
                  e.push_back({"key.bin", "x", 0100644, 0, 1});
                })),
       "is encrypted"},
      {"symbolic link",
       zip(with(good_entries(),
                [](auto& e) {
                  // A zip keeps a link's target as the entry's data, and only the type bits
                  // 0120000 in the mode make it a link.
                  e.push_back({"lib.so", "lib.so.1", 0120777});
                })),
       "is a symbolic link"},
      {"name the launcher keeps for itself",
       zip(with(good_entries(),
                [](auto& e) {
                  e.push_back({"_install.lock", "x"});
                })),
       "\"_install.lock\" takes a name the launcher keeps for itself"},
      {"name spelled with ./",
       zip(with(good_entries(), [](auto& e) { e[2].name = "./MurvekLite_Data/level1.dat"; })),
       "write it as \"MurvekLite_Data/level1.dat\""},
      {"one name twice",
       zip(with(good_entries(),
                [](auto& e) {
                  e.push_back({"MurvekLite_Data/level1.dat", "again"});
                })),
       "are the same place once unpacked"},
      {"game not executable", zip(with(good_entries(), [](auto& e) { e[0].mode = 0100644; })),
       "is not executable"},
      {"game a folder too deep",
       zip(with(good_entries(), [](auto& e) { e[0].name = "MurvekLite/MurvekLite.x86_64"; })),
       "a folder too deep"},
      {"no version.txt inside", zip(with(good_entries(), [](auto& e) { e.erase(e.begin() + 1); })),
       "records the installed version as \"0.1.0\""},
      {"version.txt inside differs",
       zip(with(good_entries(), [](auto& e) { e[1].data = "0.1.9\n"; })),
       "says \"0.1.9\" but the served version.txt says \"0.2.0\""},
      {"served version empty", text("version.txt", " \n"), "version.txt: is empty"},
      {"served version with a byte-order mark",
       text("version.txt",
            "\xef\xbb\xbf"
            "0.2.0\n"),
       "version.txt: starts with a byte-order mark"},
      {"served version two lines", text("version.txt", "0.2.0\n0.2.1\n"),
       "version.txt: holds more than one line"},
      {"launcher version empty", text("launcher-version.txt", ""),
       "launcher-version.txt: is empty"},
      {"launcher version differs", text("launcher-version.txt", "0.1.4\n"),
       "built as version \"0.1.3\" but launcher-version.txt says \"0.1.4\""},
      {"AppImage without a built-in version",
       [](const TempDir& d, const fs::path& r) {
         make_appimage(d, r / "MurvekLauncher_linux.AppImage", "");
       },
       "carries no built-in launcher version"},
      {"plain program instead of an AppImage",
       [](const TempDir&, const fs::path& r) {
         // make_release has already put an image here, and without overwrite_existing copy_file
         // would throw.
         fs::copy_file("/bin/true", r / "MurvekLauncher_linux.AppImage",
                       fs::copy_options::overwrite_existing);
       },
       "not a type-2 AppImage"},
      {"archive missing",
       [](const TempDir&, const fs::path& r) { fs::remove(r / "MurvekLite_linux.zip"); },
       "MurvekLite_linux.zip: missing"},
      {"not a zip", text("MurvekLite_linux.zip", "<html>Not Found</html>"),
       "the launcher fails to unpack it: ZIP lesen fehlgeschlagen"},
  };
  {
    // The unspoiled release has to be free of findings first; otherwise a finding below could stem
    // from the base and not from the case.
    TempDir dir;
    make_release(dir, dir / "release");
    EXPECT_EQ(check_release(dir / "release"), std::vector<std::string>{});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_release(dir, dir / "release");
    c.spoil(dir, dir / "release");
    std::vector<std::string> findings = check_release(dir / "release");
    // Exactly one finding is wanted, so follow-up complaints count as failures: an empty
    // launcher-version.txt must not also be reported as differing from the image's "0.1.3". The
    // ASSERT also guards the access to findings[0].
    ASSERT_EQ(findings.size(), 1u) << ::testing::PrintToString(findings);
    EXPECT_NE(findings[0].find(c.expected), std::string::npos) << findings[0];
  }
}

TEST(PublishLauncher, VersionFileComesFromTheImage) {
  TempDir dir;
  make_appimage(dir, dir / "Murvek.AppImage", "0.1.3");
  // No version is passed in: the "0.1.3" expected below can only come from the stamp in the image.
  ASSERT_TRUE(publish_launcher(dir / "Murvek.AppImage", dir / "release").ok());
  EXPECT_EQ(read_file(dir / "release" / "launcher-version.txt"), "0.1.3\n");
  EXPECT_EQ(read_file(dir / "release" / "MurvekLauncher_linux.AppImage"),
            read_file(dir / "Murvek.AppImage"));
  EXPECT_EQ(mode_of(dir / "release" / "MurvekLauncher_linux.AppImage"), 0755u);
  EXPECT_EQ(check_release(dir / "release", Scope::launcher), std::vector<std::string>{});
  // The .zsync that AppImage update tools fetch: the image by its bare name, its length and
  // checksum, so zsync recovers exactly the published bytes.
  const std::string zsync = read_file(dir / "release" / "MurvekLauncher_linux.AppImage.zsync");
  const std::string image = read_file(dir / "Murvek.AppImage");
  EXPECT_NE(zsync.find("\nURL: MurvekLauncher_linux.AppImage\n"), std::string::npos) << zsync;
  EXPECT_NE(zsync.find("\nLength: " + std::to_string(image.size()) + "\n"), std::string::npos);
  unsigned char sha1[20];
  SHA1(reinterpret_cast<const unsigned char*>(image.data()), image.size(), sha1);
  std::string hex;
  // Two digits per byte, high half first: 0xa9 becomes "a9". The comma joins both appends into the
  // one loop statement.
  for (unsigned char b : sha1) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  EXPECT_NE(zsync.find("\nSHA-1: " + hex + "\n"), std::string::npos) << zsync.substr(0, 300);
  TempDir copy;
  // The image itself is given as local input, so zsync finds all blocks there and needs nothing
  // from the bare URL, which no server answers. Running in the temporary folder keeps its working
  // files there.
  run_ok("cd " + quote(copy.path()) + " && zsync -q -i " + quote(dir / "Murvek.AppImage") +
         " -o got " + quote(dir / "release" / "MurvekLauncher_linux.AppImage.zsync"));
  EXPECT_EQ(read_file(copy / "got"), image);

  make_appimage(dir, dir / "Unstamped.AppImage", "");
  // Joining a folder with an absolute path yields the absolute path, so dir / "/bin/true" is
  // /bin/true itself.
  for (const char* file : {"Unstamped.AppImage", "/bin/true"}) {
    SCOPED_TRACE(file);
    TempDir out;
    EXPECT_FALSE(publish_launcher(dir / file, out / "release").ok());
    EXPECT_FALSE(fs::exists(out / "release" / "launcher-version.txt"));
  }
}

// Returns -1 when the command did not exit normally, for example when a signal ended it. No test
// expects that value, so a crash is not mistaken for a refusal.
int run(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PublishCommand, ExitStatusSaysWhetherSomethingIsWrong) {
  TempDir dir;
  make_game(dir / "build");
  std::string tool = std::string(MURVEK_PUBLISH_BINARY) + " ";
  std::string release = "'" + (dir / "release").string() + "'";
  EXPECT_EQ(
      run(tool + "game --from '" + (dir / "build").string() + "' --version 0.2.0 --out " + release),
      0);
  // The game half alone is incomplete for the full check.
  EXPECT_EQ(run(tool + "check " + release), 1);
  // Status 2 stands for a command line the tool does not accept: here --version is missing, below
  // the subcommand is unknown. Status 1 means that the command was understood but something was
  // wrong.
  EXPECT_EQ(run(tool + "game --from '" + (dir / "build").string() + "' --out " + release), 2);
  EXPECT_EQ(run(tool + "publish " + release), 2);
}

TEST(PublishSign, KeygenSignAndCheckWithKeys) {
  TempDir dir;
  const std::string tool = std::string(MURVEK_PUBLISH_BINARY) + " ";
  const fs::path keys = dir / "keys", other = dir / "other", release = dir / "release";
  ASSERT_EQ(run(tool + "keygen --out " + quote(keys)), 0);
  EXPECT_EQ(mode_of(keys / "release-signing.key") & 0777, 0600u);
  const std::string pub = read_file(keys / "release-signing.pub");
  EXPECT_TRUE(pub.starts_with("murvek-ed25519 ")) << pub;
  // The public key is exactly one line, so key files can be joined end to end, as both.pub does
  // below.
  EXPECT_EQ(std::count(pub.begin(), pub.end(), '\n'), 1);
  // A key is never overwritten.
  EXPECT_EQ(run(tool + "keygen --out " + quote(keys)), 1);
  EXPECT_EQ(read_file(keys / "release-signing.pub"), pub);
  ASSERT_EQ(run(tool + "keygen --out " + quote(other)), 0);

  make_release(dir, release);
  const std::string key = " --key " + quote(keys / "release-signing.key") + " ";
  EXPECT_EQ(run(tool + "sign" + key + quote(release)), 2);  // no sequence
  EXPECT_FALSE(fs::exists(release / "release.json"));
  ASSERT_EQ(run(tool + "sign" + key + "--sequence 7 " + quote(release)), 0);
  auto manifest = read_manifest(read_file(release / "release.json"));
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(manifest.value().sequence, 7u);
  EXPECT_EQ(manifest.value().game.version, "0.2.0");
  EXPECT_EQ(manifest.value().launcher.version, "0.1.3");
  ASSERT_EQ(manifest.value().game.entries.size(), 3u);
  // The archive holds 0100755; the manifest keeps the permissions and drops the file type bits.
  EXPECT_EQ(manifest.value().game.entries[0].mode, 0755u);
  EXPECT_EQ(manifest.value().game.entries[2].uncompressed_size, 5u);
  EXPECT_TRUE(manifest.value().mirrors.empty());

  // Mirrors are signed with the rest, in the order given; only https base URLs are taken.
  EXPECT_EQ(run(tool + "sign" + key + "--sequence 7 --mirror http://a.example " + quote(release)),
            2);
  EXPECT_EQ(run(tool + "sign" + key + "--sequence 7 " + quote(release) + " --mirror"), 2);
  // One mirror stands before the folder and one after it, and b comes before a, so a tool that
  // sorted them or read options in one place only would fail the comparison below.
  ASSERT_EQ(run(tool + "sign" + key + "--mirror https://b.example/dl --sequence 7 " +
                quote(release) + " --mirror https://a.example"),
            0);
  auto mirrored = read_manifest(read_file(release / "release.json"));
  ASSERT_TRUE(mirrored.ok()) << mirrored.error();
  EXPECT_EQ(mirrored.value().mirrors,
            (std::vector<std::string>{"https://b.example/dl", "https://a.example"}));

  const std::string check = tool + "check " + quote(release) + " --keys ";
  EXPECT_EQ(run(check + quote(keys / "release-signing.pub")), 0);
  // The release is unchanged and passed with the right key just before, so the status 1 comes from
  // the key alone.
  EXPECT_EQ(run(check + quote(other / "release-signing.pub")), 1);
  // Both keys in one file: either may sign.
  write_file(dir / "both.pub", read_file(other / "release-signing.pub") + pub);
  EXPECT_EQ(run(check + quote(dir / "both.pub")), 0);

  // Each one changes a single thing after signing. Appending a blank to release.json leaves the
  // JSON's meaning as it was, so that case holds only if the signature covers the exact bytes.
  const std::function<void()> spoilers[] = {
      [&] { write_file(release / "version.txt", "0.2.1\n"); },
      [&] { write_file(release / "launcher-version.txt", "0.1.4\n"); },
      [&] {
        std::string image = read_file(release / "MurvekLauncher_linux.AppImage");
        // Flips the lowest bit of the last byte, 'e' to 'd', so the length stays the same and the
        // content alone gives the change away. "LEVEL" for "level" below keeps its length for the
        // same reason.
        image.back() ^= 1;
        write_file(release / "MurvekLauncher_linux.AppImage", image);
      },
      [&] {
        write_raw_zip(release / "MurvekLite_linux.zip",
                      with(good_entries(), [](auto& e) { e[2].data = "LEVEL"; }));
      },
      [&] { fs::remove(release / "release.json.sig"); },
      [&] { write_file(release / "release.json", read_file(release / "release.json") + " "); },
  };
  for (std::size_t i = 0; i < std::size(spoilers); ++i) {
    SCOPED_TRACE(i);
    // Rebuilding and signing again undoes the previous spoiler, including a removed signature or
    // an altered manifest, so the rounds do not affect each other.
    make_release(dir, release);
    ASSERT_EQ(run(tool + "sign" + key + "--sequence 8 " + quote(release)), 0);
    spoilers[i]();
    // Asked directly because the exit status alone would prove too little: version.txt with
    // "0.2.1" also contradicts the archive's "0.2.0", so the plain check would fail even if the
    // signature check missed it.
    auto findings = check_signature(release, {parse_release_key(pub).value()});
    EXPECT_FALSE(findings.empty());
    EXPECT_EQ(run(check + quote(keys / "release-signing.pub")), 1);
  }
}

// The manifest names, hashes and modes each file as a launcher unpacks it, and an archive with
// two spellings of one name is not signed.
TEST(PublishSign, ManifestListsTheFilesAsTheLauncherUnpacksThem) {
  TempDir dir;
  const fs::path release = dir / "release";
  ASSERT_TRUE(generate_key(dir / "keys"));
  const fs::path key = dir / "keys" / std::string(kPrivateKeyFile);
  make_release(dir, release);
  write_raw_zip(release / "MurvekLite_linux.zip", with(good_entries(), [](auto& e) {
                  e[0].mode = 0104755;  // set-id bits are never applied
                  e[2].name = "./MurvekLite_Data//level1.dat";
                  e.push_back({"MurvekLite_Data/", "", 040755});
                }));
  Result<ReleaseManifest> signed_release = sign_release(release, key, 3, 30);
  ASSERT_TRUE(signed_release) << signed_release.error();
  const std::vector<ManifestEntry>& entries = signed_release.value().game.entries;
  // The three files and the folder entry each count; entries keep the archive's order, which the
  // indexes below rely on.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].mode, 0755u);
  EXPECT_EQ(entries[2].path, "MurvekLite_Data/level1.dat");
  // The hash is of the unpacked content, and the path above has lost its "./" and doubled slash.
  EXPECT_EQ(entries[2].sha256, sha256_hex("level"));
  EXPECT_EQ(entries[3].path, "MurvekLite_Data/");
  // A folder entry carries no mode in the manifest, although the archive gives it 040755.
  EXPECT_EQ(entries[3].mode, std::nullopt);

  // Removes the manifest of the successful signing above, so that its absence below shows that the
  // refused one wrote nothing.
  fs::remove(release / "release.json");
  write_raw_zip(release / "MurvekLite_linux.zip", with(good_entries(), [](auto& e) {
                  e.push_back({"./MurvekLite_Data/level1.dat", "other"});
                }));
  Result<ReleaseManifest> twice = sign_release(release, key, 4, 30);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("twice"), std::string::npos) << twice.error();
  EXPECT_FALSE(fs::exists(release / "release.json"));

  // Names an install folder keeps for the launcher: it would skip them, the release would
  // never be whole in any folder.
  for (const char* name : {"_install.lock", "_install_incomplete", "_download_staging/a.dat",
                           "_download_temp.zip", "_download_temp.3f9a.zip"}) {
    SCOPED_TRACE(name);
    // Starts from the good entries each round, so the one reserved name is the only reason for a
    // refusal.
    write_raw_zip(release / "MurvekLite_linux.zip", with(good_entries(), [&](auto& e) {
                    e.push_back({name, "x"});
                  }));
    Result<ReleaseManifest> reserved = sign_release(release, key, 5, 30);
    ASSERT_FALSE(reserved);
    EXPECT_NE(reserved.error().find("\"" + std::string(name) + "\" takes a name the launcher"),
              std::string::npos)
        << reserved.error();
    EXPECT_FALSE(fs::exists(release / "release.json"));
  }
}

}  // namespace
}  // namespace murvek::publish
