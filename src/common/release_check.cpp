#include "common/release_check.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <mutex>

#include "common/build_config.hpp"
#include "common/fd_io.hpp"
#include "common/http_status.hpp"
#include "common/player_text.hpp"
#include "common/release_layout.hpp"
#include "common/release_root.hpp"
#include "common/small_fetch.hpp"

namespace murvek {

namespace fs = std::filesystem;

namespace {

// Far above any manifest (about 200 bytes per archive entry); the signature is 90 bytes.
constexpr std::size_t kMaxManifest = 64 * 1024 * 1024;
constexpr std::size_t kMaxSignature = 4 * 1024;

// The checks of one process run side by side; the floor file's lock orders them with other
// processes too.
std::mutex floor_mutex;

using Clock = std::chrono::steady_clock;

// Why a fetched file cannot be used, or nothing.
std::optional<std::string> fetch_problem(const SmallFetch& f, std::string_view what) {
  switch (f.outcome) {
    case SmallFetchOutcome::Fetched:
    case SmallFetchOutcome::NotReached:
      return std::nullopt;
    case SmallFetchOutcome::TooLarge:
      return reason_text(ReasonKind::file_too_large, what);
    case SmallFetchOutcome::Broken:
      return reason_text(ReasonKind::file_cut_off, {what, f.message});
    case SmallFetchOutcome::BadStatus:
      break;
  }
  return reason_text(ReasonKind::file_missing, {what, http_status_text(f.status)});
}

// The whole fetch, both files and a second try, ends within one deadline: the caller's, else
// the version checks'. Each request gets what is left of it.
class Deadline {
 public:
  explicit Deadline(const HttpOptions& options)
      : options_(options),
        until_(Clock::now() + std::chrono::seconds(options.deadline_s > 0
                                                       ? options.deadline_s
                                                       : kVersionCheckDeadlineS)) {}

  const HttpOptions& next() {
    const auto left = std::chrono::ceil<std::chrono::seconds>(until_ - Clock::now()).count();
    options_.deadline_s = std::max<long>(1, static_cast<long>(left));
    return options_;
  }

 private:
  HttpOptions options_;
  Clock::time_point until_;
};

// What fetching and checking the manifest came to, before a caller words it.
struct ManifestOutcome {
  std::optional<ReleaseManifest> manifest;
  bool failed = false;
  bool reached = true;  // false: no answer at all, `reason` is the client's
  std::string reason;

