#pragma once

#include <zip.h>

#include <memory>
#include <string>
#include <utility>

#include "common/result.hpp"

namespace murvek {

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_;
};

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
