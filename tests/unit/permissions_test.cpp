/*
 * Checks the host's yes-or-no decisions from small tables of accepted and refused inputs, where a
 * failing row prints the input that caused it.
 */
#include "host/permissions.hpp"

#include <gtest/gtest.h>

#include "host/page_origin.hpp"

namespace murvek::host {
namespace {

TEST(Permissions, OnlyTheMainWindowOnLauncherContentReachesBuiltins) {
  struct Case {
    const char* label;
    bool own_content;
    bool expected;
  } cases[] = {
      {"main", true, true},  {"main", false, false}, {"other", true, false},
      {"Main", true, false}, {"", true, false},
  };
  // Both conditions have to hold, and the label is compared exactly: "Main" is refused even on own
  // content.
  for (const auto& c : cases)
    EXPECT_EQ(builtins_reachable(c.label, c.own_content), c.expected)
        << c.label << " " << c.own_content;
}

TEST(Permissions, TheDesktopOpensOnlyWebMailAndPhoneAddresses) {
  for (const char* url : {"https://korrin-games.example/", "http://x", "mailto:a@b.example",
                          "tel:+49301234", "HTTPS://UPPER.example"})
    EXPECT_TRUE(url_may_be_opened(url)) << url;
  for (const char* url : {"file:///etc/passwd", "/home/user", "ftp://x", "javascript:alert(1)",
                          "httpx://x", "", "smb://server/share"})
    EXPECT_FALSE(url_may_be_opened(url)) << url;
}

TEST(Permissions, OwnPagesAreTheAddressesUnderThePageAddress) {
  for (const char* uri :
       {"murvek://localhost/", "murvek://localhost/index", "murvek://localhost/#x"})
    EXPECT_TRUE(is_own_page(uri)) << uri;
  for (const char* uri : {"murvek://localhost", "murvek://localhost.example/", "murvek://other/",
                          "https://localhost/", "about:blank", ""})
    EXPECT_FALSE(is_own_page(uri)) << uri;
  EXPECT_FALSE(is_own_page(nullptr));
}

}  // namespace
}  // namespace murvek::host
