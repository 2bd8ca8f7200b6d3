#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/release_root.hpp"
#include "common/result.hpp"

// The offline root's side: its key, the release keys it puts in force (keys.json), its
// successors (root-N.json), and the check of the whole chain as a launcher walks it.
namespace murvek::publish {

inline constexpr std::string_view kRootKeyStem = "root-signing";

// `dir`/root-signing.key (0600) and root-signing.pub, as keygen makes a release key.
Result<ReleaseKey> generate_root_key(const std::filesystem::path& dir);

// Writes `folder`/keys.json and keys.json.sig: `release_keys` in force for `expires_days` days
// from now, signed with the root's private key in `root_key_file`. Refuses a version not above
// the folder's keys.json, and a root key that is not the folder's newest root.
Result<KeyList> delegate_release_keys(const std::filesystem::path& folder,
                                      const std::filesystem::path& root_key_file,
                                      std::uint64_t version,
                                      const std::vector<ReleaseKey>& release_keys,
                                      std::uint32_t expires_days);

// The same for a list made by the caller, without the folder's checks.
Result<KeyList> sign_key_list(const std::filesystem::path& folder,
                              const std::filesystem::path& root_key_file, const KeyList& list);

// Writes `folder`/root-N.json (N = `version`, at least 2) naming the new root's public key, and
// root-N.json.sig signed by the old root and the new. Refuses an existing root-N.json and, past
// root-2.json, an old key that is not root-(N-1)'s.
Result<RootKeys> rotate_root(const std::filesystem::path& folder,
                             const std::filesystem::path& old_key_file,
                             const std::filesystem::path& new_key_file, std::uint64_t version);

// What a launcher built with `root_keys` meets walking the folder's root files and keys.json,
// one sentence per problem; `release_keys` gets the keys keys.json puts in force.
std::vector<std::string> check_delegation(const std::filesystem::path& folder,
                                          const std::vector<ReleaseKey>& root_keys,
                                          std::vector<ReleaseKey>& release_keys);

}  // namespace murvek::publish
