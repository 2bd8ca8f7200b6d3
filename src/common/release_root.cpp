/*
 * Writes and checks root files and key lists, and works out which release keys are in force.
 * delegated_release_keys drives it: it starts from the built-in root or the one stored in the data
 * folder, takes each further root through verify_next_root, and hands the last one reached to
 * verify_key_list. Fetched text is parsed only after find_signer has matched a signature over its
 * exact bytes. raise_root_state merges what was accepted into the state file under a lock, so
 * concurrent launchers do not undo each other's progress.
 */
#include "common/release_root.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/fd_io.hpp"
#include "common/player_text.hpp"
#include "common/release_check.hpp"
#include "common/release_layout.hpp"

namespace murvek {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kRootType = "murvek-root";
constexpr std::string_view kKeyListType = "murvek-release-keys";

// Root files and key lists are a few lines; each signature line is 89 bytes.
constexpr std::size_t kMaxSignedText = 256 * 1024;
// Room for 184 full signature lines (16384 / 89).
constexpr std::size_t kMaxSignatures = 16 * 1024;
// A server that answers every root-N.json would otherwise keep the launcher walking.
constexpr std::uint64_t kMaxRootSteps = 256;

// Keys go out without a comment and without their id; parse_release_key works the id out again on
// reading.
json key_lines(const std::vector<ReleaseKey>& keys) {
  json lines = json::array();
  for (const ReleaseKey& key : keys) lines.push_back(release_key_line(key));
  return lines;
}

// `keys` as key lines, at least one, every one a key.
std::optional<std::vector<ReleaseKey>> read_key_lines(const json& lines) {
  if (!lines.is_array() || lines.empty()) return std::nullopt;
  std::vector<ReleaseKey> keys;
  for (const json& line : lines) {
    if (!line.is_string()) return std::nullopt;
    Result<ReleaseKey> key = parse_release_key(line.get<std::string>());
    // One bad line refuses the whole list, so no caller works with only part of the keys.
    if (!key) return std::nullopt;
    keys.push_back(key.value());
  }
  return keys;
}

// The object of `type`, or nothing for any other text.
std::optional<json> read_object(std::string_view text, std::string_view type) {
  // With exceptions off, bad JSON comes back as a discarded value. The version must be a
  // non-negative whole number, so -1 or 1.5 is refused here and callers can read it as unsigned
  // 64-bit without another test. "keys" is only known to be present; read_key_lines checks its
  // shape.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("type") || j["type"] != type ||
      !j.contains("version") || !j["version"].is_number_unsigned() || !j.contains("keys"))
    return std::nullopt;
  return j;
}

// Checks form only, for fetched roots and for the root text inside the state file alike;
// signatures are verify_next_root's part.
std::optional<RootKeys> read_root(std::string_view text) {
  std::optional<json> j = read_object(text, kRootType);
  if (!j) return std::nullopt;
  auto keys = read_key_lines((*j)["keys"]);
  if (!keys) return std::nullopt;
  return RootKeys{(*j)["version"].get<std::uint64_t>(), *keys};
}

// Exclusive while held; the lock file stays, empty.
class StateLock {
 public:
  // flock blocks until another holder lets go. O_NOFOLLOW refuses a lock path that is a symbolic
  // link, and O_CLOEXEC keeps the descriptor out of programs started by exec.
  explicit StateLock(const fs::path& data_dir)
      : fd_(::open((data_dir / std::string(kRootStateLockFile)).c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_.get() >= 0) ::flock(fd_.get(), LOCK_EX);
  }

 private:
  Fd fd_;
};

}  // namespace

// raise_root_state stores a root in this form too, so read_root has to accept whatever this
// writes.
std::string write_root_file(const RootKeys& root) {
  json j = {{"type", kRootType}, {"version", root.version}, {"keys", key_lines(root.keys)}};
  return j.dump(2) + "\n";
}