  static ManifestOutcome found(ReleaseManifest m) { return {std::move(m), false, true, {}}; }
  static ManifestOutcome not_reached(std::string why) { return {std::nullopt, true, false, why}; }
  static ManifestOutcome refused(std::string why) { return {std::nullopt, true, true, why}; }
};

struct SignedPair {
  SmallFetch manifest, signature;
};

// Fetches both files, or the failure that stopped it.
std::optional<ManifestOutcome> fetch_signed_pair(const ReleaseSources& sources, Deadline& deadline,
                                                 SignedPair& out) {
  // Only the primary serves the manifest.
  const std::string& base_url = sources.primary();
  out.manifest = fetch_small(release_url(base_url, kManifestFile), kMaxManifest, deadline.next());
  if (out.manifest.outcome == SmallFetchOutcome::NotReached)
    return ManifestOutcome::not_reached(out.manifest.message);
  if (auto problem = fetch_problem(out.manifest, reason_form(ReasonKind::manifest_what)))
    return ManifestOutcome::refused(*problem);
  out.signature =
      fetch_small(release_url(base_url, kManifestSignatureFile), kMaxSignature, deadline.next());
  if (out.signature.outcome == SmallFetchOutcome::NotReached)
    return ManifestOutcome::not_reached(out.signature.message);
  if (auto problem = fetch_problem(out.signature, reason_form(ReasonKind::manifest_signature_what)))
    return ManifestOutcome::refused(*problem);
  return std::nullopt;
}

ManifestOutcome fetch_verified_manifest(const ReleaseSources& sources, const ReleaseTrust& trust,
                                        const HttpOptions& options) {
  Deadline deadline(options);
  if (!trust.required) {
    SmallFetch manifest =
        fetch_small(release_url(sources.primary(), kManifestFile), kMaxManifest, deadline.next());
    if (manifest.outcome != SmallFetchOutcome::Fetched) return {};
    auto read = read_manifest(manifest.body);
    if (!read) return {};
    return ManifestOutcome::found(std::move(read).value());
  }

  SignedPair fetched;
  if (auto failed = fetch_signed_pair(sources, deadline, fetched)) return *failed;

  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::vector<ReleaseKey> keys = trust.keys;
  if (!trust.root_keys.empty()) {
    // A build with a root takes the release keys its root puts in force.
    std::optional<ManifestOutcome> unreached;
    auto fetch = [&](std::string_view name, const std::string& what, std::size_t limit,
                     bool missing_ok) -> Result<std::optional<std::string>> {
      SmallFetch f = fetch_small(release_url(sources.primary(), name), limit, deadline.next());
      if (f.outcome == SmallFetchOutcome::NotReached) {
        unreached = ManifestOutcome::not_reached(f.message);
        return fail(f.message);
      }
      if (missing_ok && f.outcome == SmallFetchOutcome::BadStatus && f.status == 404)
        return std::optional<std::string>{};
      if (auto problem = fetch_problem(f, what)) return fail(*problem);
      return std::optional<std::string>{std::move(f.body)};
    };
    auto delegated =
        delegated_release_keys(trust.root_keys, trust.keys, trust.data_dir, now, fetch);
    if (!delegated) return unreached ? *unreached : ManifestOutcome::refused(delegated.error());
    keys = std::move(delegated).value();
  }

  // A publisher's upload puts the two files in place one after the other: a pair that does not
  // match may have been fetched in between, so it is fetched once more before it is refused.
  if (!find_signing_key(keys, fetched.manifest.body, fetched.signature.body))
    if (auto failed = fetch_signed_pair(sources, deadline, fetched)) return *failed;

  const std::uint64_t floor = trust.data_dir ? read_sequence_floor(*trust.data_dir) : 0;
  Result<ReleaseManifest> verified =
      verify_release(fetched.manifest.body, fetched.signature.body, keys, floor, now);
  if (!verified) return ManifestOutcome::refused(verified.error());
  if (trust.data_dir) raise_sequence_floor(*trust.data_dir, verified.value().sequence);
  return ManifestOutcome::found(std::move(verified).value());
}

// The parsed floor: decimal digits and at most a line break after them; nothing else.
std::optional<std::uint64_t> parse_floor(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

struct ManifestShare::State {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool started = false;
  bool done = false;
  bool abandoned = false;
  std::string key;
  ManifestOutcome outcome;
};

namespace {

thread_local ManifestShare* joined_share = nullptr;

// Who asks, as far as the answer depends on it.
std::string share_key(const std::string& base_url, const ReleaseTrust& trust) {
  std::string key = base_url + '\n' + (trust.required ? "keyed" : "unkeyed") + '\n';
  for (const ReleaseKey& k : trust.keys) key += k.id + ',';
  key += '\n';
  for (const ReleaseKey& k : trust.root_keys) key += k.id + ',';
  if (trust.data_dir) key += '\n' + trust.data_dir->string();
  return key;
}

}  // namespace

struct ManifestShareAccess {
  template <class Fetch>
  static ManifestOutcome fetch(const std::string& base_url, const ReleaseTrust& trust,
                               Fetch&& own) {
    ManifestShare* share = joined_share;
    if (!share) return own();
    ManifestShare::State& s = *share->state_;
    const std::string key = share_key(base_url, trust);
    std::unique_lock lock(s.mutex);
    if (s.started) {
      if (s.key != key) return (lock.unlock(), own());
      s.done_cv.wait(lock, [&] { return s.done; });
      if (s.abandoned) return (lock.unlock(), own());
      return s.outcome;
    }
    s.started = true;
    s.key = key;
    lock.unlock();
    // Whoever waits must never wait for good: a fetch that threw leaves them to ask themselves.
    auto finish = [&](std::optional<ManifestOutcome> outcome) {
      std::lock_guard done(s.mutex);
      s.abandoned = !outcome;
      if (outcome) s.outcome = std::move(*outcome);
      s.done = true;
      s.done_cv.notify_all();
    };
    try {
      ManifestOutcome outcome = own();
      finish(outcome);
      return outcome;
    } catch (...) {
      finish(std::nullopt);
      throw;
    }
  }
};

ManifestShare::ManifestShare() : state_(std::make_unique<State>()) {}
ManifestShare::~ManifestShare() = default;

ManifestShare::Scope::Scope(std::shared_ptr<ManifestShare> share)
    : share_(std::move(share)), previous_(std::exchange(joined_share, share_.get())) {}
ManifestShare::Scope::~Scope() { joined_share = previous_; }

// 0 gives "1970-01-01 00:00 UTC". A time whose year does not fit std::tm makes gmtime_r fail and
// leaves the "?".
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
  if (!signer) return fail(ReasonKind::manifest_bad_signature);
  Result<ReleaseManifest> read = read_manifest(manifest);
  if (!read) return read;
  const ReleaseManifest& m = read.value();
  if (m.key_id != signer->id) return fail(ReasonKind::manifest_other_key, {m.key_id, signer->id});
  if (m.sequence < floor)
    return fail(ReasonKind::manifest_older, {std::to_string(m.sequence), std::to_string(floor)});
  if (now >= m.expires) return fail(ReasonKind::manifest_expired, {utc_text(m.expires)});
  return read;
}

std::uint64_t read_sequence_floor(const fs::path& data_dir) {
  std::ifstream in(data_dir / std::string(kSequenceFloorFile), std::ios::binary);
  char text[32];
  in.read(text, sizeof text);
  if (in.bad()) return 0;
  return parse_floor(std::string_view(text, static_cast<std::size_t>(in.gcount()))).value_or(0);
}

namespace {

// The floor file, locked: the file the name holds now. A raise elsewhere may have renamed a new
// file over the one we opened while we waited, so that one is let go and the new one taken.
Fd lock_floor_file(const fs::path& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0) return Fd{};
    int locked;
    while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) return Fd{};
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return fd;
  }
  return Fd{};
}

}  // namespace

