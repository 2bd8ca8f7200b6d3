#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/download.hpp"
#include "common/http.hpp"
#include "common/player_text.hpp"
#include "common/release_layout.hpp"
#include "common/release_manifest.hpp"
#include "common/release_signature.hpp"
#include "common/result.hpp"

// Whether a release the server offers is one the publisher signed, and still the newest this
// data folder has seen.
namespace murvek {

// In the application data folder: the highest sequence this launcher accepted, in decimal.
inline constexpr std::string_view kSequenceFloorFile = "release-sequence";

// What a launcher trusts.
struct ReleaseTrust {
  bool required = false;  // a build with keys: nothing unsigned is taken
  std::vector<ReleaseKey> keys;
  std::optional<std::filesystem::path> data_dir;  // where the sequence floor is kept
  // A build with a root key: the release keys come from the root's keys.json (release_root.hpp),
  // `keys` only until the data folder has accepted one.
  std::vector<ReleaseKey> root_keys;
};

// `t` (Unix seconds) as "YYYY-MM-DD HH:MM UTC", for messages about expiry.
std::string utc_text(std::int64_t t);

// The trust compiled into this build (MURVEK_RELEASE_PUBLIC_KEYS), without a data folder: the
// caller sets the one it uses.
ReleaseTrust built_in_release_trust();

// How the asking command words its failures: the server not reached, or what it serves refused.
struct ManifestKinds {
  FailureKind request_failed;  // e.g. FailureKind::game_check
  FailureKind refused;         // e.g. FailureKind::download_body
};

// Checks fetched bytes: signed by one of `keys` whose id the manifest names, a sequence not
// below `floor`, not expired at `now` (Unix seconds). Fails with the bare German reason.
Result<ReleaseManifest> verify_release(std::string_view manifest, std::string_view signature,
                                       const std::vector<ReleaseKey>& keys, std::uint64_t floor,
                                       std::int64_t now);

// 0 when the folder has no floor yet or its file holds anything but a decimal number.
std::uint64_t read_sequence_floor(const std::filesystem::path& data_dir);
// Raises the floor to `sequence` (never lowers it, also against other processes raising it at
// the same time); a failure to write is not reported.
void raise_sequence_floor(const std::filesystem::path& data_dir, std::uint64_t sequence);

// With keys: fetches "{base_url}/release.json" and its signature (both once more when they do
// not match), verifies them against `trust` and the floor, raises the floor and answers the
// manifest; every problem fails with one of `kinds`. All requests together end within
// `options.deadline_s`, or the version checks' deadline when that is 0. Without keys: the server's
// manifest unverified, or nothing when it has none that reads; never fails.
Result<std::optional<ReleaseManifest>> fetch_release_manifest(const std::string& base_url,
                                                              const ReleaseTrust& trust,
                                                              const ManifestKinds& kinds,
                                                              const HttpOptions& options = {});

// Lets the start-up checks fetch and verify the release's manifest once between them. While a
// thread holds a Scope of a share, its fetch_release_manifest calls with the same base URL and
// trust take the outcome of the share's first such call, waiting for it while it is still out,
// instead of asking the server again. Threads without a scope always ask.
class ManifestShare {
 public:
  ManifestShare();
  ~ManifestShare();
  ManifestShare(const ManifestShare&) = delete;
  ManifestShare& operator=(const ManifestShare&) = delete;

  class Scope {
   public:
    explicit Scope(std::shared_ptr<ManifestShare> share);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<ManifestShare> share_;
    ManifestShare* previous_;
  };

 private:
  friend struct ManifestShareAccess;
  struct State;
  std::unique_ptr<State> state_;
};

// What a signed download of `file` must be; fails with `refused` when the manifest lists the
// file under another name (a release of another layout).
Result<ExpectedFile> expected_file(const ManifestFile& file, std::string_view name,
                                   std::string what, FailureKind refused);

}  // namespace murvek
