#pragma once

#include <filesystem>
#include <string>

#include "common/app_handle.hpp"
#include "common/download.hpp"
#include "common/http.hpp"
#include "common/release_check.hpp"
#include "common/result.hpp"

namespace murvek {

// Downloads "{base_url}/MurvekLite_linux.zip" into `install_path`, unpacks it there, records
// folder and version and answers the version. Sends download-progress, download-status and
// download-complete through `app`. With `trust` required, the archive must be the one the
// verified release.json lists, checked before anything is unpacked.
Result<std::string> download_and_install(const AppHandle& app, const std::string& base_url,
                                         const std::string& install_path,
                                         const HttpOptions& options = {},
                                         const ReleaseTrust& trust = {});

// The download step on its own: GET `url`, stream the body into `temp_file` (created only for a
// 2xx answer) and send one download-progress per piece. Fails with the command's messages.
// With `expected` (a signed release's size and SHA-256) a file that differs is refused, and a
// failed download leaves no file behind.
Status download_archive(const AppHandle& app, const std::string& url,
                        const std::filesystem::path& temp_file, const HttpOptions& options = {},
                        const std::optional<ExpectedFile>& expected = std::nullopt);

}  // namespace murvek
