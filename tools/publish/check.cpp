/*
 * Checks a release folder from the launcher's point of view and collects what is wrong as
 * sentences, going on after a finding where later checks still make sense. The game check lists
 * the archive, unpacks it into a scratch folder and compares the result with the listing and the
 * served version; the launcher check compares the version built into the AppImage with the served
 * one. One findings vector is passed through all steps, so the order of calls is the order of the
 * report. An empty result means that nothing was found.
 */
#include "publish/check.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "common/release_layout.hpp"
#include "common/release_manifest.hpp"
#include "common/utf8.hpp"
#include "common/version_text.hpp"
#include "publish/appimage.hpp"
#include "publish/release.hpp"
#include "unzip/archive_listing.hpp"
#include "unzip/extract.hpp"

namespace murvek::publish {

namespace {

namespace fs = std::filesystem;

using Findings = std::vector<std::string>;

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The trimmed version a served version file gives the launcher, after reporting what is wrong
// with it. Nothing when the file is missing or unusable.
std::optional<std::string> served_version(const fs::path& folder, std::string_view name,
                                          bool required, Findings& findings) {
  fs::path path = folder / std::string(name);
  std::error_code ec;
  // A path that cannot be examined also counts as missing here, since exists returns false on an
  // error.
  if (!fs::exists(path, ec)) {
    if (required) findings.push_back(std::string(name) + ": missing from the release folder");
    return std::nullopt;
  }
  std::optional<std::string> text = read_whole_file(path);
  if (!text) {
    findings.push_back(std::string(name) + ": cannot be read");
    return std::nullopt;
  }
  // An unusable text yields no version, so callers skip their comparison instead of reporting a
  // second problem with the same cause.
  if (auto problem = version_file_problem(*text)) {
    findings.push_back(std::string(name) + ": " + *problem +
                       "; it must hold the version on one line");
    return std::nullopt;
  }
  return trim_version(*text);
}

// The compression methods the launcher's unpacker decodes.
std::optional<std::string> readable_method(zip_int32_t method) {
  switch (method) {
    case ZIP_CM_STORE:
      return "stored";
    case ZIP_CM_DEFLATE:
      return "deflate";
    case ZIP_CM_DEFLATE64:
      return "deflate64";
    case ZIP_CM_BZIP2:
      return "bzip2";
    case ZIP_CM_LZMA:
      return "LZMA";
    case 93:
      return "Zstandard";
    case ZIP_CM_XZ:
      return "XZ";
    default:
      return std::nullopt;
  }
}

// A name as a sentence can show it: a NUL byte as \0.
std::string shown(std::string_view name) {
  std::string out;
  // Each NUL turns into two visible characters, a backslash and a zero; the other bytes pass
  // unchanged.
  for (char c : name) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return in_quotes(out);
}

// Reports the entries the launcher cannot decode. Nothing when the archive cannot be listed
// (unpacking reports that).
std::optional<ArchiveListing> list_entries(const fs::path& archive, Findings& findings,
                                           bool& unreadable) {
  const std::string file(kGameArchive);
  Result<ArchiveListing> listed = list_archive(archive);
  if (!listed) return std::nullopt;
  for (const ListedEntry& le : listed.value().entries) {
    const ManifestEntry& e = le.entry;
    bool readable = !le.encrypted && readable_method(e.method);
    // Stays true once one entry has set it. A symbolic link alone does not set it, because such an
    // entry can still be unpacked.
    unreadable = unreadable || !readable;
    // At most one finding per entry, with encryption named before the other two.
    if (le.encrypted) {
      findings.push_back(file + ": " + shown(e.path) +
                         " is encrypted; the launcher unpacks no encrypted entries and stops "
                         "there");
    } else if (le.symlink) {
      findings.push_back(file + ": " + shown(e.path) +
                         " is a symbolic link; the launcher unpacks it as a file holding the "
                         "link's target");
    } else if (!readable_method(e.method)) {
      findings.push_back(file + ": " + shown(e.path) + " is compressed with method " +
                         std::to_string(e.method) +
                         ", which the launcher cannot unpack (it reads stored, deflate, "
                         "deflate64, bzip2, LZMA, Zstandard and XZ) and stops there");
    }
  }
  // The listing is returned even when some entries are unreadable; the caller decides by the flag.
  return std::move(listed).value();
}

// Compares the unpacked folder with the listing, then looks at the two files the launcher depends
// on: the executable and the version file. Expects an archive that has already been unpacked into
// `game`.
void check_unpacked(const fs::path& game, const ArchiveListing& listing,
                    const std::optional<std::string>& served, Findings& findings) {
  const std::string file(kGameArchive);
  for (const ListedEntry& le : listing.entries) {
    const std::string& path = le.entry.path;
    std::error_code ec;
    // The first matching branch is the only one reported for an entry. The NUL test comes first,
    // as such a name cannot be looked up on disk as it stands.
    if (le.name_has_nul) {
      findings.push_back(file + ": the name of " + shown(path) +
                         " holds a NUL byte; the launcher skips it");
    } else if (reserved_install_name(std::string_view(path).substr(0, path.find('/')))) {
      findings.push_back(file + ": " + shown(path) + " " + std::string(kReservedNameFinding));
    } else if (le.skipped || !fs::exists(fs::symlink_status(game / path, ec))) {
      findings.push_back(file + ": the launcher skips " + shown(path) +
                         " (it unpacks no absolute names and none that climb out with \"..\")");
    } else if (path.find('\\') != std::string::npos) {
      findings.push_back(file + ": " + shown(path) +
                         " holds a backslash; the launcher unpacks it as one name with a "
                         "backslash in it, not into folders");
    } else if (!le.raw_name.empty()) {
      findings.push_back(file + ": " + shown(le.raw_name) + " is spelled otherwise than the " +
                         "launcher names it; write it as " + shown(path) +
                         ", the name the manifest and the install record keep");
    }
  }
  // The pair holds two indices into listing.entries, and both entries go into a single finding.
  if (auto twice = same_place(listing)) {
    // Prefers the spelling stored in the archive, so that the entry can be found there under the
    // name shown.
    auto spelled = [&](std::size_t i) {
      const ListedEntry& le = listing.entries[i];
      return shown(le.raw_name.empty() ? le.entry.path : le.raw_name);
    };
    findings.push_back(file + ": " + spelled(twice->first) + " and " + spelled(twice->second) +
                       " are the same place once unpacked; murvek-publish sign refuses the "
                       "archive");
  }

  const std::string exe(kGameExecutable);
  struct stat st;
  // lstat does not follow a link, so a link with the executable's name fails the regular-file test
  // below even if its target is a program.
  if (::lstat((game / exe).c_str(), &st) != 0) {
    std::string message =
        file + ": no " + exe + " at the top of the archive, so the game cannot be started";
    for (const ListedEntry& le : listing.entries) {
      // Compares the last part of each path, so a copy inside "build/" is found and named as a
      // hint. The first match is enough.
      if (fs::path(le.entry.path).filename() == exe) {
        message += " (there is " + in_quotes(le.entry.path) + ": the game sits a folder too deep)";
        break;
      }
    }
    findings.push_back(message);
  } else if (!S_ISREG(st.st_mode)) {
    findings.push_back(file + ": " + exe + " is not a file");
  } else if ((st.st_mode & S_IXUSR) == 0) {
    findings.push_back(file + ": " + exe +
                       " is not executable once unpacked (the archive records no execute "
                       "permission for it), so the game cannot be started");
  }

  const std::string inner(kArchiveVersionFile);
  std::optional<std::string> text = read_whole_file(game / inner);
  // A version file that is absent and one that is not UTF-8 lead to the same fallback, so they
  // share a finding and differ only in its middle part.
  if (!text || !is_valid_utf8(*text)) {
    findings.push_back(
        file + ": " +
        (text ? inner + " at its top is not UTF-8 text" : "no " + inner + " at its top") +
        ", so the launcher records the installed version as \"0.1.0\"");
  } else if (served && trim_version(*text) != *served) {
    findings.push_back(file + ": its " + inner + " says " + in_quotes(trim_version(*text)) +
                       " but the served version.txt says " + in_quotes(*served) +
                       ", so players would be offered this update again at every start");
  }
}

void check_game(const fs::path& folder, bool required, Findings& findings) {
  // Read before the archive is looked for, so a bad version file is reported even when the archive
  // is missing.
  std::optional<std::string> served = served_version(folder, kGameVersionFile, required, findings);
  const std::string file(kGameArchive);
  fs::path archive = folder / file;
  std::error_code ec;
  if (!fs::exists(archive, ec)) {
    // A missing archive ends the check either way, but it is a finding only when the scope asks
    // for the game.
    if (required) findings.push_back(file + ": missing from the release folder");
    return;
  }
  bool unreadable = false;
  // No listing and an unreadable entry are different cases: without a listing the flag stays false
  // and the code goes on to unpack, where the failure is reported.
  std::optional<ArchiveListing> listing = list_entries(archive, findings, unreadable);
  // Unpacking would only stop at the first entry already named.
  if (unreadable) return;

  ScratchFolder scratch;
  // An empty path is how the scratch folder tells that it could not be made.
  if (scratch.path().empty()) {
    findings.push_back(file + ": cannot be unpacked for the check: no temporary folder");
    return;
  }
  fs::path game = scratch.path() / "game";
  Status unpacked = extract_archive(archive, game);
  if (!unpacked) {
    findings.push_back(file + ": the launcher fails to unpack it: " + unpacked.error());
    return;
  }
  // With an empty listing the checks by entry find nothing, while those on the executable and the
  // version file still run on the unpacked folder.
  check_unpacked(game, listing.value_or(ArchiveListing{}), served, findings);
}

void check_launcher(const fs::path& folder, bool required, Findings& findings) {
  std::optional<std::string> served =
      served_version(folder, kLauncherVersionFile, required, findings);
  const std::string file(kLauncherFile);
  fs::path appimage = folder / file;
  std::error_code ec;
  if (!fs::exists(appimage, ec)) {
    if (required) findings.push_back(file + ": missing from the release folder");
    return;
  }
  // An error here means the file could not be opened; a file of the wrong kind comes back as facts
  // and is judged below.
  Result<AppImageFacts> facts = inspect_appimage(appimage);
  if (!facts) {
    findings.push_back(file + ": " + facts.error());
    return;
  }
  // The tests go from the file's kind to its version, so a version is compared only when the file
  // is an AppImage that carries one.
  if (!facts.value().elf || !facts.value().type2) {
    findings.push_back(file +
                       ": not a type-2 AppImage (the mark \"AI\\2\" at byte 8 is missing); "
                       "launchers would replace themselves with it");
  } else if (!facts.value().version) {
    findings.push_back(file +
                       ": carries no built-in launcher version, so nothing shows that it is "
                       "the version launcher-version.txt announces");
  } else if (served && *facts.value().version != *served) {
    findings.push_back(file + ": built as version " + in_quotes(*facts.value().version) +
                       " but launcher-version.txt says " + in_quotes(*served) +
                       ", so every launcher would update itself again at each start");
  }
}

}  // namespace

// The scope decides which missing files are reported: Scope::launcher makes the game optional,
// Scope::game makes the launcher optional, and another value requires both. Optional files that
// are present are still checked by the two calls.
std::vector<std::string> check_release(const fs::path& folder, Scope scope) {
  Findings findings;
  std::error_code ec;
  // Returned as the sole finding, as the checks below would only report each file as missing.
  if (!fs::is_directory(folder, ec)) return {folder.string() + ": not a folder"};
  check_game(folder, scope != Scope::launcher, findings);
  check_launcher(folder, scope != Scope::game, findings);
  // A manifest's entries must each be fetchable alone: the update fetches only their ranges.
  if (std::optional<std::string> text = read_whole_file(folder / kManifestFile);
      text && scope != Scope::launcher) {
    // The range check needs the parsed manifest, and its findings are moved to the end of the
    // list, after those on the game and the launcher.
    if (Result<ReleaseManifest> m = read_manifest(*text))
      for (std::string& p : check_entry_ranges(folder / kGameArchive, m.value().game))
        findings.push_back(std::move(p));
  }
  return findings;
}

}  // namespace murvek::publish
