#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace murvek {

// SHA-256 fed in pieces; `hex` ends it and answers the 64 lower-case hex digits.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, std::size_t size);
  std::string hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The hex SHA-256 of the open file's whole content, read with pread; none on a read error.
std::optional<std::string> sha256_of_fd(int fd);

}  // namespace murvek
