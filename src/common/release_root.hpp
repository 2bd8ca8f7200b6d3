#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/release_signature.hpp"
#include "common/result.hpp"

// Release keys delegated by an offline root key. The root signs keys.json, the list of release
// keys in force, with a version and an expiry; a new root is announced in root-N.json, signed by
// the root before it and by itself. A launcher walks the roots forward from the one it trusts
// and keeps the highest versions it accepted in its data folder.
namespace murvek {

// Each kind of signed text has its own context, so a signature of one never passes as another.
inline constexpr std::string_view kRootContext{"murvek-root-v1\0", 15};
inline constexpr std::string_view kKeyListContext{"murvek-release-keys-v1\0", 23};

// In the application data folder: the newest root accepted and the highest keys.json version.
inline constexpr std::string_view kRootStateFile = "release-root.json";
// Held (flock) while the state is read and raised, by every process of the folder.
inline constexpr std::string_view kRootStateLockFile = "release-root.lock";

// A root: the keys of which any one signs. The built-in root is version 1.
struct RootKeys {
  std::uint64_t version = 1;
  std::vector<ReleaseKey> keys;
};

// keys.json: the release keys a root puts in force until `expires` (Unix seconds).
struct KeyList {
  std::uint64_t version = 0;
  std::int64_t expires = 0;
  std::vector<ReleaseKey> keys;
};

std::string write_root_file(const RootKeys& root);
std::string write_key_list(const KeyList& list);

// A signature file of one base64 signature per line: the first of `keys` that made one of them
// over `context` + `text`.
std::optional<ReleaseKey> find_signer(const std::vector<ReleaseKey>& keys, std::string_view context,
                                      std::string_view text, std::string_view signature_file);

// root-(current.version + 1).json with its signatures: signed by `current` and by the new root
// itself, and of exactly that version. Fails with the bare German reason.
Result<RootKeys> verify_next_root(const RootKeys& current, std::string_view text,
                                  std::string_view signatures);

// keys.json signed by `root`, a version not below `floor`, not expired at `now`.
Result<KeyList> verify_key_list(const RootKeys& root, std::string_view text,
                                std::string_view signature, std::uint64_t floor, std::int64_t now);

struct RootState {
  RootKeys root;
  std::uint64_t keys_version = 0;
};

// What the data folder accepted; nothing when it has no state yet or it does not read.
std::optional<RootState> read_root_state(const std::filesystem::path& data_dir);
// Raises the stored root and keys version to `state` where it is higher, never lowers either.
void raise_root_state(const std::filesystem::path& data_dir, const RootState& state);

// Fetches a file of the release by name: its text, nothing when the server has none and
// `missing_ok`, or a failure already worded for the player.
using ReleaseFileFetch = std::function<Result<std::optional<std::string>>(
    std::string_view name, const std::string& what, std::size_t limit, bool missing_ok)>;

// The release keys in force for a launcher whose built-in root is `built_in_root`: the roots
// walked forward from the newest accepted, keys.json verified against the last, the data
// folder's state raised. A server without keys.json is served by `fallback` (the build's own
// release keys) only while this folder has never accepted a keys.json. Refusals are the bare
// reasons; the caller words them for its command.
Result<std::vector<ReleaseKey>> delegated_release_keys(
    const std::vector<ReleaseKey>& built_in_root, const std::vector<ReleaseKey>& fallback,
    const std::optional<std::filesystem::path>& data_dir, std::int64_t now,
    const ReleaseFileFetch& fetch);

}  // namespace murvek
