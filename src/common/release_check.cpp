#include "common/release_check.hpp"

#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>

#include "common/build_config.hpp"
#include "common/fd_io.hpp"
#include "common/http_status.hpp"
#include "common/release_layout.hpp"
#include "common/release_root.hpp"

namespace murvek {

namespace fs = std::filesystem;

namespace {

// Far above any manifest (about 200 bytes per archive entry); the signature is 90 bytes.
constexpr std::size_t kMaxManifest = 64 * 1024 * 1024;
constexpr std::size_t kMaxSignature = 4 * 1024;

// The two checks run side by side; each raise must see the other's.
std::mutex floor_mutex;

struct Fetched {
  bool reached = false;  // false: no answer at all; `text` is the client's reason
  long status = 0;
  std::string text;
};

Fetched fetch_small(const std::string& url, std::size_t limit, const HttpOptions& options) {
  Fetched f;
  bool too_large = false;
  HttpResult r = http_get(
      url,
      [&](const HttpHead& head) {
        f.reached = true;
        f.status = head.status;
        too_large = head.content_length && *head.content_length > limit;
        return head.status >= 200 && head.status <= 299 && !too_large;
      },
      [&](std::string_view piece) {
        if (f.text.size() + piece.size() > limit) {
          too_large = true;
          return false;
        }
        f.text.append(piece);
        return true;
      },
      options);
  if (too_large) {
    f.status = -1;
  } else if (r.outcome == HttpOutcome::RequestFailed) {
    f.reached = false;
    f.text = r.message;
  } else if (r.outcome == HttpOutcome::BodyFailed) {
    f.status = -2;
    f.text = r.message;
  }
  return f;
}

// Why a fetched file cannot be used, or nothing.
std::optional<std::string> fetch_problem(const Fetched& f, const char* what) {
  if (f.status == -1) return std::string(what) + " ist zu groß";
  if (f.status == -2) return std::string(what) + " kam nicht vollständig an: " + f.text;
  if (f.status < 200 || f.status > 299)
    return std::string(what) + " fehlt auf dem Server (" + http_status_text(f.status) + ")";
  return std::nullopt;
}

}  // namespace

std::string utc_text(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  char buf[32] = "?";
  if (::gmtime_r(&tt, &tm)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

ReleaseTrust built_in_release_trust() {
  ReleaseTrust trust;
  // The build checked the lines; should one still not parse, no key verifies and the
  // launcher refuses every release rather than taking unsigned ones.
  trust.required = *RELEASE_PUBLIC_KEYS != '\0' || *RELEASE_ROOT_KEYS != '\0';
  if (auto keys = parse_release_keys(RELEASE_PUBLIC_KEYS)) trust.keys = keys.value();
  if (auto roots = parse_release_keys(RELEASE_ROOT_KEYS)) trust.root_keys = roots.value();
  return trust;
}

Result<ReleaseManifest> verify_release(std::string_view manifest, std::string_view signature,
                                       const std::vector<ReleaseKey>& keys, std::uint64_t floor,
                                       std::int64_t now) {
  // Nothing in the text is read before the signature holds.
  std::optional<ReleaseKey> signer = find_signing_key(keys, manifest, signature);
  if (!signer)
    return fail(
        "Die Signatur des Release-Manifests ist ungültig oder von keinem bekannten "
        "Schlüssel");
  Result<ReleaseManifest> read = read_manifest(manifest);
  if (!read) return read;
  const ReleaseManifest& m = read.value();
  if (m.key_id != signer->id)
    return fail("Das Release-Manifest nennt den Schlüssel " + m.key_id +
                ", ist aber mit dem Schlüssel " + signer->id + " signiert");
  if (m.sequence < floor)
    return fail("Das Release-Manifest ist älter als das zuletzt angenommene (Folgenummer " +
                std::to_string(m.sequence) + " statt mindestens " + std::to_string(floor) + ")");
  if (now >= m.expires)
    return fail("Das Release-Manifest ist abgelaufen (gültig bis " + utc_text(m.expires) + ")");
  return read;
}

std::uint64_t read_sequence_floor(const fs::path& data_dir) {
  std::ifstream in(data_dir / std::string(kSequenceFloorFile));
  std::uint64_t floor = 0;
  if (!(in >> floor)) return 0;
  return floor;
}

void raise_sequence_floor(const fs::path& data_dir, std::uint64_t sequence) {
  std::lock_guard lock(floor_mutex);
  if (read_sequence_floor(data_dir) >= sequence) return;
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  const std::string text = std::to_string(sequence) + "\n";
  replace_file(data_dir / std::string(kSequenceFloorFile), text.data(), text.size());
}

Result<std::optional<ReleaseManifest>> fetch_release_manifest(const std::string& base_url,
                                                              const ReleaseTrust& trust,
                                                              const ManifestMessages& messages,
                                                              const HttpOptions& options) {
  const std::string url = base_url + "/" + std::string(kManifestFile);
  Fetched manifest = fetch_small(url, kMaxManifest, options);
  if (!trust.required) {
    if (!manifest.reached || fetch_problem(manifest, "")) return std::optional<ReleaseManifest>{};
    auto read = read_manifest(manifest.text);
    if (!read) return std::optional<ReleaseManifest>{};
    return std::optional<ReleaseManifest>{std::move(read).value()};
  }

  if (!manifest.reached) return fail(messages.request_failed + manifest.text);
  if (auto problem = fetch_problem(manifest, "Das Release-Manifest"))
    return fail(messages.refused + *problem);
  Fetched signature =
      fetch_small(base_url + "/" + std::string(kManifestSignatureFile), kMaxSignature, options);
  if (!signature.reached) return fail(messages.request_failed + signature.text);
  if (auto problem = fetch_problem(signature, "Die Signatur des Release-Manifests"))
    return fail(messages.refused + *problem);

  const std::uint64_t floor = trust.data_dir ? read_sequence_floor(*trust.data_dir) : 0;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::vector<ReleaseKey> keys = trust.keys;
  if (!trust.root_keys.empty()) {
    auto fetch = [&](std::string_view name, const std::string& what, std::size_t limit,
                     bool missing_ok) -> Result<std::optional<std::string>> {
      Fetched f = fetch_small(release_url(base_url, name), limit, options);
      if (!f.reached) return fail(messages.request_failed + f.text);
      if (missing_ok && f.status == 404) return std::optional<std::string>{};
      if (auto problem = fetch_problem(f, what.c_str())) return fail(messages.refused + *problem);
      return std::optional<std::string>{std::move(f.text)};
    };
    auto delegated = delegated_release_keys(trust.root_keys, trust.keys, trust.data_dir, now, fetch,
                                            messages.refused);
    if (!delegated) return fail(delegated.error());
    keys = std::move(delegated).value();
  }
  Result<ReleaseManifest> verified =
      verify_release(manifest.text, signature.text, keys, floor, now);
  if (!verified) return fail(messages.refused + verified.error());
  if (trust.data_dir) raise_sequence_floor(*trust.data_dir, verified.value().sequence);
  return std::optional<ReleaseManifest>{std::move(verified).value()};
}

Result<ExpectedFile> expected_file(const ManifestFile& file, std::string_view name,
                                   std::string what, const std::string& refused) {
  // Another name is a release of another layout, whatever its hash.
  if (file.name != name)
    return fail(refused + "Das Release-Manifest nennt \"" + file.name + "\" statt \"" +
                std::string(name) + "\"");
  return ExpectedFile{file.size, file.sha256, std::move(what)};
}

}  // namespace murvek
