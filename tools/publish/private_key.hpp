#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/release_signature.hpp"
#include "common/result.hpp"

// A publisher's Ed25519 private key, read from its PEM file, and what it signs.
namespace murvek::publish {

using PkeyPtr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

class PrivateKey {
 public:
  static Result<PrivateKey> load(const std::filesystem::path& file);

  const ReleaseKey& public_key() const { return public_; }

  // One line of a signature file: over `context` + `text`.
  Result<std::string> sign(std::string_view context, std::string_view text) const;

 private:
  explicit PrivateKey(PkeyPtr key);

  PkeyPtr key_;
  ReleaseKey public_;
};

// Seconds since the epoch, for expiry stamps.
std::int64_t now_s();

}  // namespace murvek::publish
