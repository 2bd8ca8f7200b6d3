#pragma once

#include <string>

#include "common/app_handle.hpp"
#include "common/result.hpp"

namespace murvek {

// Downloads the newest launcher, starts the replacement script and ends the process with
// status 0. Answers only on failure.
Status update_launcher(const AppHandle& app, const std::string& base_url);

}  // namespace murvek
