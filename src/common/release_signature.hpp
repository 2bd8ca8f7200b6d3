#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

// Ed25519 over release.json. The signed bytes are the context below followed by the manifest's
// exact bytes, so a release key can sign nothing else by mistake.
namespace murvek {

inline constexpr std::string_view kSignatureContext{"murvek-release-v1\0", 18};
// A public key line: this word, the raw 32-byte key in base64, then an optional comment.
inline constexpr std::string_view kPublicKeyPrefix = "murvek-ed25519";

struct ReleaseKey {
  std::array<unsigned char, 32> raw{};
  std::string id;  // the first 16 hex digits of the raw key's SHA-256
};

std::string release_key_id(const std::array<unsigned char, 32>& raw);

// "murvek-ed25519 BASE64 comment" → the key; fails with a reason.
Result<ReleaseKey> parse_release_key(std::string_view line);
// One key per line; blank lines and lines starting with '#' are skipped.
Result<std::vector<ReleaseKey>> parse_release_keys(std::string_view text);
std::string release_key_line(const ReleaseKey& key, std::string_view comment = {});

// The signature file's text: the 64-byte signature in base64 and a line break.
std::string signature_text(std::string_view raw_signature);

// The key among `keys` whose signature `signature_file` (the text above) is over `manifest`,
// or nothing when none signed it.
std::optional<ReleaseKey> find_signing_key(const std::vector<ReleaseKey>& keys,
                                           std::string_view manifest,
                                           std::string_view signature_file);
// The same for any signed text: `context` says what kind of text it is, so a signature of one
// kind never passes as another.
std::optional<ReleaseKey> find_signing_key(const std::vector<ReleaseKey>& keys,
                                           std::string_view context, std::string_view text,
                                           std::string_view signature_file);

// Standard base64 with padding; nothing for anything else.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace murvek