std::string write_key_list(const KeyList& list) {
  json j = {{"type", kKeyListType},
            {"version", list.version},
            {"expires", list.expires},
            {"keys", key_lines(list.keys)}};
  return j.dump(2) + "\n";
}

// Splits the file into lines because find_signing_key takes one signature at a time. A line that
// does not decode or fits none of the keys is passed over, so one file can carry signatures by the
// old root and the new one. An empty file gives nothing.
std::optional<ReleaseKey> find_signer(const std::vector<ReleaseKey>& keys, std::string_view context,
                                      std::string_view text, std::string_view signature_file) {
  while (!signature_file.empty()) {
    const std::size_t end = signature_file.find('\n');
    std::string_view line = signature_file.substr(0, end);
    signature_file =
        end == std::string_view::npos ? std::string_view() : signature_file.substr(end + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    if (auto key = find_signing_key(keys, context, text, line)) return key;
  }
  return std::nullopt;
}

// With `current` at version 3 only a text that says version 4 passes; 5 would skip a root. The
// same signature file is searched twice, first with the current keys, then with the keys the text
// itself lists.
Result<RootKeys> verify_next_root(const RootKeys& current, std::string_view text,
                                  std::string_view signatures) {
  const std::string name = root_file_name(current.version + 1);
  // Nothing in the text is believed before the current root has signed it.
  if (!find_signer(current.keys, kRootContext, text, signatures))
    return fail(ReasonKind::root_not_by_previous, {name});
  std::optional<RootKeys> next = read_root(text);
  if (!next) return fail(ReasonKind::root_unreadable, {name});
  if (next->version != current.version + 1)
    return fail(ReasonKind::root_other_version, {name, std::to_string(next->version)});
  // Its own signature shows the new root's keys are at hand, not only announced.
  if (!find_signer(next->keys, kRootContext, text, signatures))
    return fail(ReasonKind::root_not_self_signed, {name});
  return *next;
}

// With a floor of 7, a list of version 7 passes, so the one already accepted can be fetched again,
// while 6 is refused. A list counts as expired from the very second `expires` names.
Result<KeyList> verify_key_list(const RootKeys& root, std::string_view text,
                                std::string_view signature, std::uint64_t floor, std::int64_t now) {
  if (!find_signer(root.keys, kKeyListContext, text, signature))
    return fail(ReasonKind::key_list_bad_signature, {std::to_string(root.version)});
  std::optional<json> j = read_object(text, kKeyListType);
  std::optional<std::vector<ReleaseKey>> keys;
  if (j) keys = read_key_lines((*j)["keys"]);
  // `keys` is filled only when `j` holds an object, so testing it first keeps `j->` away from an
  // empty optional.
  if (!keys || !j->contains("expires") || !(*j)["expires"].is_number_integer())
    return fail(ReasonKind::key_list_unreadable);
  KeyList list{(*j)["version"].get<std::uint64_t>(), (*j)["expires"].get<std::int64_t>(), *keys};
  if (list.version < floor)
    return fail(ReasonKind::key_list_older, {std::to_string(list.version), std::to_string(floor)});
  if (now >= list.expires) return fail(ReasonKind::key_list_expired, {utc_text(list.expires)});
  return list;
}

std::optional<RootState> read_root_state(const fs::path& data_dir) {
  std::ifstream in(data_dir / std::string(kRootStateFile));
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  json j = json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("root") || !j["root"].is_string() ||
      !j.contains("keys_version") || !j["keys_version"].is_number_unsigned())
    return std::nullopt;
  std::optional<RootKeys> root = read_root(j["root"].get<std::string>());
  if (!root) return std::nullopt;
  return RootState{*root, j["keys_version"].get<std::uint64_t>()};
}

