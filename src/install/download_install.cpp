#include "install/download_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>

#include "common/download.hpp"
#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/running_installs.hpp"
#include "common/utf8.hpp"
#include "common/version_text.hpp"
#include "install/delta_plan.hpp"
#include "install/delta_update.hpp"
#include "install/install_folder.hpp"
#include "install/install_record.hpp"
#include "install/settings.hpp"
#include "unzip/extract.hpp"
#include "unzip/staging.hpp"
#include "unzip/zip_reader.hpp"

namespace murvek {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchiveName = kGameArchiveFile;
constexpr const char* kFallbackVersion = "0.1.0";

// An exception escaping the unpacking becomes "Entpack-Fehler: {}".
Status extract_reporting_exceptions(const fs::path& archive, const fs::path& target) {
  return failure_on_exception(
      "Entpack-Fehler: ", "Entpack-Fehler: unbekannte Ausnahme beim Entpacken",
      [&] { return install_archive(archive, target); });
}

std::string installed_version(const fs::path& folder) {
  std::ifstream in(folder / "version.txt", std::ios::binary);
  if (!in) return kFallbackVersion;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return kFallbackVersion;
  return trim_version(text);
}

// The manifest's files whose size and CRC-32 the downloaded archive's directory also records;
// only those are taken as installed with the manifest's SHA-256.
std::set<std::string> agreeing_entries(const fs::path& archive, const GameRelease& game) {
  std::set<std::string> agree;
  Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return agree;
  Result<Zip> za = open_zip(fd.get(), static_cast<zip_uint64_t>(st.st_size));
  if (!za) return agree;
  for (const ManifestEntry& e : game.entries) {
    zip_stat_t zs;
    if (zip_stat(za.value().get(), e.path.c_str(), ZIP_FL_ENC_RAW, &zs) == 0 &&
        zs.size == e.uncompressed_size && zs.crc == e.crc32)
      agree.insert(e.path);
  }
  return agree;
}

}  // namespace

Status download_archive(const AppHandle& app, const std::string& url, const fs::path& temp_file,
                        const HttpOptions& options, const std::optional<ExpectedFile>& expected) {
  DownloadJob job;
  job.url = url;
  job.http = options;
  job.expect = expected;
  job.reserve_space = true;
  job.resume = true;
  job.create_file = [&]() -> Result<Fd> {
    Fd fd(::open(temp_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail("Temp-Datei erstellen fehlgeschlagen: " + last_os_error_text());
    return fd;
  };
  job.on_progress = [&](const DownloadCounters& c) {
    nlohmann::ordered_json progress;
    progress["downloaded"] = c.downloaded;
    progress["total"] = c.total;
    progress["speed_mbps"] =
        c.elapsed_s > 0 ? static_cast<double>(c.downloaded) / c.elapsed_s / 1e6 : 0.0;
    app.emit("download-progress", progress);
  };
  Status done = download_file(job);
  // Nothing of a download that a signed release does not vouch for is kept.
  if (!done.ok() && expected) ::unlink(temp_file.c_str());
  return done;
}

Result<std::string> download_and_install(const AppHandle& app, const std::string& base_url,
                                         const std::string& install_path,
                                         const HttpOptions& options, const ReleaseTrust& trust) {
  RunningInstall running;
  const std::string url = release_url(base_url, kArchiveName);
  const fs::path target(install_path);
  if (Status usable = check_install_folder(target); !usable) return fail(usable.error());

  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail("Ordner erstellen fehlgeschlagen: " + os_error_text(ec.value()));
  // Held until the install is recorded: a second install here would unpack over this one.
  Result<InstallLock> lock = lock_install_folder(target);
  if (!lock) return fail(lock.error());

  // Keyed builds refuse what the verified manifest does not vouch for; others use a manifest
  // the server has, unverified, and none means the whole download as before.
  auto fetched = fetch_release_manifest(
      base_url, trust, {"Download fehlgeschlagen: ", "Download-Fehler: "}, options);
  if (!fetched.ok()) return fail(fetched.error());
  std::optional<GameRelease> manifest;
  if (fetched.value()) manifest = fetched.value()->game;
  std::optional<ExpectedFile> expected;
  if (trust.required) {
    auto signed_archive =
        expected_file(manifest->archive, kArchiveName, "Das Spielarchiv", "Download-Fehler: ");
    if (!signed_archive.ok()) return fail(signed_archive.error());
    expected = signed_archive.value();
  }

  DeltaOutcome delta;
  if (manifest && manifest->archive.size > 0)
    delta = update_in_place(app, url, target, *manifest, options);
  if (!delta.applied) {
    const fs::path temp_file = target / kDownloadTempName;
    Status downloaded = download_archive(app, url, temp_file, options, expected);
    if (!downloaded.ok()) return fail(downloaded.error());

    app.emit("download-status", "Wird entpackt...");

    std::set<std::string> agree;
    if (manifest) agree = agreeing_entries(temp_file, *manifest);
    Status unpacked = extract_reporting_exceptions(temp_file, target);
    // Only an unpacked download is deleted; one that failed stays until the next install.
    if (!unpacked.ok()) return fail(unpacked.error());
    ::unlink(temp_file.c_str());
    if (manifest) {
      // Both ways end in the same folder: what the last release listed and this one dropped
      // goes here too, and the record is the same.
      if (std::optional<InstallRecord> old = load_install_record(target))
        delete_dropped(target, dropped_files(target, *manifest, *old));
      std::erase_if(manifest->entries,
                    [&](const ManifestEntry& e) { return !agree.contains(e.path); });
      save_install_record(target, record_installed(target, *manifest));
    }
  }

  const std::string version = installed_version(target);
  // The game files stay; without the record the game would read as not installed, and the
  // folder stays marked incomplete so that the next start offers to repair it.
  Status saved = save_settings(app, Settings{install_path, version});
  if (!saved.ok()) return fail(saved.error());
  clear_incomplete(target);
  app.emit("download-complete", version);
  return version;
}

}  // namespace murvek
