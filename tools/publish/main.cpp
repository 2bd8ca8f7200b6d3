// murvek-publish: turns a game build and a launcher AppImage into the four files the download
// server holds, and checks such a folder the way the launcher will meet it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/release_check.hpp"
#include "common/release_layout.hpp"
#include "publish/appimage.hpp"
#include "publish/check.hpp"
#include "publish/delegation.hpp"
#include "publish/pack_game.hpp"
#include "publish/release.hpp"
#include "publish/signing.hpp"

namespace {

using namespace murvek::publish;

// usage() prints this to stderr after the problem, the help command to stdout. The defaults it
// names, 365 days for sign and 30 for delegate, are set separately in run_sign and run_delegate
// and have to be changed in both places, as do the option names.
constexpr const char* kUsage =
    "usage:\n"
    "  murvek-publish game --from GAME_BUILD --version VERSION --out RELEASE\n"
    "                      [--method deflate|zstd] [--level N]\n"
    "      packs the game build (its content at the archive's root) into\n"
    "      RELEASE/MurvekLite_linux.zip with a version.txt inside, then writes\n"
    "      RELEASE/version.txt\n"
    "  murvek-publish launcher --appimage FILE --out RELEASE\n"
    "      copies the launcher AppImage to RELEASE/MurvekLauncher_linux.AppImage, writes its\n"
    "      .zsync for AppImage update tools (zsyncmake) and RELEASE/launcher-version.txt from\n"
    "      the version built into it\n"
    "  murvek-publish keygen --out DIR\n"
    "      makes a release signing key: DIR/release-signing.key (private, keep it offline)\n"
    "      and DIR/release-signing.pub (the line a launcher build is given)\n"
    "  murvek-publish sign --key FILE --sequence N RELEASE [--expires-days N]\n"
    "                      [--mirror URL ...]\n"
    "      writes RELEASE/release.json and its signature release.json.sig for the folder's\n"
    "      four files; N grows with every release (default expiry 365 days); each --mirror\n"
    "      is a further https:// base URL that serves the archive and the AppImage as well\n"
    "  murvek-publish check RELEASE [--keys FILE]\n"
    "      says what a player would meet with the release folder; with --keys also that\n"
    "      release.json is signed by one of the keys and matches every file\n"
    "  murvek-publish root-keygen --out DIR\n"
    "      makes the offline root key: DIR/root-signing.key (private, never on a networked\n"
    "      machine) and DIR/root-signing.pub (the line a launcher build is given as its root)\n"
    "  murvek-publish delegate --root-key FILE --version N --release-key PUB\n"
    "                          [--release-key PUB ...] [--expires-days D] RELEASE\n"
    "      writes RELEASE/keys.json and keys.json.sig: the release keys in the PUB files in\n"
    "      force, signed by the root; N grows with every list (default expiry 30 days)\n"
    "  murvek-publish rotate-root --root-key OLD --new-root-key NEW --version N RELEASE\n"
    "      writes RELEASE/root-N.json naming the new root, signed by the old and the new\n"
    "  murvek-publish check RELEASE --root-keys FILE\n"
    "      also walks the root files from the root in FILE to keys.json and checks\n"
    "      release.json against the keys it puts in force\n"
    "game, launcher and sign end with the check; the exit status is 0 only when nothing was\n"
    "found.\n";

// Kept apart from kFailed so that a script can tell a command line that was refused from work that
// failed or a folder with problems.
constexpr int kUsageError = 2;
constexpr int kFailed = 1;

int usage(const std::string& problem) {
  std::fprintf(stderr, "murvek-publish: %s\n%s", problem.c_str(), kUsage);
  return kUsageError;
}

// "--name value" pairs, and at most one plain argument when `positional` is given; false (with
// `problem`) for anything else.
bool parse_options(int argc, char** argv, const std::vector<std::string>& known,
                   std::map<std::string, std::string>& values, std::string& problem,
                   std::string* positional = nullptr) {
  // Starts at 2 because argv[0] is the program and argv[1] the command. Each round takes a name
  // and its value, hence the step of two.
  for (int i = 2; i < argc; i += 2) {
    std::string name = argv[i];
    // Without `positional` a plain word falls through to the lookup below and is refused as an
    // unknown option. A word with a single dash counts as plain here.
    if (positional && !name.starts_with("--")) {
      // An empty string means no folder was seen yet, so the caller must pass `positional` in
      // empty.
      if (!positional->empty()) {
        problem = "one release folder only";
        return false;
      }
      *positional = name;
      // A plain argument fills one place, not two. In "sign RELEASE --key K", RELEASE sits at 2;
      // stepping back to 1 lets the loop's step of two land on --key at 3.
      --i;
      continue;
    }
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      problem = "unknown option " + name;
      return false;
    }
    if (i + 1 >= argc) {
      problem = name + " needs a value";
      return false;
    }
    // The value is taken as it stands, even if it begins with "--". A repeated option overwrites
    // the earlier value, which is why run_sign and run_delegate pull out their repeatable options
    // before calling this.
    values[name] = argv[i + 1];
  }
  return true;
}

