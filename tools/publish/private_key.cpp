/*
 * Loads an Ed25519 private key from a PEM file and signs text with it. Loading derives the public
 * half and its id once, so callers can name the signing key without touching the private one. Each
 * signature gets its own context, so one loaded key can sign several texts.
 */
#include "publish/private_key.hpp"

#include <openssl/pem.h>

#include <chrono>
#include <cstdio>

#include "common/os_error.hpp"

namespace murvek::publish {

Result<PrivateKey> PrivateKey::load(const std::filesystem::path& file) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "r"), std::fclose);
  if (!in) return fail(file.string() + ": cannot be read: " + last_os_error_text());
  PkeyPtr key(PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // A PEM file can also hold an RSA or EC key; this check keeps those away from the 64-byte
  // signature buffer.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    return fail(file.string() + ": not an Ed25519 private key in PEM");
  return PrivateKey(std::move(key));
}

PrivateKey::PrivateKey(PkeyPtr key) : key_(std::move(key)) {
  std::size_t length = public_.raw.size();
  EVP_PKEY_get_raw_public_key(key_.get(), public_.raw.data(), &length);
  public_.id = release_key_id(public_.raw);
}

Result<std::string> PrivateKey::sign(std::string_view context, std::string_view text) const {
  std::string message(context);
  message.append(text);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // The digest stays null because Ed25519 hashes internally. It also signs in one call, which is
  // why context and text are joined first.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return fail("signing failed");
  return signature_text({reinterpret_cast<const char*>(signature), length});
}

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace murvek::publish
