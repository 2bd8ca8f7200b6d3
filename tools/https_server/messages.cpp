/*
 * Builds simple answers and turns the text of a request head into a Request. Header names are
 * lower-cased on the way in, so lookups elsewhere must use lower-case names.
 */
#include "https_server/messages.hpp"

#include <cctype>

namespace murvek::test {

Response text_response(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Response redirect_response(std::string location, int status) {
  Response r;
  r.status = status;
  r.content_type.clear();
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

std::optional<Request> parse_request_head(const std::string& head) {
  Request req;
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  // The first and last spaces bound the target: "GET /a?x=1 HTTP/1.1" gives target "/a?x=1" and
  // path "/a". With fewer than two spaces the line is rejected; the version is not examined.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.path = req.target.substr(0, req.target.find('?'));
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == pos || end == std::string::npos) break;
    std::string h = head.substr(pos, end - pos);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      size_t v = h.find_first_not_of(" \t", colon + 1);
      // A repeated header replaces the earlier value, and a line without a colon is skipped.
      req.headers[lower_ascii(h.substr(0, colon))] = v == std::string::npos ? "" : h.substr(v);
    }
    pos = end + 2;
  }
  return req;
}

std::string lower_ascii(std::string s) {
  // The cast matters because tolower is undefined for negative char values other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace murvek::test
