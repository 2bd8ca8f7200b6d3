#pragma once

#include <zip.h>

#include <memory>
#include <string>
#include <utility>

#include "common/fd_io.hpp"
#include "common/result.hpp"

namespace murvek {

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// The zip reader's text for one of its error codes.
std::string zip_text(int code);

// Opens the zip held by `fd` (`size` bytes) for reading with pread: several readers may share
// one descriptor. Fails with "ZIP lesen fehlgeschlagen: ..." and the reader's reason.
Result<Zip> open_zip(int fd, zip_uint64_t size);

}  // namespace murvek
