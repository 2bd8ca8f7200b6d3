#include "support/quick_http.hpp"

namespace murvek::test {

HttpOptions quick_http() {
  HttpOptions o;
  o.connect_timeout_s = 5;
  o.stall_timeout_s = 1;
  o.resume_pauses = {std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                     std::chrono::milliseconds(0)};
  return o;
}

}  // namespace murvek::test
