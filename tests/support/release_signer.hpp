#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/release_signature.hpp"

// A fresh Ed25519 release key for tests, signing as murvek-publish does.
namespace murvek::test {

class ReleaseSigner {
 public:
  ReleaseSigner();
  const ReleaseKey& key() const { return key_; }
  // The text of release.json.sig for `manifest`.
  std::string sign(std::string_view manifest) const;

 private:
  std::shared_ptr<void> pkey_;  // EVP_PKEY
  ReleaseKey key_;
};

}  // namespace murvek::test
