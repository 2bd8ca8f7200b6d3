#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "common/download.hpp"
#include "common/http.hpp"
#include "common/result.hpp"

namespace murvek {

// The whole archive as a source: GET `url`, stream the body into `temp_file` (created only for
// a 2xx answer) and send one download-progress per piece. Fails with the command's messages.
// With `expected` (a signed release's size and SHA-256) a file that differs is refused, and a
// failed download leaves no file behind. `mirror_urls` hold the same archive elsewhere (see
// DownloadJob).
Status download_archive(const AppHandle& app, const std::string& url,
                        const std::filesystem::path& temp_file, const HttpOptions& options = {},
                        const std::optional<ExpectedFile>& expected = std::nullopt,
                        const std::vector<std::string>& mirror_urls = {},
                        const std::optional<ExpectedFile>& mirror_expect = std::nullopt);

}  // namespace murvek
