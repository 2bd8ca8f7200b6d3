/*
 * Checks, by comparing results with literal strings, how archive entry names are normalised and
 * how a release address is joined from a base and a file name.
 */
#include <gtest/gtest.h>

#include "common/release_layout.hpp"
#include "unzip/entry_name.hpp"

namespace murvek {
namespace {

TEST(EntryName, EverySpellingOfAPlaceIsOneName) {
  struct Case {
    const char* raw;
    const char* normal;
  } cases[] = {
      {"data/pak01.bin", "data/pak01.bin"},
      {"./data/pak01.bin", "data/pak01.bin"},
      {"data//pak01.bin", "data/pak01.bin"},
      {"data/./pak01.bin", "data/pak01.bin"},
      {"data/sub/../pak01.bin", "data/pak01.bin"},
      {"data/", "data"},
      {"./", ""},
      {"../x", ""},
      {"a/../../x", ""},
      {"a/..", ""},
      {"MurvekLite.x86_64", "MurvekLite.x86_64"},
  };
  // An empty result stands both for the folder itself, as with "a/..", and for a name that climbs
  // out: "a/../../x" gives "", not "x".
  for (const Case& c : cases) EXPECT_EQ(normal_entry_name(c.raw), c.normal) << c.raw;
}

TEST(ReleaseLayout, AddressHasOneSlashBetweenBaseAndName) {
  EXPECT_EQ(release_url("https://h/downloads", kGameArchiveFile),
            "https://h/downloads/MurvekLite_linux.zip");
  EXPECT_EQ(release_url("https://h/downloads/", kManifestFile), "https://h/downloads/release.json");
}

}  // namespace
}  // namespace murvek
