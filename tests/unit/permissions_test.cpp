#include "host/permissions.hpp"

#include <gtest/gtest.h>

namespace murvek::host {
namespace {

TEST(Permissions, OnlyTheMainWindowOnLauncherContentGetsGrantedBuiltins) {
  struct Case {
    const char* label;
    bool own_content;
    const char* op;
    Permission expected;
  } cases[] = {
      {"main", true, "event.subscribe", Permission::Allowed},
      {"main", true, "dialog.open", Permission::Allowed},
      {"main", true, "path.resolve_directory", Permission::Allowed},
      {"main", true, "window.close", Permission::Refused},
      {"main", true, "shell.kill", Permission::Refused},
      {"main", true, "opener.open_path", Permission::Refused},
      {"other", true, "event.subscribe", Permission::Refused},
      {"main", false, "dialog.open", Permission::Refused},
      {"main", true, "no.such_thing", Permission::Unknown},
      {"main", true, "get_launcher_version", Permission::Unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(builtin_permission(c.label, c.own_content, c.op), c.expected)
        << c.label << " " << c.own_content << " " << c.op;
}

TEST(Permissions, TheDesktopOpensOnlyWebMailAndPhoneAddresses) {
  for (const char* url : {"https://korrin-games.example/", "http://x", "mailto:a@b.example",
                          "tel:+49301234", "HTTPS://UPPER.example"})
    EXPECT_TRUE(url_may_be_opened(url)) << url;
  for (const char* url : {"file:///etc/passwd", "/home/user", "ftp://x", "javascript:alert(1)",
                          "httpx://x", "", "smb://server/share"})
    EXPECT_FALSE(url_may_be_opened(url)) << url;
}

}  // namespace
}  // namespace murvek::host