// Turns findings into the exit status: 0 for none, kFailed otherwise. Findings are the command's
// result and go to stdout, while usage() and fail_with() write to stderr.
int report(const std::string& folder, const std::vector<std::string>& findings) {
  if (findings.empty()) {
    std::printf("%s: no problems found\n", folder.c_str());
    return 0;
  }
  for (const std::string& finding : findings) std::printf("problem: %s\n", finding.c_str());
  std::printf("%s: %zu problem%s found\n", folder.c_str(), findings.size(),
              findings.size() == 1 ? "" : "s");
  return kFailed;
}

int fail_with(const std::string& message) {
  std::fprintf(stderr, "murvek-publish: %s\n", message.c_str());
  return kFailed;
}

int run_game(int argc, char** argv) {
  std::map<std::string, std::string> v;
  std::string problem;
  if (!parse_options(argc, argv, {"--from", "--version", "--out", "--method", "--level"}, v,
                     problem)) {
    return usage(problem);
  }
  // Checked up front because v["--from"] on a missing option would quietly insert an empty string
  // and carry on with it.
  for (const char* required : {"--from", "--version", "--out"}) {
    if (!v.count(required)) return usage(std::string(required) + " is missing");
  }
  PackOptions options{v["--from"], v["--version"], v["--out"]};
  if (v.count("--method")) {
    if (v["--method"] == "zstd") {
      options.method = Method::zstd;
    } else if (v["--method"] == "deflate") {
      options.method = Method::deflate;
    } else {
      return usage("--method is deflate or zstd");
    }
  }
  if (v.count("--level")) {
    char* end = nullptr;
    long level = std::strtol(v["--level"].c_str(), &end, 10);
    // The upper limit depends on the method, so --method has to be settled first. Level 12 passes
    // with zstd and is refused with deflate. If --method was not given, the default in PackOptions
    // decides.
    int most = options.method == Method::zstd ? 22 : 9;
    // `end` stops at the first character that is not part of the number, so "5x" is refused. An
    // empty value leaves `end` at the terminator but yields 0, which the lower limit catches, and
    // an overflowing number comes back as a huge one that the upper limit catches.
    if (*end != '\0' || level < 1 || level > most) {
      return usage("--level is a number from 1 to " + std::to_string(most));
    }
    options.level = static_cast<int>(level);
  }
  if (murvek::Status packed = pack_game(options); !packed) return fail_with(packed.error());
  std::printf("wrote %s/MurvekLite_linux.zip and version.txt (%s)\n", v["--out"].c_str(),
              options.version.c_str());
  // Scope::game, since the launcher's files may not have been put in the folder yet. The exit
  // status is therefore that of the check, and a successful pack can still end with 1.
  return report(v["--out"], check_release(options.out, Scope::game));
}

