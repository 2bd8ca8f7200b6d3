#pragma once

#include <string>
#include <string_view>

namespace murvek {

// The standard reason phrase of an HTTP status code ("Not Found" for 404); empty for a code
// without one.
std::string_view reason_phrase(long status);

// "404 Not Found": the code, a blank and the reason phrase; the bare code when there is none.
std::string http_status_text(long status);

}  // namespace murvek
