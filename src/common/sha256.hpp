#pragma once

#include <memory>
#include <string>
#include <string_view>

// OpenSSL's own name for its digest context, so its headers stay out of ours.
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace murvek {

// SHA-256 over bytes that arrive piece by piece, so a download is hashed as it is written.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // 64 lower-case hex digits; the hash is finished and starts over.
  std::string hex_digest();

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

std::string sha256_hex(std::string_view bytes);

// The SHA-256 of everything `fd` reads from offset 0 on, or nothing when reading fails
// (errno tells why).
bool sha256_of_fd(int fd, std::string& hex);

}  // namespace murvek