int run_launcher(int argc, char** argv) {
  std::map<std::string, std::string> v;
  std::string problem;
  if (!parse_options(argc, argv, {"--appimage", "--out"}, v, problem)) return usage(problem);
  for (const char* required : {"--appimage", "--out"}) {
    if (!v.count(required)) return usage(std::string(required) + " is missing");
  }
  // No version is asked for, as launcher-version.txt is written from the AppImage. A failure here
  // ends the command before the folder is checked.
  if (murvek::Status copied = publish_launcher(v["--appimage"], v["--out"]); !copied) {
    return fail_with(copied.error());
  }
  std::printf("wrote %s/MurvekLauncher_linux.AppImage, its .zsync and launcher-version.txt\n",
              v["--out"].c_str());
  return report(v["--out"], check_release(v["--out"], Scope::launcher));
}

// Reads plain decimal digits only: no sign, space or empty text. `out` may have been overwritten
// even when the result is false, so callers must give up on false rather than fall back on a
// default they stored there.
bool parse_count(const std::string& text, std::uint64_t most, std::uint64_t& out) {
  // The largest number of 19 digits, 9999999999999999999, is below the 64-bit limit of
  // 18446744073709551615, so std::stoull below cannot throw. In return, numbers of 20 digits are
  // refused even if they would fit.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  out = std::stoull(text);
  return out <= most;
}

// Ends without check_release, since the output is a key folder and not a release. The printed id
// lets the user match the key with the one run_sign names later.
int run_keygen(int argc, char** argv) {
  std::map<std::string, std::string> v;
  std::string problem;
  if (!parse_options(argc, argv, {"--out"}, v, problem)) return usage(problem);
  if (!v.count("--out")) return usage("--out is missing");
  auto key = generate_key(v["--out"]);
  if (!key) return fail_with(key.error());
  std::printf("wrote %s/%s (private: keep it offline, in two places) and %s/%s (key %s)\n",
              v["--out"].c_str(), std::string(kPrivateKeyFile).c_str(), v["--out"].c_str(),
              std::string(kPublicKeyFile).c_str(), key.value().id.c_str());
  return 0;
}

int run_sign(int argc, char** argv) {
  // --mirror may be given several times; the other options once.
  std::vector<std::string> mirrors;
  // The program and command names stay in front because parse_options starts reading at index 2.
  std::vector<char*> rest(argv, argv + std::min(argc, 2));
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) != "--mirror") {
      rest.push_back(argv[i]);
      continue;
    }
    if (i + 1 >= argc) return usage("--mirror needs a value");
    // Moves past the value as well, so it does not end up in `rest` and get mistaken for the
    // release folder.
    const std::string url = argv[++i];
    if (!url.starts_with("https://") || url.size() == 8)
      return usage("--mirror is an https:// base URL: " + url);
    mirrors.push_back(url);
  }
  // From here on argc and argv stand for the filtered list. The pointers lead into `rest`, which
  // must stay alive and unchanged while they are used.
  argc = static_cast<int>(rest.size());
  argv = rest.data();
  std::map<std::string, std::string> v;
  std::string problem, folder;
  if (!parse_options(argc, argv, {"--key", "--sequence", "--expires-days"}, v, problem, &folder))
    return usage(problem);
  if (folder.empty()) return usage("the release folder is missing");
  if (!v.count("--key")) return usage("--key is missing");
  // A fresh folder cannot know which number players accepted last.
  if (!v.count("--sequence"))
    return usage("--sequence is missing: give a number above the last release's");
  // `days` keeps 365 unless --expires-days is given. Its limit of 100000 also makes the later cast
  // to 32 bits lossless.
  std::uint64_t sequence = 0, days = 365;
  if (!parse_count(v["--sequence"], UINT64_MAX, sequence))
    return usage("--sequence is a whole number");
  if (v.count("--expires-days") && (!parse_count(v["--expires-days"], 100000, days) || days == 0))
    return usage("--expires-days is a number from 1 to 100000");
  auto signed_release =
      sign_release(folder, v["--key"], sequence, static_cast<std::uint32_t>(days), mirrors);
  if (!signed_release) return fail_with(signed_release.error());
  std::printf("wrote %s/release.json and release.json.sig (sequence %llu, key %s)\n",
              folder.c_str(), static_cast<unsigned long long>(sequence),
              signed_release.value().key_id.c_str());
  // Runs over the whole folder with the default Scope::all, so a release that was signed can still
  // end with status 1 if a game or launcher file is missing. The signature itself is tested by the
  // check command with --keys or --root-keys.
  return report(folder, check_release(folder));
}

