#include "publish/signing.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <set>

#include "common/os_error.hpp"
#include "common/release_check.hpp"
#include "common/sha256.hpp"
#include "common/version_text.hpp"
#include "publish/release.hpp"
#include "unzip/central_directory.hpp"
#include "unzip/extract.hpp"

namespace murvek::publish {

namespace {

namespace fs = std::filesystem;

using PkeyPtr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::string> version_of(const fs::path& folder, std::string_view name) {
  std::optional<std::string> text = read_whole_file(folder / std::string(name));
  if (!text) return fail(std::string(name) + ": cannot be read");
  if (auto problem = version_file_problem(*text)) return fail(std::string(name) + ": " + *problem);
  return trim_version(*text);
}

Result<ManifestFile> describe_file(const fs::path& folder, std::string_view name) {
  const fs::path path = folder / std::string(name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string(name) + ": cannot be read: " + last_os_error_text());
  struct stat st;
  std::string hex;
  const bool ok = ::fstat(fd, &st) == 0 && sha256_of_fd(fd, hex);
  const std::string why = ok ? "" : last_os_error_text();
  ::close(fd);
  if (!ok) return fail(std::string(name) + ": cannot be read: " + why);
  return ManifestFile{std::string(name), static_cast<std::uint64_t>(st.st_size), hex};
}

// The archive's entries in directory order, each hashed as the launcher's unpacker writes it.
Result<std::vector<ManifestEntry>> describe_entries(const fs::path& archive) {
  const std::string file(kGameArchive);
  int error = 0;
  std::unique_ptr<zip_t, int (*)(zip_t*)> za(zip_open(archive.c_str(), ZIP_RDONLY, &error),
                                             [](zip_t* z) { return zip_close(z); });
  if (!za) return fail(file + ": not a zip archive the launcher can open");
  const auto count = static_cast<std::uint64_t>(zip_get_num_entries(za.get(), 0));
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  std::optional<std::vector<DirectoryRecord>> records;
  if (fd >= 0 && ::fstat(fd, &st) == 0)
    records = directory_records(fd, static_cast<std::uint64_t>(st.st_size), count);
  if (fd >= 0) ::close(fd);
  if (!records) return fail(file + ": its central directory cannot be read");

  ScratchFolder scratch;
  if (scratch.path().empty()) return fail(file + ": no temporary folder to unpack it in");
  const fs::path game = scratch.path() / "game";
  if (Status unpacked = extract_archive(archive, game); !unpacked)
    return fail(file + ": the launcher fails to unpack it: " + unpacked.error());

  std::vector<ManifestEntry> entries;
  std::set<std::string> seen;
  const std::string empty_hash = sha256_hex("");
  for (std::uint64_t i = 0; i < count; ++i) {
    zip_stat_t zs;
    if (zip_stat_index(za.get(), i, 0, &zs) != 0 || !zs.name)
      return fail(file + ": entry " + std::to_string(i) + " cannot be read");
    ManifestEntry e;
    e.path = zs.name;
    if (!seen.insert(e.path).second)
      return fail(file + ": \"" + e.path + "\" is in the archive twice");
    e.compressed_size = (*records)[i].compressed_size;
    e.uncompressed_size = zs.size;
    e.crc32 = zs.crc;
    e.method = static_cast<std::uint16_t>(zs.comp_method);
    e.local_header_offset = (*records)[i].header_offset;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za.get(), i, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0)
      e.mode = (attributes >> 16) & 07777;
    if (e.path.ends_with('/')) {
      e.sha256 = empty_hash;
    } else {
      int in = ::open((game.native() + "/" + e.path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      const bool hashed = in >= 0 && sha256_of_fd(in, e.sha256);
      if (in >= 0) ::close(in);
      if (!hashed)
        return fail(file + ": the launcher does not unpack \"" + e.path +
                    "\" (see murvek-publish check)");
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<PkeyPtr> load_private_key(const fs::path& key_file) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(key_file.c_str(), "r"), std::fclose);
  if (!in) return fail(key_file.string() + ": cannot be read: " + last_os_error_text());
  PkeyPtr key(PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    return fail(key_file.string() + ": not an Ed25519 private key in PEM");
  return key;
}

ReleaseKey public_key_of(EVP_PKEY* key) {
  ReleaseKey pub;
  std::size_t length = pub.raw.size();
  EVP_PKEY_get_raw_public_key(key, pub.raw.data(), &length);
  pub.id = release_key_id(pub.raw);
  return pub;
}

Result<std::string> sign_bytes(EVP_PKEY* key, std::string_view manifest) {
  std::string message(kSignatureContext);
  message.append(manifest);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return fail("signing failed");
  return std::string(reinterpret_cast<const char*>(signature), length);
}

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
  fs::create_directories(dir, ec);
  const std::string pub_name = std::string(stem) + ".pub";
  const fs::path priv = dir / (std::string(stem) + ".key"), pub = dir / pub_name;
  for (const fs::path& p : {priv, pub})
    if (fs::exists(fs::symlink_status(p, ec)))
      return fail(p.string() + " exists already; a key is never overwritten");
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!key) return fail("cannot generate an Ed25519 key");

  int fd = ::open(priv.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot create " + priv.string() + ": " + last_os_error_text());
  // Whatever the umask allowed, the private key is the owner's alone.
  ::fchmod(fd, 0600);
  FILE* out = ::fdopen(fd, "w");
  const bool written =
      out && PEM_write_PKCS8PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  const bool closed = out ? std::fclose(out) == 0 : ::close(fd) == 0;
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
  auto entries = describe_entries(folder / std::string(kGameArchive));
  if (!entries) return fail(entries.error());
  m.game = {game_version.value(), archive.value(), entries.value()};
  m.launcher = {launcher_version.value(), appimage.value()};
  return m;
}

Result<ReleaseManifest> sign_release(const fs::path& folder, const fs::path& key_file,
                                     std::uint64_t sequence, std::uint32_t expires_days) {
  auto key = load_private_key(key_file);
  if (!key) return fail(key.error());
  auto described = describe_release(folder);
  if (!described) return described;
  ReleaseManifest m = described.value();
  m.sequence = sequence;
  m.expires = now_s() + std::int64_t(expires_days) * 86400;
  m.key_id = public_key_of(key.value().get()).id;
  const std::string text = write_manifest(m);
  auto signature = sign_bytes(key.value().get(), text);
  if (!signature) return fail(signature.error());
  if (Status s = write_file_atomically(folder, kManifestFile, text); !s) return fail(s.error());
  if (Status s =
          write_file_atomically(folder, kManifestSignatureFile, signature_text(signature.value()));
      !s)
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
  std::optional<ReleaseKey> signer = find_signing_key(keys, *text, *sig);
  if (!signer) return {sig_name + ": not a signature of " + name + " by any of the given keys"};
  Result<ReleaseManifest> read = read_manifest(*text);
  if (!read) return {name + ": " + read.error()};
  const ReleaseManifest& m = read.value();

  std::vector<std::string> findings;
  if (m.key_id != signer->id)
    findings.push_back(name + ": names key " + m.key_id + " but is signed by key " + signer->id);
  if (now_s() >= m.expires)
    findings.push_back(name + ": expired on " + utc_text(m.expires) + "; sign it again");
  auto actual = describe_release(folder);
  if (!actual) {
    findings.push_back(actual.error());
    return findings;
  }
  const ReleaseManifest& a = actual.value();
  if (a.game.version != m.game.version)
    findings.push_back(std::string(kGameVersionFile) + ": says \"" + a.game.version + "\" but " +
                       name + " says \"" + m.game.version + "\"");
  if (a.launcher.version != m.launcher.version)
    findings.push_back(std::string(kLauncherVersionFile) + ": says \"" + a.launcher.version +
                       "\" but " + name + " says \"" + m.launcher.version + "\"");
  compare_file(m.game.archive, a.game.archive, "the game archive", findings);
  compare_file(m.launcher.appimage, a.launcher.appimage, "the launcher", findings);
  bool same_entries = m.game.entries.size() == a.game.entries.size();
  for (std::size_t i = 0; same_entries && i < a.game.entries.size(); ++i) {
    const ManifestEntry &x = m.game.entries[i], &y = a.game.entries[i];
    same_entries = x.path == y.path && x.compressed_size == y.compressed_size &&
                   x.uncompressed_size == y.uncompressed_size && x.crc32 == y.crc32 &&
                   x.sha256 == y.sha256 && x.method == y.method &&
                   x.local_header_offset == y.local_header_offset && x.mode == y.mode;
  }
  if (!same_entries)
    findings.push_back(name + ": its list of archive entries differs from " +
                       std::string(kGameArchive) + "; sign the release again");
  return findings;
}

}  // namespace murvek::publish
