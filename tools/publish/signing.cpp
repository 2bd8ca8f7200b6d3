/*
 * Makes key pairs, turns a release folder into a manifest, signs that manifest and checks it
 * later. Signing and checking both go through describe_release, so a check compares the stored
 * manifest with one built afresh from the folder. Building it hashes the archive, lists it and
 * unpacks it into a scratch folder, so both need temporary space for the unpacked game. Signing
 * stops at the first failure, while the check gathers its findings in a list once the manifest's
 * signature and format have been accepted.
 */
#include "publish/signing.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/release_check.hpp"
#include "common/release_layout.hpp"
#include "common/sha256.hpp"
#include "common/version_text.hpp"
#include "publish/check.hpp"
#include "publish/private_key.hpp"
#include "publish/release.hpp"
#include "unzip/archive_listing.hpp"
#include "unzip/extract.hpp"

namespace murvek::publish {

namespace {

namespace fs = std::filesystem;

// Gives the trimmed version, so a file holding "1.4.2\n" puts 1.4.2 into the manifest. The problem
// check comes first, so an empty or many-line version never gets that far.
Result<std::string> version_of(const fs::path& folder, std::string_view name) {
  std::optional<std::string> text = read_whole_file(folder / std::string(name));
  if (!text) return fail(std::string(name) + ": cannot be read");
  if (auto problem = version_file_problem(*text)) return fail(std::string(name) + ": " + *problem);
  return trim_version(*text);
}

Result<ManifestFile> describe_file(const fs::path& folder, std::string_view name) {
  const fs::path path = folder / std::string(name);
  // Size and hash are taken through one descriptor, so both describe the same file even when a
  // rename puts another one under this name meanwhile.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(std::string(name) + ": cannot be read: " + last_os_error_text());
  struct stat st;
  std::string hex;
  if (::fstat(fd.get(), &st) != 0 || !sha256_of_fd(fd.get(), hex))
    return fail(std::string(name) + ": cannot be read: " + last_os_error_text());
  return ManifestFile{std::string(name), static_cast<std::uint64_t>(st.st_size), hex};
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The archive's entries as the manifest lists them: the launcher's own listing, refused where a
// launcher would not end with exactly these files.
Result<std::vector<ManifestEntry>> manifest_entries(const fs::path& archive) {
  const std::string file(kGameArchive);
  Result<ArchiveListing> listed = list_archive(archive);
  if (!listed) return fail(file + ": the launcher fails to read it: " + listed.error());
  const ArchiveListing& listing = listed.value();
  for (const ListedEntry& le : listing.entries) {
    if (le.skipped)
      return fail(file + ": the launcher does not unpack " + in_quotes(le.entry.path) +
                  " (see murvek-publish check)");
    // Only the first path component is tested: "data/a.bin" gives "data". Without a slash, find
    // answers npos and substr keeps the whole path.
    if (const std::string_view path = le.entry.path;
        reserved_install_name(path.substr(0, path.find('/'))))
      return fail(file + ": " + in_quotes(path) + " " + std::string(kReservedNameFinding));
    if (!le.unreadable.empty())
      return fail(file + ": the launcher cannot unpack " + in_quotes(le.entry.path) + ": " +
                  le.unreadable);
  }
  if (auto twice = same_place(listing)) {
    const ListedEntry &a = listing.entries[twice->first], &b = listing.entries[twice->second];
    // The raw names are preferred because two entries can be spelled differently in the archive
    // and still land on one path.
    auto spelled = [](const ListedEntry& e) {
      return in_quotes(e.raw_name.empty() ? e.entry.path : e.raw_name);
    };
    return fail(file + ": " + spelled(a) + " and " + spelled(b) +
                " are one place once unpacked; the archive holds " + in_quotes(b.entry.path) +
                " twice");
  }

  // The listing decodes what the unpacker decodes; only unpacking shows what it does not write.
  ScratchFolder scratch;
  if (scratch.path().empty()) return fail(file + ": no temporary folder to unpack it in");
  // The game goes into a subfolder of the scratch folder, whose destructor removes it on every
  // return below.
  const fs::path game = scratch.path() / "game";
  if (Status unpacked = extract_archive(archive, game); !unpacked)
    return fail(file + ": the launcher fails to unpack it: " + unpacked.error());
  for (const ListedEntry& le : listing.entries) {
    const std::string& path = le.entry.path;
    struct stat st;
    // Paths ending in a slash are folders and are passed over. lstat does not follow links, so a
    // symbolic link in place of a listed file is refused as well.
    if (!path.ends_with('/') && (::lstat((game / path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
      return fail(file + ": the launcher does not unpack " + in_quotes(path) +
                  " (see murvek-publish check)");
  }
  // Only the entries are taken from this result; describe_release sets the version itself.
  return game_release(listing, "").entries;
}

// Does for a freshly generated key what PrivateKey's constructor does for a loaded one, so both
// give the same id for the same key.
ReleaseKey public_key_of(EVP_PKEY* key) {
  ReleaseKey pub;
  std::size_t length = pub.raw.size();
  EVP_PKEY_get_raw_public_key(key, pub.raw.data(), &length);
  pub.id = release_key_id(pub.raw);
  return pub;
}

// Adds at most one finding. `listed` comes from the signed manifest and `actual` from the folder;
// with different names, size and hash are not compared.
void compare_file(const ManifestFile& listed, const ManifestFile& actual, const std::string& what,
                  std::vector<std::string>& findings) {
  if (listed.name != actual.name)
    findings.push_back(std::string(kManifestFile) + ": lists " + what + " as \"" + listed.name +
                       "\", the launcher fetches \"" + actual.name + "\"");
  else if (listed.size != actual.size || listed.sha256 != actual.sha256)
    findings.push_back(actual.name + ": differs from what " + std::string(kManifestFile) +
                       " lists (" + std::to_string(actual.size) + " bytes, SHA-256 " +
                       actual.sha256 + " against " + std::to_string(listed.size) + " bytes, " +
                       listed.sha256 + "); launchers with keys refuse it");
}

}  // namespace

Result<ReleaseKey> generate_key(const fs::path& dir, std::string_view stem) {
  std::error_code ec;
  // An error here is not reported at once: without the folder, opening the private key file below
  // fails and names the path.
  fs::create_directories(dir, ec);
  const std::string pub_name = std::string(stem) + ".pub";
  const fs::path priv = dir / (std::string(stem) + ".key"), pub = dir / pub_name;
  // Both names are checked before anything is written, so an old public key also stops a new
  // private one. symlink_status makes a dangling link count as existing.
  for (const fs::path& p : {priv, pub})
    if (fs::exists(fs::symlink_status(p, ec)))
      return fail(p.string() + " exists already; a key is never overwritten");
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!key) return fail("cannot generate an Ed25519 key");

  // O_EXCL refuses a file that appeared after the check above, so even then no key is overwritten.
  Fd fd(::open(priv.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail("cannot create " + priv.string() + ": " + last_os_error_text());
  // Whatever the umask allowed, the private key is the owner's alone.
  ::fchmod(fd.get(), 0600);
  // If fdopen fails, `fd` still owns the descriptor and closes it on return.
  FILE* out = ::fdopen(fd.get(), "w");
  if (out) fd.release();  // the stream closes it now
  const bool written =
      out && PEM_write_PKCS8PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // The PEM text is buffered, so a full disk may show only when fclose flushes it. The stream is
  // closed even after a failed write.
  const bool closed = out && std::fclose(out) == 0;
  // A partial key file has to go, or the existence check would refuse the next attempt.
  if (!written || !closed) {
    ::unlink(priv.c_str());
    return fail("cannot write " + priv.string());
  }
  const ReleaseKey pub_key = public_key_of(key.get());
  const std::string line =
      release_key_line(pub_key, std::string(stem) + " " + utc_text(now_s())) + "\n";
  if (Status s = write_file_atomically(dir, pub_name, line); !s) return fail(s.error());
  return pub_key;
}

// Stops at the first problem. The cheap version files come first and unpacking the archive last,
// so a bad version is reported without that wait.
Result<ReleaseManifest> describe_release(const fs::path& folder) {
  ReleaseManifest m;
  auto game_version = version_of(folder, kGameVersionFile);
  if (!game_version) return fail(game_version.error());
  auto launcher_version = version_of(folder, kLauncherVersionFile);
  if (!launcher_version) return fail(launcher_version.error());
  auto archive = describe_file(folder, kGameArchive);
  if (!archive) return fail(archive.error());
  auto appimage = describe_file(folder, kLauncherFile);
  if (!appimage) return fail(appimage.error());
  auto entries = manifest_entries(folder / std::string(kGameArchive));
  if (!entries) return fail(entries.error());
  m.game = {game_version.value(), archive.value(), entries.value()};
  m.launcher = {launcher_version.value(), appimage.value()};
  return m;
}

Result<ReleaseManifest> sign_release(const fs::path& folder, const fs::path& key_file,
                                     std::uint64_t sequence, std::uint32_t expires_days,
                                     const std::vector<std::string>& mirrors) {
  // The key is loaded before the folder is described, so a wrong key file fails before the archive
  // is hashed and unpacked.
  auto key = PrivateKey::load(key_file);
  if (!key) return fail(key.error());
  auto described = describe_release(folder);
  if (!described) return described;
  ReleaseManifest m = described.value();
  m.sequence = sequence;
  // The cast widens before the multiplication: 50000 days are 4,320,000,000 seconds, which would
  // wrap in 32 bits.
  m.expires = now_s() + std::int64_t(expires_days) * 86400;
  m.key_id = key.value().public_key().id;
  m.mirrors = mirrors;
  // Every field must be set by now, since the signature covers exactly these bytes and the same
  // string is written to the folder.
  const std::string text = write_manifest(m);
  // Signing comes before both writes, so a failure here leaves the folder as it was.
  auto signature = key.value().sign(kSignatureContext, text);
  if (!signature) return fail(signature.error());
  if (Status s = write_file_atomically(folder, kManifestFile, text); !s) return fail(s.error());
  if (Status s = write_file_atomically(folder, kManifestSignatureFile, signature.value()); !s)
    return fail(s.error());
  return m;
}

std::vector<std::string> check_signature(const fs::path& folder,
                                         const std::vector<ReleaseKey>& keys) {
  const std::string name(kManifestFile), sig_name(kManifestSignatureFile);
  std::optional<std::string> text = read_whole_file(folder / name);
  std::optional<std::string> sig = read_whole_file(folder / sig_name);
  if (!text) return {name + ": missing or unreadable; launchers with keys accept no release"};
  if (!sig) return {sig_name + ": missing or unreadable; launchers with keys accept no release"};
  // The signature is checked over the raw text before it is parsed, so read_manifest sees only
  // text signed by one of the given keys.
  std::optional<ReleaseKey> signer = find_signing_key(keys, *text, *sig);
  if (!signer) return {sig_name + ": not a signature of " + name + " by any of the given keys"};
  Result<ReleaseManifest> read = read_manifest(*text);
  if (!read) return {name + ": " + read.error()};
  const ReleaseManifest& m = read.value();

  std::vector<std::string> findings;
  // The manifest's own key id is compared with the key that really verified it; they can differ
  // when several keys are given.
  if (m.key_id != signer->id)
    findings.push_back(name + ": names key " + m.key_id + " but is signed by key " + signer->id);
  // The expiry second itself already counts as expired.
  if (now_s() >= m.expires)
    findings.push_back(name + ": expired on " + utc_text(m.expires) + "; sign it again");
  auto actual = describe_release(folder);
  if (!actual) {
    // This finding joins those already made, so an expired manifest is still reported when the
    // folder cannot be described.
    findings.push_back(actual.error());
    return findings;
  }
  // Sequence and mirrors are not compared, because the folder's files say nothing about them.
  const ReleaseManifest& a = actual.value();
  if (a.game.version != m.game.version)
    findings.push_back(std::string(kGameVersionFile) + ": says \"" + a.game.version + "\" but " +
                       name + " says \"" + m.game.version + "\"");
  if (a.launcher.version != m.launcher.version)
    findings.push_back(std::string(kLauncherVersionFile) + ": says \"" + a.launcher.version +
                       "\" but " + name + " says \"" + m.launcher.version + "\"");
  compare_file(m.game.archive, a.game.archive, "the game archive", findings);
  compare_file(m.launcher.appimage, a.launcher.appimage, "the launcher", findings);
  // Sizes are compared first, which keeps the index valid in both lists. Entries are matched by
  // position, so the same files in another order count as a difference, and the loop ends at the
  // first one.
  bool same_entries = m.game.entries.size() == a.game.entries.size();
  for (std::size_t i = 0; same_entries && i < a.game.entries.size(); ++i) {
    const ManifestEntry &x = m.game.entries[i], &y = a.game.entries[i];
    same_entries = x.path == y.path && x.compressed_size == y.compressed_size &&
                   x.uncompressed_size == y.uncompressed_size && x.crc32 == y.crc32 &&
                   x.sha256 == y.sha256 && x.method == y.method &&
                   x.local_header_offset == y.local_header_offset && x.mode == y.mode;
  }
  // One finding stands for the whole list, however many entries differ.
  if (!same_entries)
    findings.push_back(name + ": its list of archive entries differs from " +
                       std::string(kGameArchive) + "; sign the release again");
  return findings;
}

}  // namespace murvek::publish
