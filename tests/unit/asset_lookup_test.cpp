#include <gtest/gtest.h>

#include "host/asset_table.hpp"

namespace murvek::host {
namespace {

std::string script_key() {
  for (std::size_t i = 0; i < kAssetEntryCount; ++i) {
    std::string k = kAssetEntries[i].key;
    if (k.ends_with(".js")) return k;
  }
  return {};
}

TEST(AssetLookup, PathRulesFallBackToIndex) {
  const std::string js = script_key();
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
  for (const auto& c : cases) EXPECT_EQ(lookup_asset(c.request).key, c.key) << c.request;
}

TEST(AssetLookup, EveryEntryServesItsDecompressedBytesWithItsType) {
  ASSERT_EQ(kAssetEntryCount, 3u);
  for (std::size_t i = 0; i < kAssetEntryCount; ++i) {
    const AssetEntry& e = kAssetEntries[i];
    Asset a = lookup_asset(e.key);
    EXPECT_EQ(a.key, e.key);
    EXPECT_EQ(a.bytes.size(), e.served_size) << e.key;
    EXPECT_LT(e.stored_size, e.served_size) << e.key;
    std::string k = e.key;
    std::string type = k.ends_with(".html") ? "text/html"
                       : k.ends_with(".js") ? "text/javascript"
                                            : "text/css";
    EXPECT_EQ(a.content_type, type) << e.key;
  }
}

TEST(AssetLookup, DocumentRefersToTheHashedFilesOfTheSameBuild) {
  std::string html = lookup_asset("/").bytes;
  for (std::size_t i = 0; i < kAssetEntryCount; ++i) {
    std::string k = kAssetEntries[i].key;
    if (k == "/index.html") continue;
    EXPECT_TRUE(k.starts_with("/assets/index-")) << k;
    EXPECT_NE(html.find("\"" + k + "\""), std::string::npos) << k;
  }
  EXPECT_NE(html.find("<script type=\"module\" crossorigin"), std::string::npos);
}

}  // namespace
}  // namespace murvek::host
