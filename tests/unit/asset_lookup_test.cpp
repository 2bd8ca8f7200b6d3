/*
 * Checks lookup_asset against the table kAssetEntries: which key a request resolves to, and
 * whether the returned type and size fit the entry. Script and style names carry a hash, so
 * key_ending finds them by extension.
 */
#include <gtest/gtest.h>

#include "host/asset_lookup.hpp"

namespace murvek::host {
namespace {

// The hashed key of the entry with this extension.
std::string key_ending(std::string_view ext) {
  for (std::size_t i = 0; i < kAssetEntryCount; ++i) {
    std::string k = kAssetEntries[i].key;
    if (k.ends_with(ext)) return k;
  }
  // An empty key makes a missing entry show up as a failed comparison in the tests.
  return {};
}

TEST(AssetLookup, PathRulesFallBackToIndex) {
  const std::string js = key_ending(".js");
  struct Case {
    std::string request;
    std::string key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html/", "/index.html"},
      {"/no/such/file.png", "/index.html"},
      {"/%69ndex.html", "/index.html"},
      {"/%ff%fe", "/index.html"},
      {js, js},
      {js + "/", js},
  };
  // The escape %69 stands for the letter i, so that request names the index directly, while the
  // bytes ff fe are not valid UTF-8 and end at the fallback.
  for (const auto& c : cases) EXPECT_EQ(lookup_asset(c.request).key, c.key) << c.request;
}

TEST(AssetLookup, EveryEntryServesItsDecompressedBytesWithItsType) {
  ASSERT_EQ(kAssetEntryCount, 3u);
  struct Case {
    std::string key;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {key_ending(".js"), "text/javascript"},
      {key_ending(".css"), "text/css"},
  };
  for (const auto& c : cases) {
    const AssetEntry* e = nullptr;
    for (std::size_t i = 0; i < kAssetEntryCount; ++i)
      if (c.key == kAssetEntries[i].key) e = &kAssetEntries[i];
    ASSERT_NE(e, nullptr) << c.key;
    Asset a = lookup_asset(c.key);
    EXPECT_EQ(a.key, c.key);
    EXPECT_EQ(a.content_type, c.type) << c.key;
    EXPECT_EQ(a.bytes.size(), e->served_size) << c.key;
    // Strictly less, so an entry stored without compression fails here.
    EXPECT_LT(e->stored_size, e->served_size) << c.key;
  }
}

TEST(AssetLookup, DocumentRefersToTheHashedFilesOfTheSameBuild) {
  std::string html = lookup_asset("/").bytes;
  for (std::size_t i = 0; i < kAssetEntryCount; ++i) {
    std::string k = kAssetEntries[i].key;
    if (k == "/index.html") continue;
    EXPECT_TRUE(k.starts_with("/assets/index-")) << k;
    // The quotes make the whole name match, not a piece of a longer path.
    EXPECT_NE(html.find("\"" + k + "\""), std::string::npos) << k;
  }
  EXPECT_NE(html.find("<script type=\"module\" crossorigin"), std::string::npos);
}

}  // namespace
}  // namespace murvek::host
