/*
 * Builds HTTP options with limits short enough for tests and three resume pauses of zero length.
 */
#include "support/quick_http.hpp"

namespace murvek::test {

HttpOptions quick_http() {
  HttpOptions o;
  o.connect_timeout_s = 5;
  o.low_speed_window_s = 1;
  o.min_bytes_per_s = 1;
  o.resume_pauses = {std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                     std::chrono::milliseconds(0)};
  return o;
}

}  // namespace murvek::test