// The keys of a .pub file (key lines); fails when it holds none.
murvek::Result<std::vector<murvek::ReleaseKey>> key_file(const std::string& path) {
  std::optional<std::string> text = read_whole_file(path);
  if (!text) return murvek::fail(path + ": cannot be read");
  auto keys = murvek::parse_release_keys(*text);
  if (!keys) return murvek::fail(path + ": " + keys.error());
  // Refused here so that callers can count on at least one key. An empty --release-key file, for
  // example, would otherwise go unnoticed next to a filled one.
  if (keys.value().empty()) return murvek::fail(path + ": holds no key");
  return keys;
}

int run_root_keygen(int argc, char** argv) {
  std::map<std::string, std::string> v;
  std::string problem;
  if (!parse_options(argc, argv, {"--out"}, v, problem)) return usage(problem);
  if (!v.count("--out")) return usage("--out is missing");
  auto key = generate_root_key(v["--out"]);
  if (!key) return fail_with(key.error());
  std::printf(
      "wrote %s/root-signing.key (private: keep it offline, in two places) and "
      "%s/root-signing.pub (root key %s)\n",
      v["--out"].c_str(), v["--out"].c_str(), key.value().id.c_str());
  return 0;
}

int run_delegate(int argc, char** argv) {
  // --release-key may come again and again; the other options once.
  std::vector<char*> rest(argv, argv + 2);
  std::vector<murvek::ReleaseKey> release_keys;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--release-key") != 0) {
      rest.push_back(argv[i]);
      continue;
    }
    if (i + 1 >= argc) return usage("--release-key needs a value");
    // Key files are read while the arguments are being sorted, so an unreadable one ends with
    // kFailed before the other options are looked at.
    auto keys = key_file(argv[++i]);
    if (!keys) return fail_with(keys.error());
    // One file may hold several key lines and all of them are added. Two files with two keys each
    // put four keys in force.
    release_keys.insert(release_keys.end(), keys.value().begin(), keys.value().end());
  }
  std::map<std::string, std::string> v;
  std::string problem, folder;
  if (!parse_options(static_cast<int>(rest.size()), rest.data(),
                     {"--root-key", "--version", "--expires-days"}, v, problem, &folder))
    return usage(problem);
  if (folder.empty()) return usage("the release folder is missing");
  if (!v.count("--root-key")) return usage("--root-key is missing");
  if (release_keys.empty()) return usage("--release-key is missing");
  if (!v.count("--version"))
    return usage("--version is missing: give a number above the last keys.json's");
  std::uint64_t version = 0, days = 30;
  // Zero parses as a number but is no valid list version, so it is turned away here as a usage
  // error before delegate_release_keys would refuse it as a failure.
  if (!parse_count(v["--version"], UINT64_MAX, version) || version == 0)
    return usage("--version is a whole number from 1");
  if (v.count("--expires-days") && (!parse_count(v["--expires-days"], 100000, days) || days == 0))
    return usage("--expires-days is a number from 1 to 100000");
  auto list = delegate_release_keys(folder, v["--root-key"], version, release_keys,
                                    static_cast<std::uint32_t>(days));
  if (!list) return fail_with(list.error());
  // The expiry comes from the returned list because delegate_release_keys works it out from the
  // current time; only the number of days is known here.
  std::printf("wrote %s/keys.json and keys.json.sig (version %llu, %zu release key%s, until %s)\n",
              folder.c_str(), static_cast<unsigned long long>(version), release_keys.size(),
              release_keys.size() == 1 ? "" : "s", murvek::utc_text(list.value().expires).c_str());
  return 0;
}

