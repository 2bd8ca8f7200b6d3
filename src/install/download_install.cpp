#include "install/download_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "common/download.hpp"
#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/player_text.hpp"
#include "common/running_installs.hpp"
#include "common/utf8.hpp"
#include "common/version_text.hpp"
#include "install/archive_source.hpp"
#include "install/delta_update.hpp"
#include "install/install_commands.hpp"
#include "install/install_commit.hpp"
#include "install/install_folder.hpp"
#include "install/install_plan.hpp"
#include "install/install_record.hpp"
#include "install/settings.hpp"
#include "install/stream_source.hpp"
#include "install/test_hooks.hpp"
#include "unzip/extract.hpp"

namespace murvek {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchiveName = kGameArchiveFile;
constexpr const char* kFallbackVersion = "0.1.0";

std::string installed_version(const fs::path& folder) {
  std::ifstream in(folder / "version.txt", std::ios::binary);
  if (!in) return kFallbackVersion;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return kFallbackVersion;
  return trim_version(text);
}

// A first install cut off by a closed window or a killed launcher is offered again at the next
// start, into the same folder, where it goes on: the folder is recorded before the first byte,
// marked incomplete. A game recorded elsewhere stays the one recorded.
void remember_unfinished(const AppHandle& app, const fs::path& target) {
  if (check_game_installed(app).installed) return;
  if (!mark_incomplete(target).ok()) return;
  save_settings(app, Settings{target.string(), std::nullopt});
}

// The whole archive, unpacked: staged, then committed with the drops the plan names. Only a
// manifest that describes this very archive names drops and a record; without one, the files
// stay as the record last left them. An archive the manifest gives the size of is unpacked as
// it arrives; one that cannot be is downloaded whole first.
Status install_whole_archive(const AppHandle& app, const ArchiveOrigin& origin,
                             const fs::path& target, const std::optional<GameRelease>& manifest,
                             const InstallTempNames& names) {
  UnpackOptions unpack;
  unpack.staging_name = names.staging;
  unpack.reserved = reserved_install_name;
  unpack.observer = install_observer();
  const fs::path temp_file = target / names.archive;

  std::optional<std::vector<ReleaseEntry>> entries;
  std::optional<StagedArchive> staged;
  if (manifest && !streaming_disabled()) {
    remember_unfinished(app, target);
    StreamOutcome streamed =
        stream_archive(app, origin, target, *manifest, origin.expected.has_value(), names, unpack);
    if (streamed.failure) return fail(*streamed.failure);
    if (streamed.staged) {
      staged = StagedArchive{std::move(*streamed.staged), std::move(streamed.changes)};
      if (streamed.described) entries = release_entries(*manifest);
    }
  }
  if (!staged) {
    if (Status downloaded = whole_archive(app, origin, temp_file)->fetch({}); !downloaded.ok())
      return downloaded;
  }

  app.emit("download-status", std::string(notice_text(NoticeKind::unpacking)));

  if (!staged && manifest && manifest_describes(*manifest, temp_file))
    entries = release_entries(*manifest);
  // An exception escaping the unpacking becomes an unpack failure.
  Status unpacked = failure_on_exception(
      FailureKind::unpack, reason_form(ReasonKind::unpack_unknown), [&]() -> Status {
        if (!staged) {
          Result<StagedArchive> from_file = stage_archive(temp_file, target, unpack);
          if (!from_file) return from_file.failure();
          staged = std::move(from_file).value();
        }
        StagedChanges& changes = staged->changes;
        if (entries) {
          if (std::optional<InstallRecord> old = load_install_record(target))
            changes.removals = dropped_files(target, *entries, *old);
        }
        return commit_install(staged->staging, changes);
      });
  // Only an unpacked download is deleted; one that failed stays until the next install.
  if (!unpacked.ok()) return unpacked;
  ::unlink(temp_file.c_str());
  if (entries) save_install_record(target, record_installed(target, *entries, manifest->version));
  return ok_status();
}

}  // namespace

Result<std::string> download_and_install(const AppHandle& app, const std::string& base_url,
                                         const std::string& install_path,
                                         const HttpOptions& options, const ReleaseTrust& trust) {
  RunningInstall running;
  const std::string url = release_url(base_url, kArchiveName);
  const fs::path target(install_path);
  if (Status usable = check_install_folder(target); !usable) return usable.failure();

  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail(FailureKind::folder_create, os_error_text(ec.value()));
  // Held until the install is recorded: a second install here would unpack over this one.
  Result<InstallLock> lock = lock_install_folder(target);
  if (!lock) return lock.failure();
  sweep_install_leftovers(target, lock.value());
  const InstallTempNames names = install_temp_names(lock.value());

  // Keyed builds refuse what the verified manifest does not vouch for; others use a manifest
  // the server has, unverified, and none means the whole download as before.
  auto fetched = fetch_release_manifest(
      base_url, trust, {FailureKind::download_request, FailureKind::download_body}, options);
  if (!fetched.ok()) return fetched.failure();
  std::optional<GameRelease> manifest;
  if (fetched.value()) manifest = fetched.value()->game;
  ArchiveOrigin origin;
  origin.url = url;
  origin.http = options;
  if (trust.required) {
    auto signed_archive = expected_file(manifest->archive, kArchiveName,
                                        std::string(reason_form(ReasonKind::game_archive_what)),
                                        FailureKind::download_body);
    if (!signed_archive.ok()) return signed_archive.failure();
    origin.expected = signed_archive.value();
  }
  // The archive may come from the release's mirrors too, every byte checked against what the
  // manifest says of it; an unverified manifest only vouches for an archive it describes.
  if (manifest) {
    for (const std::string& mirror : fetched.value()->mirrors)
      origin.mirror_urls.push_back(release_url(mirror, kArchiveName));
    if (!origin.expected) {
      auto described = expected_file(manifest->archive, kArchiveName,
                                     std::string(reason_form(ReasonKind::game_archive_what)),
                                     FailureKind::download_body);
      if (described.ok()) origin.mirror_expect = described.value();
    }
  }

  DeltaOutcome delta;
  if (manifest && manifest->archive.size > 0)
    delta = update_in_place(app, origin, target, *manifest, names, trust.required);
  if (delta.failure) return fail(*delta.failure);
  if (!delta.applied) {
    if (Status installed = install_whole_archive(app, origin, target, manifest, names); !installed)
      return installed.failure();
  }

  if (const StagingObserver& observer = install_observer()) observer(StagingStep::recorded, 0);
  const std::string version = installed_version(target);
  // The game files stay; without the record the game would read as not installed, and the
  // folder stays marked incomplete so that the next start offers to repair it.
  Status saved = save_settings(app, Settings{install_path, version});
  if (!saved.ok()) return saved.failure();
  clear_incomplete(target);
  if (const StagingObserver& observer = install_observer())
    observer(StagingStep::marker_cleared, 0);
  app.emit("download-complete", version);
  return version;
}

}  // namespace murvek
