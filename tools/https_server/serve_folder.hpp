#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "https_server/messages.hpp"

namespace murvek::test {

// For a route on `prefix`: `{prefix}name` streams the regular file `root/name`; names with a
// slash or ".." get 404.
Handler folder_handler(const std::string& prefix, const std::filesystem::path& root,
                       std::uint64_t rate_limit_bps);

}  // namespace murvek::test