void raise_sequence_floor(const fs::path& data_dir, std::uint64_t sequence) {
  std::lock_guard lock(floor_mutex);
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  const fs::path path = data_dir / std::string(kSequenceFloorFile);
  // Held until the new floor is in place: a raise in another process reads only after it.
  const Fd held = lock_floor_file(path);
  if (read_sequence_floor(data_dir) >= sequence) return;
  const std::string text = std::to_string(sequence) + "\n";
  replace_file(path, text.data(), text.size());
}

Result<std::optional<ReleaseManifest>> fetch_release_manifest(const std::string& base_url,
                                                              const ReleaseTrust& trust,
                                                              const ManifestKinds& kinds,
                                                              const HttpOptions& options) {
  ManifestOutcome got = ManifestShareAccess::fetch(base_url, trust, [&] {
    return fetch_verified_manifest(ReleaseSources(base_url), trust, options);
  });
  if (got.failed) return fail(got.reached ? kinds.refused : kinds.request_failed, got.reason);
  return std::move(got.manifest);
}

Result<ExpectedFile> expected_file(const ManifestFile& file, std::string_view name,
                                   std::string what, FailureKind refused) {
  // Another name is a release of another layout, whatever its hash.
  if (file.name != name)
    return fail(refused, reason_text(ReasonKind::manifest_other_name, {file.name, name}));
  return ExpectedFile{file.size, file.sha256, std::move(what)};
}

}  // namespace murvek
