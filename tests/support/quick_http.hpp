#pragma once

#include "common/http.hpp"

namespace murvek::test {

// Short time-outs (5 s to connect, about 1 s of silence) and no pause before a resume.
HttpOptions quick_http();

}  // namespace murvek::test
