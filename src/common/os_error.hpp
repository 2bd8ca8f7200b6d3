#pragma once

#include <string>

namespace murvek {

// The operating system's description of `err`, then " (os error N)".
std::string os_error_text(int err);

// Same for the current errno.
std::string last_os_error_text();

}  // namespace murvek
