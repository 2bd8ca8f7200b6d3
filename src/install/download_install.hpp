#pragma once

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

}  // namespace murvek
