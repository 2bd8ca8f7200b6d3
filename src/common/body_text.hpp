#pragma once

#include <string>
#include <string_view>

namespace murvek {

// Body bytes as UTF-8, decoded with the charset of `content_type` (UTF-8 when none);
// malformed sequences become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace murvek
