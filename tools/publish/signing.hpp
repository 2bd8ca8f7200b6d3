#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/release_manifest.hpp"
#include "common/release_signature.hpp"
#include "common/result.hpp"

// The release's signature: keys, the manifest of a release folder, and its check.
namespace murvek::publish {

inline constexpr std::string_view kPrivateKeyFile = "release-signing.key";
inline constexpr std::string_view kPublicKeyFile = "release-signing.pub";

// Writes `dir`/release-signing.key (PKCS#8 PEM, mode 0600) and release-signing.pub (one
// murvek-ed25519 line), or the same under another `stem`; refuses when either exists. Answers
// the public key.
Result<ReleaseKey> generate_key(const std::filesystem::path& dir,
                                std::string_view stem = "release-signing");

// The manifest's content as the folder's four files make it (sequence, expiry and key left
// empty): versions from the version files, sizes and SHA-256 of the archive and the AppImage,
// and every archive entry with the SHA-256 of what the launcher's unpacker makes of it.
Result<ReleaseManifest> describe_release(const std::filesystem::path& folder);

// Writes release.json and release.json.sig into the folder, signed with the private key in
// `key_file`, valid for `expires_days` days from now. `mirrors` are further base URLs that will
// hold the archive and the AppImage too.
Result<ReleaseManifest> sign_release(const std::filesystem::path& folder,
                                     const std::filesystem::path& key_file, std::uint64_t sequence,
                                     std::uint32_t expires_days,
                                     const std::vector<std::string>& mirrors = {});

// What is wrong with the folder's signed manifest against `keys`: a missing or bad signature,
// an expired manifest, files or version files that differ from it. One sentence each.
std::vector<std::string> check_signature(const std::filesystem::path& folder,
                                         const std::vector<ReleaseKey>& keys);

}  // namespace murvek::publish
