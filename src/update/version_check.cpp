/*
 * Finds out which game or launcher version the server offers and compares it with the current one.
 * Both public checks choose their source by trust.required: the verified release manifest, or else
 * a plain version file fetched with a size limit. Either way the result is an UpdateInfo, or a
 * failure whose kind tells which check or step went wrong. repair_offer builds on such a result
 * but offers an update even when it is a failure.
 */
#include "update/version_check.hpp"

#include "common/body_text.hpp"
#include "common/http_status.hpp"
#include "common/player_text.hpp"
#include "common/release_layout.hpp"
#include "common/small_fetch.hpp"
#include "common/version_text.hpp"

namespace murvek {

namespace {

// A version file is a few bytes; anything this large is not one and is not read further.
constexpr std::size_t kMaxVersionBody = 64 * 1024;

Result<UpdateInfo> fetch_version(const std::string& url, const std::string& current,
                                 FailureKind request_failed, const HttpOptions& options) {
  const SmallFetch f = fetch_small(url, kMaxVersionBody, options);
  // A server that is not reached or answers with a bad status fails as the caller's own check,
  // game or launcher. A body that is too large or broken fails as version_read for both.
  switch (f.outcome) {
    case SmallFetchOutcome::Fetched:
      break;
    case SmallFetchOutcome::NotReached:
      return fail(request_failed, f.message);
    case SmallFetchOutcome::BadStatus:
      return fail(request_failed, http_status_text(f.status));
    case SmallFetchOutcome::TooLarge:
      return fail(FailureKind::version_read, reason_form(ReasonKind::version_too_large));
    case SmallFetchOutcome::Broken:
      return fail(FailureKind::version_read, f.message);
  }
  UpdateInfo info;
  info.current_version = current;
  info.latest_version = trim_version(decode_body_text(f.body, f.content_type));
  // Versions are compared as text for inequality, not for order: with 0.2.0 installed, a server
  // that says 0.1.0 is reported as an update too.
  info.update_available = info.latest_version != info.current_version;
  return info;
}

// The signed version: release.json's, verified; every refusal is a failed check.
Result<UpdateInfo> signed_version(const std::string& base_url, const std::string& current,
                                  FailureKind request_failed, bool game, const ReleaseTrust& trust,
                                  const HttpOptions& options) {
  auto manifest =
      fetch_release_manifest(base_url, trust, {request_failed, request_failed}, options);
  if (!manifest.ok()) return manifest.failure();
  UpdateInfo info;
  info.current_version = current;
  // One manifest carries both versions; the flag picks the one that belongs to `current`.
  info.latest_version = game ? manifest.value()->game.version : manifest.value()->launcher.version;
  info.update_available = info.latest_version != info.current_version;
  return info;
}

}  // namespace

// ordered_json keeps the keys in the order they are inserted here, where plain json would sort
// them.
nlohmann::ordered_json to_json(const UpdateInfo& info) {
  nlohmann::ordered_json j;
  j["update_available"] = info.update_available;
  j["current_version"] = info.current_version;
  j["latest_version"] = info.latest_version;
  return j;
}

HttpOptions version_check_http() {
  HttpOptions options;
  options.deadline_s = kVersionCheckDeadlineS;
  return options;
}

// update_available is set even when both versions are equal, because the folder needs a new
// install at the same version too.
UpdateInfo repair_offer(const Result<UpdateInfo>& server, const std::string& current_version) {
  UpdateInfo info;
  info.update_available = true;
  info.current_version = current_version;
  info.latest_version = server.ok() ? server.value().latest_version : current_version;
  return info;
}

Result<UpdateInfo> check_for_updates(const std::string& base_url,
                                     const std::string& current_version, const HttpOptions& options,
                                     const ReleaseTrust& trust) {
  // A refused manifest is returned as the failure; there is no falling back to the plain version
  // file, which would let an unverified version through.
  if (trust.required)
    return signed_version(base_url, current_version, FailureKind::game_check, true, trust, options);
  return fetch_version(release_url(base_url, kGameVersionFile), current_version,
                       FailureKind::game_check, options);
}

Result<UpdateInfo> check_launcher_update(const std::string& base_url,
                                         const std::string& current_version,
                                         const HttpOptions& options, const ReleaseTrust& trust) {
  if (trust.required)
    return signed_version(base_url, current_version, FailureKind::launcher_check, false, trust,
                          options);
  return fetch_version(release_url(base_url, kLauncherVersionFile), current_version,
                       FailureKind::launcher_check, options);
}

}  // namespace murvek