// The two versions are merged separately: stored root 3 with keys version 9, raised by root 4 with
// keys version 7, gives root 4 and 9.
void raise_root_state(const fs::path& data_dir, const RootState& state) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  // The folder has to exist by now, since the lock file is created in it. The lock spans both the
  // read and the write; otherwise two processes could read the same old state and the later write
  // could bring back a lower version.
  StateLock lock(data_dir);
  RootState next = state;
  if (std::optional<RootState> stored = read_root_state(data_dir)) {
    if (stored->root.version >= next.root.version) next.root = stored->root;
    next.keys_version = std::max(next.keys_version, stored->keys_version);
    if (stored->root.version == next.root.version && stored->keys_version == next.keys_version)
      return;
  }
  json j = {{"root", write_root_file(next.root)}, {"keys_version", next.keys_version}};
  const std::string text = j.dump(2) + "\n";
  replace_file(data_dir / std::string(kRootStateFile), text.data(), text.size());
}

Result<std::vector<ReleaseKey>> delegated_release_keys(const std::vector<ReleaseKey>& built_in_root,
                                                       const std::vector<ReleaseKey>& fallback,
                                                       const std::optional<fs::path>& data_dir,
                                                       std::int64_t now,
                                                       const ReleaseFileFetch& fetch) {
  // A keys version of 0 stands for no key list accepted yet; it is the lowest floor and the
  // condition for the fallback.
  RootState state{RootKeys{1, built_in_root}, 0};
  if (data_dir)
    if (std::optional<RootState> stored = read_root_state(*data_dir))
      if (stored->root.version >= 1) {
        // A stored root of version 1 leaves the built-in one in place, but its keys version still
        // counts as the floor.
        if (stored->root.version > 1) state.root = stored->root;
        state.keys_version = stored->keys_version;
      }

  const std::uint64_t accepted_root = state.root.version;
  // From root 2 a round asks for root 3 and its signatures. A missing root file ends the walk
  // normally, while missing signatures or a failed check end the whole call. Using up the steps is
  // no failure: the key list is then checked against the last root reached.
  for (std::uint64_t step = 0; step < kMaxRootSteps; ++step) {
    const std::string name = root_file_name(state.root.version + 1);
    Result<std::optional<std::string>> text =
        fetch(name, reason_text(ReasonKind::root_what, name), kMaxSignedText, true);
    if (!text) return text.failure();
    if (!text.value()) break;
    Result<std::optional<std::string>> signatures = fetch(
        name + ".sig", reason_text(ReasonKind::root_signatures_what, name), kMaxSignatures, false);
    if (!signatures) return signatures.failure();
    Result<RootKeys> next =
        verify_next_root(state.root, *text.value(), signatures.value().value_or(""));
    if (!next) return next.failure();
    state.root = std::move(next).value();
  }
  // A newer root is kept even if its key list fails below: the old root may be the leaked one.
  if (data_dir && state.root.version > accepted_root) raise_root_state(*data_dir, state);

  Result<std::optional<std::string>> list = fetch(
      kKeyListFile, std::string(reason_form(ReasonKind::key_list_what)), kMaxSignedText, true);
  if (!list) return list.failure();
  if (!list.value()) {
    // Launchers built with release keys as well take those until the first key list arrives.
    if (!fallback.empty() && state.keys_version == 0) return fallback;
    return fail(ReasonKind::key_list_missing);
  }
  Result<std::optional<std::string>> signature =
      fetch(kKeyListSignatureFile, std::string(reason_form(ReasonKind::key_list_signature_what)),
            kMaxSignatures, false);
  if (!signature) return signature.failure();
  Result<KeyList> verified = verify_key_list(
      state.root, *list.value(), signature.value().value_or(""), state.keys_version, now);
  if (!verified) return verified.failure();
  // The floor rises only after every check has passed, so a refused list cannot lock out later
  // ones. An equal version needs no write.
  if (data_dir && verified.value().version > state.keys_version) {
    state.keys_version = verified.value().version;
    raise_root_state(*data_dir, state);
  }
  return verified.value().keys;
}

}  // namespace murvek
