#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "common/release_check.hpp"
#include "common/result.hpp"
#include "common/version_text.hpp"  // trim_version, for the version files' readers

namespace murvek {

struct UpdateInfo {
  bool update_available = false;
  std::string current_version;
  std::string latest_version;
};

nlohmann::ordered_json to_json(const UpdateInfo& info);

// Game version on the server against `current_version` (the recorded one, "0.0.0" when none).
// With `trust` required the version is the verified release.json's, not version.txt's.
Result<UpdateInfo> check_for_updates(const std::string& base_url,
                                     const std::string& current_version,
                                     const HttpOptions& options = {},
                                     const ReleaseTrust& trust = {});

// Launcher version on the server against `current_version` (LAUNCHER_VERSION); with `trust`
// required, release.json's launcher version.
Result<UpdateInfo> check_launcher_update(const std::string& base_url,
                                         const std::string& current_version,
                                         const HttpOptions& options = {},
                                         const ReleaseTrust& trust = {});

}  // namespace murvek
