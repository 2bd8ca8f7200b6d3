/*
 * Checks that a release manifest survives being written to JSON and read back, and that the reader
 * refuses malformed input with a German message naming the offending key. The tests share one
 * valid manifest as their baseline: it is serialised, passed back as is or edited as a JSON tree,
 * and then handed to the reader. Successful reads are compared field by field with the baseline,
 * while failed ones are matched on a fragment of the error text. Nothing touches the disk or
 * network, and each test builds its own data, so order does not matter.
 */
#include "common/release_manifest.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

namespace murvek {
namespace {

// Both hashes are 64 lower-case hex digits, the form the reader accepts, and they differ so that a
// mix-up between two hash fields shows in the comparison.
const std::string kHashA(64, 'a');
const std::string kHashB = std::string(63, '0') + "f";

// The refusal cases edit entries[0], entries[1] and mirrors[1] of this manifest, so it must keep
// at least two entries and two mirrors and must itself be valid.
ReleaseManifest sample() {
  ReleaseManifest m;
  m.sequence = 42;
  m.expires = 1'900'000'000;
  m.key_id = "0123456789abcdef";
  m.game.version = "0.2.0";
  // Larger than 32 bits can hold: cut to 32 bits, 5,000,000,000 would come back as 705,032,704 and
  // the round trip would fail.
  m.game.archive = {"MurvekLite_linux.zip", 5'000'000'000ull, kHashA};
  m.game.entries.push_back({"data/", 0, 0, 0, kHashB, 0, 0, 0755});
  // Has no mode, unlike the entry before it, so the round trip also proves that an absent mode
  // stays absent instead of turning into 0.
  m.game.entries.push_back({"data/big.pak", 4'400'000'000ull, 4'500'000'000ull, 0xdeadbeef, kHashA,
                            93, 4'700'000'000ull, std::nullopt});
  m.launcher.version = "0.1.3";
  m.launcher.appimage = {"MurvekLauncher_linux.AppImage", 90'000'000, kHashB};
  m.mirrors = {"https://eu.example/murvek", "https://asia.example/dl/"};
  return m;
}

void expect_same(const ReleaseManifest& a, const ReleaseManifest& b) {
  EXPECT_EQ(a.format, b.format);
  EXPECT_EQ(a.sequence, b.sequence);
  EXPECT_EQ(a.expires, b.expires);
  EXPECT_EQ(a.key_id, b.key_id);
  EXPECT_EQ(a.game.version, b.game.version);
  EXPECT_EQ(a.game.archive.name, b.game.archive.name);
  EXPECT_EQ(a.game.archive.size, b.game.archive.size);
  EXPECT_EQ(a.game.archive.sha256, b.game.archive.sha256);
  // Must stop here on a mismatch, since the loop indexes both lists by the length of the first.
  // The assertion leaves only this helper; the calling test carries on.
  ASSERT_EQ(a.game.entries.size(), b.game.entries.size());
  for (std::size_t i = 0; i < a.game.entries.size(); ++i) {
    const ManifestEntry &x = a.game.entries[i], &y = b.game.entries[i];
    EXPECT_EQ(x.path, y.path);
    EXPECT_EQ(x.compressed_size, y.compressed_size);
    EXPECT_EQ(x.uncompressed_size, y.uncompressed_size);
    EXPECT_EQ(x.crc32, y.crc32);
    EXPECT_EQ(x.sha256, y.sha256);
    EXPECT_EQ(x.method, y.method);
    EXPECT_EQ(x.local_header_offset, y.local_header_offset);
    EXPECT_EQ(x.mode, y.mode);
  }
  EXPECT_EQ(a.launcher.version, b.launcher.version);
  EXPECT_EQ(a.launcher.appimage.name, b.launcher.appimage.name);
  EXPECT_EQ(a.launcher.appimage.size, b.launcher.appimage.size);
  EXPECT_EQ(a.launcher.appimage.sha256, b.launcher.appimage.sha256);
  EXPECT_EQ(a.mirrors, b.mirrors);
}

TEST(ReleaseManifest, RoundTripsEveryFieldIncludingSizesBeyondFourGiB) {
  const ReleaseManifest m = sample();
  auto read = read_manifest(write_manifest(m));
  ASSERT_TRUE(read.ok()) << read.error();
  expect_same(read.value(), m);
}

TEST(ReleaseManifest, KeysItDoesNotKnowAreIgnoredAtEveryLevel) {
  auto j = nlohmann::ordered_json::parse(write_manifest(sample()));
  j["publisher"] = {"https://a.example"};
  j["game"]["delta"] = {{"from", "0.1.0"}};
  j["game"]["archive"]["etag"] = "\"x\"";
  j["game"]["entries"][1]["data_offset"] = 77;
  // A null under an unknown key must be ignored as well, whatever its type.
  j["launcher"]["notes"] = nullptr;
  auto read = read_manifest(j.dump());
  ASSERT_TRUE(read.ok()) << read.error();
  expect_same(read.value(), sample());
}

// A release without mirrors is written as before, so launchers that know no mirrors read the same.
TEST(ReleaseManifest, MirrorsAreWrittenOnlyWhenThereAreSome) {
  ReleaseManifest m = sample();
  m.mirrors.clear();
  EXPECT_FALSE(nlohmann::ordered_json::parse(write_manifest(m)).contains("mirrors"));
  // Unlike "sequence" or "launcher", a missing "mirrors" key is no error and reads as an empty
  // list.
  auto read = read_manifest(write_manifest(m));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(read.value().mirrors.empty());
}

TEST(ReleaseManifest, RefusesWhatItCannotTrustNamingTheKey) {
  using Json = nlohmann::ordered_json;
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    const char* message;
  };
  // The numeric limits are tested one past the end: 0x100000000 and 65536 would both become 0 if
  // narrowed unchecked. Indexes in the expected key paths count from zero.
  const Case cases[] = {
      {"later format", [](Json& j) { j["format"] = 2; }, "unbekanntes Format 2"},
      {"no sequence", [](Json& j) { j.erase("sequence"); }, "\"sequence\" fehlt"},
      {"negative sequence", [](Json& j) { j["sequence"] = -1; }, "\"sequence\" ist keine"},
      {"sequence as text", [](Json& j) { j["sequence"] = "7"; }, "\"sequence\" ist keine"},
      {"fractional expiry", [](Json& j) { j["expires"] = 1.5; }, "\"expires\" ist keine"},
      {"no key id", [](Json& j) { j.erase("key_id"); }, "\"key_id\" fehlt"},
      {"game not an object", [](Json& j) { j["game"] = "x"; }, "\"game\" ist kein Objekt"},
      {"archive hash upper case",
       [](Json& j) { j["game"]["archive"]["sha256"] = std::string(64, 'A'); },
       "\"game.archive.sha256\" ist kein SHA-256"},
      {"archive hash short", [](Json& j) { j["game"]["archive"]["sha256"] = std::string(63, 'a'); },
       "\"game.archive.sha256\" ist kein SHA-256"},
      {"archive without name", [](Json& j) { j["game"]["archive"]["name"] = ""; },
       "\"game.archive.name\" ist leer"},
      {"entries not a list", [](Json& j) { j["game"]["entries"] = Json::object(); },
       "\"game.entries\" ist keine Liste"},
      {"entry not an object", [](Json& j) { j["game"]["entries"][1] = 5; },
       "\"game.entries[1]\" ist kein Objekt"},
      {"crc beyond 32 bits", [](Json& j) { j["game"]["entries"][0]["crc32"] = 0x100000000ull; },
       "\"game.entries[0].crc32\" ist keine"},
      {"method beyond 16 bits", [](Json& j) { j["game"]["entries"][1]["method"] = 65536; },
       "\"game.entries[1].method\" ist keine"},
      {"entry without offset",
       [](Json& j) { j["game"]["entries"][1].erase("local_header_offset"); },
       "\"game.entries[1].local_header_offset\" fehlt"},
      {"no launcher", [](Json& j) { j.erase("launcher"); }, "\"launcher\" fehlt"},
      {"appimage without size", [](Json& j) { j["launcher"]["appimage"].erase("size"); },
       "\"launcher.appimage.size\" fehlt"},
      {"mirrors not a list", [](Json& j) { j["mirrors"] = "https://a.example"; },
       "\"mirrors\" ist keine Liste"},
      {"mirror not text", [](Json& j) { j["mirrors"][1] = 7; }, "\"mirrors[1]\" ist keine Adresse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Parsed afresh for each case, so that one case's damage cannot cause the next one's refusal.
    Json j = Json::parse(write_manifest(sample()));
    c.change(j);
    auto read = read_manifest(j.dump());
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().find(c.message), std::string::npos) << read.error();
  }
}

TEST(ReleaseManifest, RefusesTextThatIsNoManifest) {
  // The 100,000 brackets are balanced, so that text is refused for its depth, not its syntax. The
  // last case holds 100 brackets and an escaped quote inside a string; it must get past the depth
  // check and fail only because "format" is text.
  const std::pair<std::string, const char*> cases[] = {
      {"", "kein gültiges JSON"},
      {"{\"format\": 1,", "kein gültiges JSON"},
      {"[1, 2]", "kein JSON-Objekt"},
      {std::string(100000, '[') + std::string(100000, ']'), "zu tief"},
      // Brackets inside strings are text, not depth.
      {"{\"format\": \"" + std::string(100, '[') + "\\\"\"}", "\"format\" ist keine"},
  };
  for (const auto& [text, message] : cases) {
    auto read = read_manifest(text);
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().find(message), std::string::npos) << read.error();
  }
}

}  // namespace
}  // namespace murvek
