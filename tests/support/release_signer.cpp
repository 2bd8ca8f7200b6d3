/*
 * Generates an Ed25519 key pair for each object and signs manifests with it, so tests need no
 * stored private key.
 */
#include "support/release_signer.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace murvek::test {

ReleaseSigner::ReleaseSigner() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!pkey) throw std::runtime_error("Ed25519 key generation failed");
  pkey_.reset(pkey, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  std::size_t length = key_.raw.size();
  EVP_PKEY_get_raw_public_key(pkey, key_.raw.data(), &length);
  key_.id = release_key_id(key_.raw);
}

std::string ReleaseSigner::sign(std::string_view manifest) const {
  // The signature covers the context and the manifest together, so checking it against the
  // manifest alone fails.
  std::string message(kSignatureContext);
  message.append(manifest);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // No digest is named because Ed25519 does its own hashing, which is also why the message is
  // signed in one call instead of in pieces.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr,
                         static_cast<EVP_PKEY*>(pkey_.get())) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  return signature_text({reinterpret_cast<const char*>(signature), length});
}

}  // namespace murvek::test