int run_rotate_root(int argc, char** argv) {
  std::map<std::string, std::string> v;
  std::string problem, folder;
  if (!parse_options(argc, argv, {"--root-key", "--new-root-key", "--version"}, v, problem,
                     &folder))
    return usage(problem);
  if (folder.empty()) return usage("the release folder is missing");
  for (const char* required : {"--root-key", "--new-root-key", "--version"})
    if (!v.count(required)) return usage(std::string(required) + " is missing");
  std::uint64_t version = 0;
  // 1 is the root built into launchers, so the first file that can be written is root-2.json.
  // Whether the number follows the folder's newest root is left to rotate_root.
  if (!parse_count(v["--version"], UINT64_MAX, version) || version < 2)
    return usage("--version is a whole number from 2");
  auto root = rotate_root(folder, v["--root-key"], v["--new-root-key"], version);
  if (!root) return fail_with(root.error());
  // front() is valid because rotate_root returns a root with exactly one key. The message asks for
  // a new delegation because the folder's keys.json is still signed by the old root, and
  // check_delegation tests it against the newest one.
  std::printf("wrote %s/%s and its .sig (root key %s); delegate the release keys with it now\n",
              folder.c_str(), murvek::root_file_name(version).c_str(),
              root.value().keys.front().id.c_str());
  return 0;
}

int run_check(int argc, char** argv) {
  std::map<std::string, std::string> v;
  std::string problem, folder;
  if (!parse_options(argc, argv, {"--keys", "--root-keys"}, v, problem, &folder))
    return usage(problem);
  if (folder.empty()) return usage("the release folder is missing");
  // The folder check runs whatever options are given, and the findings of the optional parts are
  // added behind it, so one run shows them together. A key file that cannot be used ends the
  // command at once, and the findings gathered so far are not printed.
  std::vector<std::string> findings = check_release(folder);
  if (v.count("--keys")) {
    std::optional<std::string> text = read_whole_file(v["--keys"]);
    if (!text) return fail_with(v["--keys"] + ": cannot be read");
    auto keys = murvek::parse_release_keys(*text);
    if (!keys) return fail_with(v["--keys"] + ": " + keys.error());
    if (keys.value().empty()) return fail_with(v["--keys"] + ": holds no key");
    for (std::string& finding : check_signature(folder, keys.value()))
      findings.push_back(std::move(finding));
  }
  // Independent of --keys: with both options release.json is checked against each set of keys, and
  // the same problem may be listed twice.
  if (v.count("--root-keys")) {
    auto roots = key_file(v["--root-keys"]);
    if (!roots) return fail_with(roots.error());
    std::vector<murvek::ReleaseKey> delegated;
    std::vector<std::string> chain = check_delegation(folder, roots.value(), delegated);
    // `delegated` is filled only when the chain held. After a broken chain there are no keys to
    // test release.json with, so the chain's own finding is reported alone.
    if (chain.empty()) chain = check_signature(folder, delegated);
    for (std::string& finding : chain) findings.push_back(std::move(finding));
  }
  return report(folder, findings);
}

}  // namespace

int main(int argc, char** argv) {
  // The run_ functions count on this test: they read from argv[2] on and take the two entries
  // before it for granted.
  if (argc < 2) return usage("no command");
  std::string command = argv[1];
  if (command == "game") return run_game(argc, argv);
  if (command == "launcher") return run_launcher(argc, argv);
  if (command == "keygen") return run_keygen(argc, argv);
  if (command == "sign") return run_sign(argc, argv);
  if (command == "check") return run_check(argc, argv);
  if (command == "root-keygen") return run_root_keygen(argc, argv);
  if (command == "delegate") return run_delegate(argc, argv);
  if (command == "rotate-root") return run_rotate_root(argc, argv);
  // Help that was asked for is a success and goes to stdout, unlike the same text after a usage
  // error.
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return usage("unknown command " + command);
}
