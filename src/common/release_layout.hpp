#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the download server holds under its base URL, and how a file's address is made. The
// launcher, the publisher and the test server all take the names from here.
namespace murvek {

inline constexpr std::string_view kGameVersionFile = "version.txt";
inline constexpr std::string_view kLauncherVersionFile = "launcher-version.txt";
inline constexpr std::string_view kGameArchiveFile = "MurvekLite_linux.zip";
inline constexpr std::string_view kLauncherFile = "MurvekLauncher_linux.AppImage";
inline constexpr std::string_view kManifestFile = "release.json";
inline constexpr std::string_view kManifestSignatureFile = "release.json.sig";
// With a root key: the release keys in force, signed by the root, and the root's successors.
inline constexpr std::string_view kKeyListFile = "keys.json";
inline constexpr std::string_view kKeyListSignatureFile = "keys.json.sig";

// Names the launcher keeps for itself directly inside an install folder. Archive entries that
// would land on one of them are skipped like any other unusable name, so a release must not
// hold them.
inline constexpr const char* kStagingFolderName = "_download_staging";
inline constexpr const char* kIncompleteMarkerName = "_install_incomplete";
inline constexpr const char* kInstallLockName = "_install.lock";
inline constexpr const char* kDownloadTempName = "_download_temp.zip";
// An install's own spelling of the temporary archive and the staging folder: stem, tag, suffix.
inline constexpr std::string_view kTempStem = "_download_temp.";
inline constexpr std::string_view kTempSuffix = ".zip";
inline constexpr std::string_view kStagingStem = "_download_staging.";

// Whether `name` is an install's own spelling of the temporary archive or the staging folder.
bool own_temp_name(std::string_view name);

// Whether `first` (the first component of a path below the install folder, `.` and `..`
// resolved) is one of those names, or an install's own spelling of the temporary ones.
bool reserved_install_name(std::string_view first);

// Where a release's files can be fetched: the first base URL is the primary, which alone serves
// the manifest and the version files.
struct ReleaseSources {
  std::vector<std::string> bases;

  explicit ReleaseSources(std::string primary) : bases{std::move(primary)} {}
  const std::string& primary() const { return bases.front(); }
};

// "{base}/{name}", with exactly one slash between them.
std::string release_url(std::string_view base, std::string_view name);

// "root-{version}.json", the root that follows version - 1; its signatures are in the same
// name with ".sig" appended.
std::string root_file_name(std::uint64_t version);

}  // namespace murvek
