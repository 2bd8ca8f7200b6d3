/*
 * Hashes bytes through OpenSSL's EVP interface and gives the digest as lower-case hex. The
 * constructor arms one context, updates feed it, and taking the digest arms it again, so one
 * object can hash several messages in turn.
 */
#include "common/sha256.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace murvek {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest, &length);
  EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xA5 gives 'a', then '5'.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

// Each pread names its own offset, so the descriptor's file position stays untouched. `hex` is
// written only on success.
bool sha256_of_fd(int fd, std::string& hex) {
  Sha256 h;
  std::vector<char> buf(1 << 20);
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    h.update({buf.data(), static_cast<std::size_t>(n)});
    offset += n;
  }
  hex = h.hex_digest();
  return true;
}

}  // namespace murvek
