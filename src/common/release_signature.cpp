/*
 * Turns key lines and signature files into raw bytes and back, and finds which of several Ed25519
 * keys signed a text. Both directions go through the base64 pair here, whose decoder is strict
 * about length, alphabet and padding. find_signing_key rebuilds the signed message as context plus
 * text and tries the keys in order through OpenSSL. Malformed signatures count as no match,
 * whereas malformed key lines are failures with a reason.
 */
#include "common/release_signature.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "common/sha256.hpp"

namespace murvek {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet; -1 for any other character, including '=' and the '-' and '_' of
// URL-safe base64.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string_view trim(std::string_view s) {
  const char* space = " \t\r\n";
  std::size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// EVP_DigestVerify gives 1 for a match and 0 or a negative number otherwise, hence the comparison
// with 1. A key or context that OpenSSL cannot set up also counts as not verified.
bool verifies(const ReleaseKey& key, const std::string& message, const std::string& signature) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.raw.data(), key.raw.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // Plain Ed25519 takes no digest and hashes the whole message itself.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

// Each group of up to three bytes fills 24 bits from the top, with zeros for the absent ones, and
// n bytes give n + 1 characters before the padding. The single byte "M" (0x4D) becomes 0x4D0000,
// sextets 19 and 16, so "TQ==".
std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k)
      v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k)
      out.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

// Empty text decodes to an empty string, so callers have to check the length they need.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    // Padding counts only at the end of the last group; an '=' anywhere else reaches sextet and is
    // refused.
    if (i + 4 == text.size() && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      const int s = sextet(text[i + static_cast<std::size_t>(k)]);
      if (s < 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(s);
    }
    // Moves the sextets to where a full group would have them. "TQ==" gives 0x4D0000 and decodes
    // to "M"; "TR==" gives 0x4D1000, whose leftover bit gets it refused.
    v <<= 6 * pad;
    // Bits below the last full byte must be zero, so each text has one decoding only.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return std::nullopt;
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

std::string release_key_id(const std::array<unsigned char, 32>& raw) {
  return sha256_hex({reinterpret_cast<const char*>(raw.data()), raw.size()}).substr(0, 16);
}

Result<ReleaseKey> parse_release_key(std::string_view line) {
  line = trim(line);
  // The prefix must end at a space or tab, so a longer word that merely begins with it is refused.
  // The size test comes first because the next one reads the character after the prefix.
  if (!line.starts_with(kPublicKeyPrefix) || line.size() == kPublicKeyPrefix.size() ||
      (line[kPublicKeyPrefix.size()] != ' ' && line[kPublicKeyPrefix.size()] != '\t'))
    return fail(ReasonKind::key_line_unknown, {kPublicKeyPrefix});
  std::string_view rest = trim(line.substr(kPublicKeyPrefix.size()));
  // Only the first word is the key; what follows is the comment and is dropped.
  std::string_view encoded = rest.substr(0, rest.find_first_of(" \t"));
  std::optional<std::string> raw = base64_decode(encoded);
  if (!raw || raw->size() != 32) return fail(ReasonKind::key_not_ed25519);
  ReleaseKey key;
  std::copy(raw->begin(), raw->end(), key.raw.begin());
  key.id = release_key_id(key.raw);
  return key;
}

// One bad line fails the whole text. Skipped lines are counted too, so a bad key after a comment
// and a blank line is reported as "Zeile 3". Text without any key gives an empty list, not a
// failure.
Result<std::vector<ReleaseKey>> parse_release_keys(std::string_view text) {
  std::vector<ReleaseKey> keys;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.starts_with('#')) continue;
    Result<ReleaseKey> key = parse_release_key(line);
    if (!key) return fail("Zeile " + std::to_string(line_number) + ": " + key.error());
    keys.push_back(key.value());
  }
  return keys;
}

std::string release_key_line(const ReleaseKey& key, std::string_view comment) {
  std::string line = std::string(kPublicKeyPrefix) + " " +
                     base64_encode({reinterpret_cast<const char*>(key.raw.data()), key.raw.size()});
  if (!comment.empty()) line += " " + std::string(comment);
  return line;
}

std::string signature_text(std::string_view raw_signature) {
  return base64_encode(raw_signature) + "\n";
}

std::optional<ReleaseKey> find_signing_key(const std::vector<ReleaseKey>& keys,
                                           std::string_view manifest,
                                           std::string_view signature_file) {
  return find_signing_key(keys, kSignatureContext, manifest, signature_file);
}

std::optional<ReleaseKey> find_signing_key(const std::vector<ReleaseKey>& keys,
                                           std::string_view context, std::string_view text,
                                           std::string_view signature_file) {
  // The trimmed text has to be a single signature: a line break inside it makes the decoding fail.
  // That is why find_signer splits its file first.
  std::optional<std::string> signature = base64_decode(trim(signature_file));
  if (!signature || signature->size() != 64) return std::nullopt;
  // The context's length includes its closing zero byte, which std::string keeps. It marks where
  // the context ends and the text begins.
  std::string message(context);
  message.append(text);
  for (const ReleaseKey& key : keys)
    if (verifies(key, message, *signature)) return key;
  return std::nullopt;
}

}  // namespace murvek
