#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace murvek {

// For each central-directory record of the zip open at `fd`, in directory order, whether its
// raw name holds a NUL byte. The zip reader turns such bytes into blanks, so they can only be
// seen in the directory itself. Empty when the directory cannot be located or parsed.
std::optional<std::vector<bool>> zip_names_with_nul(int fd, std::uint64_t file_size);

}  // namespace murvek
