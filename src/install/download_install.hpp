#pragma once

#include <filesystem>
#include <string>

#include "common/app_handle.hpp"
#include "common/download.hpp"
#include "common/http.hpp"
#include "common/release_check.hpp"
#include "common/result.hpp"
#include "install/archive_source.hpp"

namespace murvek {

// Downloads "{base_url}/MurvekLite_linux.zip" into `install_path`, unpacks it there, records
// folder and version and answers the version. Sends download-progress, download-status and
// download-complete through `app`. With `trust` required, the archive must be the one the
// verified release.json lists, checked before anything is unpacked.
Result<std::string> download_and_install(const AppHandle& app, const std::string& base_url,
                                         const std::string& install_path,
                                         const HttpOptions& options = {},
                                         const ReleaseTrust& trust = {});

}  // namespace murvek
