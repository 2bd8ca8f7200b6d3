/*
 * Makes a handler that maps the part of the path after the prefix to a file directly inside the
 * root. It only describes the answer; write_response opens and streams the file later.
 */
#include "https_server/serve_folder.hpp"

#include <sys/stat.h>

#include <cstdio>

namespace murvek::test {

namespace fs = std::filesystem;

Handler folder_handler(const std::string& prefix, const fs::path& root,
                       std::uint64_t rate_limit_bps) {
  return [prefix, root, rate_limit_bps](const Request& req) {
    // The path must start with the prefix, which routing by prefix guarantees.
    const std::string name = req.path.substr(prefix.size());
    std::error_code ec;
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
        !fs::is_regular_file(root / name, ec))
      return text_response(404, "Not Found");
    Response r;
    r.file = root / name;
    r.content_type = "application/octet-stream";
    if (name.ends_with(".txt")) r.content_type = "text/plain; charset=utf-8";
    r.rate_limit_bps = rate_limit_bps;
    // Single ranges with a validator from size and time, as a static file server answers them.
    struct stat st {};
    if (::stat(r.file.c_str(), &st) == 0) {
      char etag[64];
      // A file changed at second 256 with 4096 bytes gets the ETag "100-1000", quotes included, so
      // a new time or size makes an If-Range fail.
      std::snprintf(etag, sizeof etag, "\"%llx-%llx\"",
                    static_cast<unsigned long long>(st.st_mtim.tv_sec),
                    static_cast<unsigned long long>(st.st_size));
      r.etag = etag;
      r.ranges = true;
    }
    return r;
  };
}

}  // namespace murvek::test
