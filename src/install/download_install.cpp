#include "install/download_install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>

#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "install/extract.hpp"
#include "install/settings.hpp"
#include "update/version_check.hpp"

namespace murvek {

namespace fs = std::filesystem;

namespace {

constexpr const char* kArchiveName = "MurvekLite_linux.zip";
constexpr const char* kTempName = "_download_temp.zip";
constexpr const char* kFallbackVersion = "0.1.0";

bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// extract_archive on its own thread; an exception escaping it becomes "Entpack-Fehler: {}".
Status extract_on_worker(const fs::path& archive, const fs::path& target) {
  std::optional<Status> result;
  std::exception_ptr error;
  std::thread worker([&, archive, target] {
    try {
      result = extract_archive(archive, target);
    } catch (...) {
      error = std::current_exception();
    }
  });
  worker.join();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return fail(std::string("Entpack-Fehler: ") + e.what());
    } catch (...) {
      return fail("Entpack-Fehler: unbekannte Ausnahme beim Entpacken");
    }
  }
  return *result;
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
                        const HttpOptions& options) {
  int fd = -1;
  std::uint64_t total = 0;
  std::uint64_t downloaded = 0;
  std::chrono::steady_clock::time_point start;
  std::optional<std::string> stopped;  // our own reason for ending the transfer

  HttpResult r = http_get(
      url,
      [&](const HttpHead& head) {
        if (head.status < 200 || head.status > 299) {
          stopped = "Server-Fehler: " + http_status_text(head.status);
          return false;
        }
        total = head.content_length.value_or(0);
        fd = ::open(temp_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
          stopped = "Temp-Datei erstellen fehlgeschlagen: " + last_os_error_text();
          return false;
        }
        start = std::chrono::steady_clock::now();
        return true;
      },
      [&](std::string_view piece) {
        if (!write_all(fd, piece.data(), piece.size())) {
          stopped = "Schreib-Fehler: " + last_os_error_text();
          return false;
        }
        downloaded += piece.size();
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        nlohmann::ordered_json progress;
        progress["downloaded"] = downloaded;
        progress["total"] = total;
        progress["speed_mbps"] =
            elapsed > 0 ? static_cast<double>(downloaded) / elapsed / 1e6 : 0.0;
        app.emit("download-progress", progress);
        return true;
      },
      options);

  std::optional<std::string> failure;
  if (r.outcome == HttpOutcome::RequestFailed)
    failure = "Download fehlgeschlagen: " + r.message;
  else if (r.outcome == HttpOutcome::Aborted)
    failure = stopped.value_or("Download-Fehler: " + r.message);
  else if (r.outcome == HttpOutcome::BodyFailed)
    failure = "Download-Fehler: " + r.message;
  else if (total > 0 && downloaded < total)
    failure = "Download-Fehler: transfer closed with " + std::to_string(total - downloaded) +
              " bytes remaining to read";
  if (fd >= 0 && ::close(fd) != 0 && !failure)
    failure = "Schreib-Fehler: " + last_os_error_text();  // data the disk never took
  if (failure) return fail(*failure);
  return ok_status();
}

Result<std::string> download_and_install(const AppHandle& app, const std::string& base_url,
                                         const std::string& install_path,
                                         const HttpOptions& options) {
  const std::string url = base_url + "/" + kArchiveName;
  const fs::path target(install_path);

  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail("Ordner erstellen fehlgeschlagen: " + os_error_text(ec.value()));

  const fs::path temp_file = target / kTempName;
  Status downloaded = download_archive(app, url, temp_file, options);
  if (!downloaded.ok()) return fail(downloaded.error());

  app.emit("download-status", "Wird entpackt...");

  Status unpacked = extract_on_worker(temp_file, target);
  if (!unpacked.ok()) return fail(unpacked.error());

  const std::string version = installed_version(target);
  save_settings(app, Settings{install_path, version});
  app.emit("download-complete", version);
  return version;
}

}  // namespace murvek
