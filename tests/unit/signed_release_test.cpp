/*
 * Checks the signed-release rules end to end: a local HTTPS server offers a manifest, its
 * signature, the version texts and two downloads, and the version checks, the game install and the
 * launcher update are run against it. A Served value holds one release; a test changes it, and
 * SignedRelease::serve signs the manifest and puts all the files on the server.
 * SignedRelease::trust names the two known keys and the data folder, which also keeps the lowest
 * sequence number still accepted. Refusals are judged by their German message and by what is left
 * on disk. The last test covers the text form of the public keys.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "common/build_config.hpp"
#include "common/release_check.hpp"
#include "common/sha256.hpp"
#include "install/download_install.hpp"
#include "install/settings.hpp"
#include "support/https_server.hpp"
#include "support/quick_http.hpp"
#include "support/recording_app.hpp"
#include "support/release_signer.hpp"
#include "support/temp_dir.hpp"
#include "unit/zip_fixtures.hpp"
#include "update/self_update.hpp"
#include "update/version_check.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using test::Response;
using test::text_response;

// Whole seconds on the system clock, the unit of the manifest's expires: a release is valid with
// now_s() + 86400, one day ahead, and expired with now_s() - 60.
std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The zip is written to a file and read back. The returned string is built before dir goes out of
// scope, so the bytes outlive the temporary folder.
std::string zip_of(const std::vector<test::LibzipEntry>& entries) {
  test::TempDir dir;
  test::write_libzip(dir / "a.zip", entries);
  return test::read_file(dir / "a.zip");
}

// A real program, so the self-update's own checks pass and only the signature decides.
std::string launcher_program(const std::string& label) {
  // The label goes after the program's own bytes, so labels of equal length give files of equal
  // length with different hashes. The case that swaps the AppImage relies on this with "new" and
  // "bad".
  return test::read_file(MURVEK_LAUNCHER_STAND_IN) + "MURVEK-STAND-IN:" + label + "\n";
}

// Size and hash are taken from the bytes as they are at the call. Changing Served::archive or
// Served::appimage later leaves the manifest describing the earlier bytes, which is how the
// swapped-file cases work.
ManifestFile file_of(std::string name, const std::string& bytes) {
  return {std::move(name), bytes.size(), sha256_hex(bytes)};
}

// A function-local static gives one signer for the whole process, so the key that serve() signs
// with is the same one that trust() lists.
const test::ReleaseSigner& first_key() {
  static const test::ReleaseSigner signer;
  return signer;
}
// Also in the list that trust() returns, so a release signed with it is accepted as long as the
// manifest's key_id names it too.
const test::ReleaseSigner& second_key() {
  static const test::ReleaseSigner signer;
  return signer;
}

// What the server serves; each case changes it after the publisher would have signed.
struct Served {
  // Archive and appimage get their values before the constructor body runs, and the body hashes
  // them into the manifest.
  std::string archive =
      zip_of({{"MurvekLite.x86_64", "new game", ZIP_CM_DEFLATE, 0755}, {"version.txt", "0.2.0\n"}});
  std::string appimage = launcher_program("new");
  ReleaseManifest manifest;
  const test::ReleaseSigner* signer = &first_key();
  // Gets the manifest text and its signature by reference once signing is done, so whatever it
  // changes no longer matches the other half. Left empty, the pair is served as signed.
  std::function<void(std::string& manifest, std::string& signature)> after_signing;
  // Answers 404 for release.json; the signature is still made and served unless no_signature is
  // set as well.
  bool no_manifest = false;
  bool no_signature = false;
  // Not tied to the manifest, so a case can let the two disagree.
  std::string version_txt = "0.2.0\n";
  std::uint64_t floor = 0;  // what the data folder accepted before

  // The sequence of 10 leaves room on both sides: a floor of 11 makes this release too old, and a
  // manifest with 9 serves as the previous one. A case that changes signer must change key_id as
  // well, or the release is refused for naming the wrong key.
  Served() {
    manifest.sequence = 10;
    manifest.expires = now_s() + 86400;
    manifest.key_id = first_key().key().id;
    manifest.game.version = "0.2.0";
    manifest.game.archive = file_of("MurvekLite_linux.zip", archive);
    manifest.launcher.version = "0.1.3";
    manifest.launcher.appimage = file_of("MurvekLauncher_linux.AppImage", appimage);
  }
};

// Flips the lowest bit, so the length stays the same and a digit stays a digit: '0' (0x30) becomes
// '1' (0x31).
void flip_bit(std::string& s, std::size_t at) { s[at] = static_cast<char>(s[at] ^ 0x01); }

class SignedRelease : public ::testing::Test {
 protected:
  void SetUp() override { test::trust_test_ca(env_, server_); }

  std::string base() const { return server_.url("/downloads"); }

  // May be called again in the same test: the later release replaces the earlier one at the same
  // paths.
  void serve(const Served& s) {
    // The signature covers this exact text, so the same string must be signed and served.
    // after_signing has to run between the two steps; before signing, its change would simply be
    // signed along.
    std::string manifest = write_manifest(s.manifest);
    std::string signature = s.signer->sign(manifest);
    if (s.after_signing) s.after_signing(manifest, signature);
    auto file = [&](const char* name, bool missing, const std::string& body) {
      server_.serve(std::string("/downloads/") + name,
                    missing ? text_response(404, "<html>not found</html>", "text/html")
                            : text_response(200, body, "application/octet-stream"));
    };
    file("release.json", s.no_manifest, manifest);
    file("release.json.sig", s.no_signature, signature);
    file("version.txt", false, s.version_txt);
    file("launcher-version.txt", false, "0.1.3\n");
    file("MurvekLite_linux.zip", false, s.archive);
    file("MurvekLauncher_linux.AppImage", false, s.appimage);
  }

  // A signer missing from this list counts as unknown. The data folder must be the one whose
  // sequence floor the test sets or reads.
  ReleaseTrust trust(const fs::path& data) const {
    return {true, {first_key().key(), second_key().key()}, data, {}};
  }

  test::HttpsServer server_;
  test::ScopedEnv env_;
};

TEST_F(SignedRelease, TamperedReleasesAreRefusedWithNothingUnpackedOrReplaced) {
  // The check column stands for both version checks: the launcher's must succeed exactly when
  // check is empty. The install and launcher columns are separate because a swapped download
  // spoils one step and leaves the others working.
  struct Case {
    const char* what;
    std::function<void(Served&)> change;
    // The refusal each step must name; empty: the step takes the release.
    const char* check;
    const char* install;
    const char* launcher;
  };
  const char* kBadSignature = "Signatur des Release-Manifests ist ungültig";
  const Case cases[] = {
      {"signed release", [](Served&) {}, "", "", ""},
      {"signed with the second key",
       [](Served& s) {
         s.signer = &second_key();
         s.manifest.key_id = second_key().key().id;
       },
       "", "", ""},
      {"a bit flipped in the manifest",
       [](Served& s) {
         // Turns the first "0.2.0" in the manifest into "0.2.1", a version that still looks valid,
         // so the signature has to catch it.
         s.after_signing = [](std::string& m, std::string&) { flip_bit(m, m.find("0.2.0") + 4); };
       },
       kBadSignature, kBadSignature, kBadSignature},
      {"a bit flipped in the signature",
       [](Served& s) {
         s.after_signing = [](std::string&, std::string& sig) {
           // The last character is cut off before decoding, and the flip is made in the raw bytes.
           // signature_text then writes a well-formed text again, so the refusal is about the
           // signature and not its encoding.
           auto raw = base64_decode(sig.substr(0, sig.size() - 1)).value();
           flip_bit(raw, 10);
           sig = signature_text(raw);
         };
       },
       kBadSignature, kBadSignature, kBadSignature},
      {"signed by a key the launcher does not know",
       [](Served& s) {
         // Static because served.signer keeps its address and serve() uses it after this lambda
         // has returned.
         static const test::ReleaseSigner stranger;
         s.signer = &stranger;
         s.manifest.key_id = stranger.key().id;
       },
       kBadSignature, kBadSignature, kBadSignature},
      {"the manifest names another key than the one that signed it",
       [](Served& s) { s.manifest.key_id = second_key().key().id; }, "nennt den Schlüssel",
       "nennt den Schlüssel", "nennt den Schlüssel"},
      {"signature missing", [](Served& s) { s.no_signature = true; },
       "Signatur des Release-Manifests fehlt auf dem Server (404 Not Found)",
       "Signatur des Release-Manifests fehlt", "Signatur des Release-Manifests fehlt"},
      {"manifest missing", [](Served& s) { s.no_manifest = true; },
       "Release-Manifest fehlt auf dem Server (404 Not Found)", "Release-Manifest fehlt",
       "Release-Manifest fehlt"},
      {"archive swapped for another",
       [](Served& s) {
         // The manifest still describes the old archive, so the version checks pass. This zip has
         // another size, which gives the message about the length; the next case keeps the length
         // and must fail on the hash.
         s.archive = zip_of({{"MurvekLite.x86_64", "evil", ZIP_CM_STORE, 0755}});
       },
       "", "Das Spielarchiv ist", ""},
      {"archive with the same length, other bytes",
       [](Served& s) { flip_bit(s.archive, s.archive.size() / 2); }, "",
       "Das Spielarchiv stimmt nicht mit dem signierten Release überein", ""},
      {"AppImage swapped for another program of the same length",
       [](Served& s) {
         // "bad" is as long as "new", so the size agrees with the manifest and the hash must
         // decide.
         std::string other = launcher_program("bad");
         s.appimage = other;
       },
       "", "", "Die Launcher-Datei stimmt nicht mit dem signierten Release überein"},
      {"sequence went down", [](Served& s) { s.floor = 11; },
       "älter als das zuletzt angenommene (Folgenummer 10 statt mindestens 11)", "älter", "älter"},
      {"expired", [](Served& s) { s.manifest.expires = now_s() - 60; }, "abgelaufen", "abgelaufen",
       "abgelaufen"},
      // The launcher believes the signed version, not the text file.
      {"version.txt disagrees with the manifest", [](Served& s) { s.version_txt = "9.9.9\n"; }, "",
       "", ""},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Served served;
    c.change(served);
    serve(served);

    test::TempDir dir;
    const fs::path data = dir / "data", game = dir / "game", bin = dir / "bin";
    fs::create_directories(data);
    fs::create_directories(game);
    fs::create_directories(bin);
    // A floor of 0 means that nothing was accepted before, so none is written. At the end of the
    // case a refused manifest must have left this value alone, while an accepted one leaves 10,
    // its own sequence.
    if (served.floor) raise_sequence_floor(data, served.floor);
    test::RecordingApp app(data);
    // An older game is already installed, so a refused download can be seen to leave the program
    // and the version in the settings untouched.
    test::write_file(game / "MurvekLite.x86_64", "old game");
    test::write_file(game / "version.txt", "0.1.0\n");
    ASSERT_TRUE(save_settings(app.handle(), Settings{game.string(), "0.1.0"}).ok());
    const fs::path launcher = bin / "launcher";
    const std::string old_launcher = launcher_program("old");
    test::write_file(launcher, old_launcher);
    ::chmod(launcher.c_str(), 0755);

    // ASSERT_FALSE returns from this lambda alone: r.error() is not read on a success, and the
    // case goes on with its remaining steps.
    auto expect_refused = [](const auto& r, const char* prefix, const char* why) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
      EXPECT_NE(r.error().find(why), std::string::npos) << r.error();
    };

    auto check = check_for_updates(base(), "0.1.0", {}, trust(data));
    if (*c.check) {
      expect_refused(check, "Update-Check fehlgeschlagen: ", c.check);
    } else {
      ASSERT_TRUE(check.ok()) << check.error();
      EXPECT_EQ(check.value().latest_version, "0.2.0");
      EXPECT_TRUE(check.value().update_available);
    }
    auto launcher_check = check_launcher_update(base(), "0.1.2", {}, trust(data));
    EXPECT_EQ(launcher_check.ok(), !*c.check);
    if (launcher_check.ok()) {
      EXPECT_EQ(launcher_check.value().latest_version, "0.1.3");
    }

    // Runs even when the check above was refused, since the install must reject a bad release by
    // itself.
    auto installed = download_and_install(app.handle(), base(), game.string(), {}, trust(data));
    if (*c.install) {
      expect_refused(installed, "Download-Fehler: ", c.install);
      EXPECT_EQ(test::read_file(game / "MurvekLite.x86_64"), "old game");
      EXPECT_FALSE(fs::exists(game / "_download_temp.zip"));
      EXPECT_EQ(load_settings(app.handle()).installed_version, "0.1.0");
    } else {
      ASSERT_TRUE(installed.ok()) << installed.error();
      EXPECT_EQ(installed.value(), "0.2.0");
      EXPECT_EQ(test::read_file(game / "MurvekLite.x86_64"), "new game");
    }

    auto staged =
        download_launcher_update(app.handle(), base(), {launcher, false}, {}, trust(data));
    if (*c.launcher) {
      expect_refused(staged, "Download-Fehler: ", c.launcher);
      EXPECT_EQ(test::read_file(launcher), old_launcher);
      // The folder held nothing but the old launcher, so a count of 1 means that no partly staged
      // file was left beside it.
      EXPECT_EQ(std::distance(fs::directory_iterator(bin), fs::directory_iterator()), 1);
    } else {
      ASSERT_TRUE(staged.ok()) << staged.error();
      // The result is the path of the staged file, not a version as with the game install.
      EXPECT_EQ(test::read_file(staged.value()), served.appimage);
    }

    // Only an accepted release raises the floor, and a refused one never lowers it.
    EXPECT_EQ(read_sequence_floor(data), *c.check ? served.floor : 10u);
  }
}

TEST_F(SignedRelease, ADeclaredLengthOtherThanTheSignedOneStopsBeforeAnyByteIsKept) {
  Served served;
  serve(served);
  Response lying = text_response(200, served.archive + "tail", "application/octet-stream");
  // Replaces the archive's route after serve(), so the manifest keeps the true size while the
  // server declares 4 bytes more.
  server_.serve("/downloads/MurvekLite_linux.zip", lying);
  test::TempDir dir;
  test::RecordingApp app(dir / "data");
  auto r =
      download_and_install(app.handle(), base(), (dir / "game").string(), {}, trust(dir / "data"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Download-Fehler: Das Spielarchiv ist " +
                           std::to_string(served.archive.size() + 4) +
                           " Bytes groß, das signierte Release nennt " +
                           std::to_string(served.archive.size()));
  // No progress event may have been sent, which shows that the refusal came before the body was
  // taken in.
  for (const auto& e : app.events()) EXPECT_NE(e.name, "download-progress");
  EXPECT_FALSE(fs::exists(dir / "game" / "_download_temp.zip"));
}

// A publisher's upload puts release.json in place before its signature: a launcher that fetched
// the new manifest and the old signature asks for both once more and takes the release; a pair
// that still does not match is refused after that one more fetch.
TEST_F(SignedRelease, AMismatchedPairIsFetchedOnceMoreBeforeItIsRefused) {
  Served served;
  serve(served);
  Served before;
  // The other sequence gives another manifest text, so this signature is genuine, from a known
  // key, and still does not fit the manifest served.
  before.manifest.sequence = 9;
  const std::string old_signature = before.signer->sign(write_manifest(before.manifest));
  const std::string new_signature = served.signer->sign(write_manifest(served.manifest));
  // The handler captures by copy and an atomic cannot be copied, so it shares the counter through
  // a pointer. The first request sees 0 and gets the old signature, later ones the new.
  auto signature_requests = std::make_shared<std::atomic<int>>(0);
  server_.route("/downloads/release.json.sig", [=](const test::Request&) {
    const bool first = (*signature_requests)++ == 0;
    return text_response(200, first ? old_signature : new_signature, "application/octet-stream");
  });
  test::TempDir dir;
  auto check = check_for_updates(base(), "0.1.0", {}, trust(dir.path()));
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_EQ(check.value().latest_version, "0.2.0");
  // Both files are asked for twice: the pair is fetched anew as a whole, not the signature alone.
  EXPECT_EQ(server_.request_count("/downloads/release.json"), 2);
  EXPECT_EQ(server_.request_count("/downloads/release.json.sig"), 2);

  server_.serve("/downloads/release.json.sig",
                text_response(200, old_signature, "application/octet-stream"));
  auto refused = check_launcher_update(base(), "0.1.2", {}, trust(dir.path()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Launcher-Update-Check fehlgeschlagen: Die Signatur des Release-Manifests ist "
            "ungültig oder von keinem bekannten Schlüssel");
  // The counts run on from the first check: 2 from there and 2 more here, so the refusal came
  // after a single repeat.
  EXPECT_EQ(server_.request_count("/downloads/release.json"), 4);
  EXPECT_EQ(server_.request_count("/downloads/release.json.sig"), 4);
}

// A release.json that trickles in just above the low-speed floor would hold an install (and its
// folder's lock) or a self-update for hours; both give up at the version checks' deadline.
TEST_F(SignedRelease, ATricklingManifestFailsWithinTheDeadline) {
  Served served;
  serve(served);
  // 4 MiB at 4096 bytes a second would take 1024 seconds, so the transfer cannot finish by itself
  // within the time allowed below.
  Response trickle = text_response(200, std::string(4 * 1024 * 1024, ' '), "application/json");
  trickle.rate_limit_bps = 4096;
  server_.serve("/downloads/release.json", trickle);
  test::TempDir dir;
  test::RecordingApp app(dir / "data");
  const fs::path launcher = dir / "launcher";
  test::write_file(launcher, launcher_program("old"));

  const auto start = std::chrono::steady_clock::now();
  // Written by the install thread and read after join(), so it needs no lock.
  std::optional<Result<std::string>> installed;
  // Install and launcher update wait side by side, so the time taken is that of the slower one.
  // One after the other they could use up two deadlines and break the limit below.
  std::thread install([&] {
    installed = download_and_install(app.handle(), base(), (dir / "game").string(), {},
                                     trust(dir / "data"));
  });
  auto staged =
      download_launcher_update(app.handle(), base(), {launcher, false}, {}, trust(dir / "data"));
  // No ASSERT may stand between the start of the thread and this join: its early return would
  // destroy a running std::thread, which ends the process.
  install.join();
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string broken = "Download-Fehler: Das Release-Manifest kam nicht vollständig an: ";
  ASSERT_TRUE(installed && !installed->ok());
  EXPECT_TRUE(installed->error().starts_with(broken)) << installed->error();
  ASSERT_FALSE(staged.ok());
  EXPECT_TRUE(staged.error().starts_with(broken)) << staged.error();
  EXPECT_LT(took, std::chrono::seconds(kVersionCheckDeadlineS + 5));
  EXPECT_FALSE(fs::exists(dir / "game" / "_download_temp.zip"));
}

// Without a trust argument the version comes from version.txt, and the missing manifest and
// signature are no error. With no manifest there is no sequence to remember, so no floor file may
// appear.
TEST_F(SignedRelease, ABuildWithoutKeysNeedsNoManifest) {
  Served served;
  served.no_manifest = served.no_signature = true;
  serve(served);
  test::TempDir dir;
  test::RecordingApp app(dir / "data");
  auto check = check_for_updates(base(), "0.1.0");
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_EQ(check.value().latest_version, "0.2.0");
  auto installed = download_and_install(app.handle(), base(), (dir / "game").string());
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_FALSE(fs::exists(dir / "data" / std::string(kSequenceFloorFile)));

  // A manifest the server has is read unverified, and none is nothing.
  ReleaseTrust none;
  auto missing =
      fetch_release_manifest(base(), none, {FailureKind::game_check, FailureKind::download_body});
  // Success with an empty value: a missing manifest is told apart from a failed fetch.
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value());
  served.no_manifest = false;
  // The manifest still names the first key, a mismatch that is refused when keys are given. Here
  // it must come through, since nothing is verified.
  served.signer = &second_key();
  serve(served);
  auto present =
      fetch_release_manifest(base(), none, {FailureKind::game_check, FailureKind::download_body});
  ASSERT_TRUE(present.ok() && present.value());
  EXPECT_EQ(present.value()->game.archive.sha256, served.manifest.game.archive.sha256);
}

TEST(ReleaseKeys, PublicKeyLinesRoundTripAndBadOnesAreRefused) {
  const ReleaseKey& key = first_key().key();
  // The comment and the blank line are skipped, the label after a key is optional, and the keys
  // keep their order.
  auto keys = parse_release_keys("# release keys\n\n" + release_key_line(key, "first") + "\n" +
                                 release_key_line(second_key().key()) + "\n");
  ASSERT_TRUE(keys.ok()) << keys.error();
  ASSERT_EQ(keys.value().size(), 2u);
  EXPECT_EQ(keys.value()[0].raw, key.raw);
  EXPECT_EQ(keys.value()[0].id, key.id);
  EXPECT_EQ(key.id.size(), 16u);

  const std::string good = release_key_line(key);
  // 32 key bytes make 44 base64 characters, the last one "=". Cut to 40 they still decode, but to
  // 30 bytes. The 43rd character carries 4 data bits and 2 padding bits that must be zero; "B" has
  // the value 1 and sets one of them.
  const std::string b64 = good.substr(good.find(' ') + 1);
  const std::string bad[] = {
      "ed25519 " + b64,                                         // another word
      "murvek-ed25519",                                         // no key
      "murvek-ed25519 " + b64.substr(0, 40),                    // cut
      "murvek-ed25519 " + b64.substr(0, 42) + "B=",             // non-zero padding bits
      "murvek-ed25519 " + base64_encode(std::string(31, 'x')),  // 31 bytes
  };
  for (const std::string& line : bad) {
    // The leading line break puts the bad line second, so "Zeile 2" also shows that blank lines
    // are counted.
    auto parsed = parse_release_keys("\n" + line + "\n");
    ASSERT_FALSE(parsed.ok()) << line;
    EXPECT_TRUE(parsed.error().starts_with("Zeile 2: ")) << parsed.error();
  }
}

}  // namespace
}  // namespace murvek
