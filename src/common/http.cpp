#include "common/http.hpp"

namespace murvek {

HttpResult http_get(const std::string&, const std::function<bool(const HttpHead&)>&,
                    const std::function<bool(std::string_view)>&, const HttpOptions&) {
  return {HttpOutcome::RequestFailed, "not implemented"};
}

std::string http_status_text(long status) { return std::to_string(status); }

std::string decode_body_text(std::string_view body, std::string_view) { return std::string(body); }

}  // namespace murvek
