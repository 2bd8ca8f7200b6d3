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

// A version check answers within kVersionCheckDeadlineS, whatever the server does.
HttpOptions version_check_http();

// Game version on the server against `current_version` (the recorded one, "0.0.0" when none).
// With `trust` required the version is the verified release.json's, not version.txt's.
Result<UpdateInfo> check_for_updates(const std::string& base_url,
                                     const std::string& current_version,
                                     const HttpOptions& options = version_check_http(),
                                     const ReleaseTrust& trust = {});

// Launcher version on the server against `current_version` (LAUNCHER_VERSION); with `trust`
// required, release.json's launcher version.
Result<UpdateInfo> check_launcher_update(const std::string& base_url,
                                         const std::string& current_version,
                                         const HttpOptions& options = version_check_http(),
                                         const ReleaseTrust& trust = {});

// For a game folder left incomplete by an install: an update is offered whatever the server
// said, naming the server's version when it answered, else `current_version`.
UpdateInfo repair_offer(const Result<UpdateInfo>& server, const std::string& current_version);

}  // namespace murvek
