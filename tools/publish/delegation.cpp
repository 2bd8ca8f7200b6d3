/*
 * Signs and checks the chain of trust kept in a release folder: numbered root files, each vouching
 * for the next, and keys.json, which the newest root signs. Writing runs from loaded private keys
 * through checks against what the folder already holds to a signature file and then the file it
 * covers. check_delegation goes the other way, starting from the keys a launcher was built with,
 * stepping through each root file and ending at the key list. The folder is the state they share,
 * so after a rotation the next key list has to be signed with the new root's key.
 */
#include "publish/delegation.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/os_error.hpp"
#include "common/release_check.hpp"
#include "common/release_layout.hpp"
#include "publish/private_key.hpp"
#include "publish/release.hpp"
#include "publish/signing.hpp"

namespace murvek::publish {

namespace {

namespace fs = std::filesystem;

// Looks at the entry itself and does not follow links, so a dangling symlink counts as present and
// rotate_root will not write over it. The error_code overload keeps a failed lookup from throwing.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The highest N with root-2.json … root-N.json all in the folder; 1 when it has none.
std::uint64_t newest_root_version(const fs::path& folder) {
  // Version 1 has no file, being the root built into launchers, so the search starts by looking
  // for root-2.json. With root-2, root-3 and root-5 in the folder the result is 3, as the gap ends
  // the count.
  std::uint64_t version = 1;
  while (path_exists(folder / root_file_name(version + 1))) ++version;
  return version;
}

// Whether the root file names `key` as one of its own, unverified: the publisher's own folder.
bool names_key(const fs::path& root_file, const ReleaseKey& key) {
  auto text = read_whole_file(root_file);
  if (!text) return false;
  // With exceptions turned off, bad JSON yields a discarded value, which is not an object, so the
  // next test covers it too.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("keys") || !j["keys"].is_array()) return false;
  for (const nlohmann::json& line : j["keys"]) {
    if (!line.is_string()) continue;
    auto listed = parse_release_key(line.get<std::string>());
    // The raw key bytes decide, not the text of the line. Lines that are not strings or do not
    // parse are passed over.
    if (listed && listed.value().raw == key.raw) return true;
  }
  return false;
}

// The version the folder's keys.json states, unverified: the publisher's own folder.
std::optional<std::uint64_t> key_list_version(const fs::path& folder) {
  auto text = read_whole_file(folder / std::string(kKeyListFile));
  if (!text) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  // A negative or fractional version counts as none at all, and the caller then has no earlier
  // number to compare with.
  if (!j.is_object() || !j.contains("version") || !j["version"].is_number_unsigned())
    return std::nullopt;
  return j["version"].get<std::uint64_t>();
}

Result<KeyList> write_signed_key_list(const fs::path& folder, const PrivateKey& root,
                                      const KeyList& list) {
  const std::string text = write_key_list(list);
  // The signature covers exactly the bytes written below, so `text` must not be formatted again or
  // changed between signing and writing. Signing comes before either write, so a failure here
  // leaves the folder as it was.
  auto signature = root.sign(kKeyListContext, text);
  if (!signature) return fail(signature.error());
  // Both files are replaced whole; a launcher between the two renames refuses once and
  // takes the pair at its next check.
  if (Status s = write_file_atomically(folder, kKeyListSignatureFile, signature.value()); !s)
    return fail(s.error());
  if (Status s = write_file_atomically(folder, kKeyListFile, text); !s) return fail(s.error());
  return list;
}

}  // namespace

Result<ReleaseKey> generate_root_key(const fs::path& dir) {
  return generate_key(dir, kRootKeyStem);
}

Result<KeyList> delegate_release_keys(const fs::path& folder, const fs::path& root_key_file,
                                      std::uint64_t version,
                                      const std::vector<ReleaseKey>& release_keys,
                                      std::uint32_t expires_days) {
  if (release_keys.empty()) return fail("no release key to put in force");
  if (version == 0) return fail("--version starts at 1");
  auto root = PrivateKey::load(root_key_file);
  if (!root) return fail(root.error());
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail(folder.string() + ": not a folder");

  // Launchers that walked to the newest root refuse a list its predecessor signed.
  const std::uint64_t newest = newest_root_version(folder);
  // At version 1 the folder holds no root file to compare with, so the key is taken as given;
  // check_delegation tests it later against the launcher's root keys.
  if (newest > 1) {
    const std::string name = root_file_name(newest);
    if (!names_key(folder / name, root.value().public_key()))
      return fail(root_key_file.string() + " is not the key of the folder's newest root (" + name +
                  "); sign keys.json with that root's key");
  }
  // Equal numbers are refused as well: with version 4 in the folder, 4 fails and the message
  // suggests 5. A folder without a readable version sets no lower bound.
  if (auto previous = key_list_version(folder); previous && *previous >= version)
    return fail(std::string(kKeyListFile) + " in the folder has version " +
                std::to_string(*previous) +
                " already; launchers that took it refuse a lower or equal one: give --version " +
                std::to_string(*previous + 1));

  // The cast widens before the multiplication: 30 days gives 2592000 seconds, but in 32 bits
  // anything from 49711 days up would wrap around, and the command line allows 100000.
  return write_signed_key_list(
      folder, root.value(),
      KeyList{version, now_s() + std::int64_t(expires_days) * 86400, release_keys});
}

// Version, expiry and keys go out just as they stand in `list`; the caller answers for all three.
// The write order is shared with delegate_release_keys.
Result<KeyList> sign_key_list(const fs::path& folder, const fs::path& root_key_file,
                              const KeyList& list) {
  auto root = PrivateKey::load(root_key_file);
  if (!root) return fail(root.error());
  return write_signed_key_list(folder, root.value(), list);
}

Result<RootKeys> rotate_root(const fs::path& folder, const fs::path& old_key_file,
                             const fs::path& new_key_file, std::uint64_t version) {
  if (version < 2) return fail("--version is 2 or more: the root built into launchers is 1");
  auto old_key = PrivateKey::load(old_key_file);
  if (!old_key) return fail(old_key.error());
  auto new_key = PrivateKey::load(new_key_file);
  if (!new_key) return fail(new_key.error());
  // Compares key bytes rather than paths, so two files holding the same key are caught too.
  if (old_key.value().public_key().raw == new_key.value().public_key().raw)
    return fail("the new root key is the old one");
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail(folder.string() + ": not a folder");
  const std::string name = root_file_name(version);
  // Launchers that took a root-N.json keep it; another one of the same number splits them.
  if (path_exists(folder / name))
    return fail(name + " exists already; a root file is never replaced");
  const std::uint64_t newest = newest_root_version(folder);
  // Numbers must follow without a gap, since launchers look for the next one each time. With
  // root-2.json as the newest, only 3 is accepted.
  if (version != newest + 1)
    return fail("the folder's newest root is version " + std::to_string(newest) +
                ", so the next is --version " + std::to_string(newest + 1));
  if (newest > 1) {
    const std::string previous = root_file_name(newest);
    if (!names_key(folder / previous, old_key.value().public_key()))
      return fail(old_key_file.string() + " is not the key of " + previous);
  }

  // The new root names the new key alone, which ends the old key's right to sign later lists and
  // roots.
  RootKeys next{version, {new_key.value().public_key()}};
  const std::string text = write_root_file(next);
  auto by_old = old_key.value().sign(kRootContext, text);
  if (!by_old) return fail(by_old.error());
  auto by_new = new_key.value().sign(kRootContext, text);
  if (!by_new) return fail(by_new.error());
  // Both signatures go into one file, old root first. It is written before the root file, so an
  // interruption between the two leaves no root-N.json: the walk still ends at the previous root,
  // and the same command can be run again.
  if (Status s = write_file_atomically(folder, name + ".sig", by_old.value() + by_new.value()); !s)
    return fail(s.error());
  if (Status s = write_file_atomically(folder, name, text); !s) return fail(s.error());
  return next;
}

std::vector<std::string> check_delegation(const fs::path& folder,
                                          const std::vector<ReleaseKey>& root_keys,
                                          std::vector<ReleaseKey>& release_keys) {
  // Each round needs the root accepted in the round before, so the first problem ends the walk and
  // at most one finding comes back.
  RootKeys root{1, root_keys};
  while (true) {
    const std::string name = root_file_name(root.version + 1);
    auto text = read_whole_file(folder / name);
    if (!text) {
      // Tells the end of the chain from a hole in it. With root 1 in hand and root-2.json absent,
      // a root-3.json in the folder is reported as unreachable.
      const std::string after = root_file_name(root.version + 2);
      if (path_exists(folder / after))
        return {after + ": launchers never reach it, " + name + " is missing"};
      break;
    }
    auto sigs = read_whole_file(folder / (name + ".sig"));
    if (!sigs) return {name + ".sig: missing or unreadable; launchers refuse every release"};
    Result<RootKeys> next = verify_next_root(root, *text, *sigs);
    if (!next) return {name + ": launchers refuse it: " + next.error()};
    root = std::move(next).value();
  }
  const std::string list_name(kKeyListFile);
  auto list = read_whole_file(folder / list_name);
  if (!list)
    return {list_name +
            ": missing or unreadable; launchers built with the root accept no "
            "release (see murvek-publish delegate)"};
  auto sig = read_whole_file(folder / std::string(kKeyListSignatureFile));
  if (!sig)
    return {std::string(kKeyListSignatureFile) +
            ": missing or unreadable; launchers refuse "
            "every release"};
  // Checked against the last root the walk reached, so a list still signed by the previous root
  // after a rotation is reported here.
  Result<KeyList> verified = verify_key_list(root, *list, *sig, 0, now_s());
  if (!verified)
    return {list_name + ": launchers refuse it: " + verified.error() + " (root version " +
            std::to_string(root.version) + ")"};
  // Filled only when the whole chain held, so callers should use `release_keys` only if the
  // returned list is empty.
  release_keys = verified.value().keys;
  return {};
}

}  // namespace murvek::publish
