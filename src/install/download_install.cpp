#include "install/download_install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/download.hpp"
#include "common/os_error.hpp"
#include "common/running_installs.hpp"
#include "common/utf8.hpp"
#include "common/version_text.hpp"
#include "install/extract.hpp"
#include "install/settings.hpp"

namespace murvek {

namespace fs = std::filesystem;

namespace {

constexpr const char* kArchiveName = "MurvekLite_linux.zip";
constexpr const char* kTempName = "_download_temp.zip";
constexpr const char* kFallbackVersion = "0.1.0";

// An exception escaping extract_archive becomes "Entpack-Fehler: {}".
Status extract_reporting_exceptions(const fs::path& archive, const fs::path& target) {
  try {
    return extract_archive(archive, target);
  } catch (const std::exception& e) {
    return fail(std::string("Entpack-Fehler: ") + e.what());
  } catch (...) {
    return fail("Entpack-Fehler: unbekannte Ausnahme beim Entpacken");
  }
}

std::string installed_version(const fs::path& folder) {
  std::ifstream in(folder / "version.txt", std::ios::binary);
  if (!in) return kFallbackVersion;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return kFallbackVersion;
  return trim_version(text);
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
  job.create_file = [&]() -> Result<int> {
    int fd = ::open(temp_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail("Temp-Datei erstellen fehlgeschlagen: " + last_os_error_text());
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
  const std::string url = base_url + "/" + kArchiveName;
  const fs::path target(install_path);

  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail("Ordner erstellen fehlgeschlagen: " + os_error_text(ec.value()));

  std::optional<ExpectedFile> expected;
  if (trust.required) {
    auto signed_archive =
        signed_download(base_url, trust, ReleaseFile::game_archive, kArchiveName, options);
    if (!signed_archive.ok()) return fail(signed_archive.error());
    expected = signed_archive.value();
  }

  const fs::path temp_file = target / kTempName;
  Status downloaded = download_archive(app, url, temp_file, options, expected);
  if (!downloaded.ok()) return fail(downloaded.error());

  app.emit("download-status", "Wird entpackt...");

  Status unpacked = extract_reporting_exceptions(temp_file, target);
  if (!unpacked.ok()) return fail(unpacked.error());

  const std::string version = installed_version(target);
  // The game files stay; without the record the game would read as not installed.
  Status saved = save_settings(app, Settings{install_path, version});
  if (!saved.ok()) return fail(saved.error());
  app.emit("download-complete", version);
  return version;
}

}  // namespace murvek
