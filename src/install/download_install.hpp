#pragma once

#include <filesystem>
#include <string>

#include "common/app_handle.hpp"
#include "common/http.hpp"
#include "common/result.hpp"

namespace murvek {

// Downloads "{base_url}/MurvekLite_linux.zip" into `install_path`, unpacks it there, records
// folder and version and answers the version. Sends download-progress, download-status and
// download-complete through `app`.
Result<std::string> download_and_install(const AppHandle& app, const std::string& base_url,
                                         const std::string& install_path,
                                         const HttpOptions& options = {});

// The download step on its own: GET `url`, stream the body into `temp_file` (created only for a
// 2xx answer) and send one download-progress per piece. Fails with the command's messages.
Status download_archive(const AppHandle& app, const std::string& url,
                        const std::filesystem::path& temp_file, const HttpOptions& options = {});

}  // namespace murvek
