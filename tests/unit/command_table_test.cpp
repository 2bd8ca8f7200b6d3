/*
 * Checks read_string_arg against a table of JSON arguments: a string under the exact key is handed
 * back unchanged, even when empty, and anything else gives an error naming command and key.
 */
#include "host/command_table.hpp"

#include <gtest/gtest.h>

namespace murvek::host {
namespace {

using nlohmann::json;

TEST(CommandTable, StringArgumentsAreTakenOrRefusedNamingKeyAndCommand) {
  // Also expected when the arguments are an array or null instead of an object, and when the key
  // differs only in case.
  const std::string missing =
      "Ungültige Argumente für Befehl change_install_path: der Befehl change_install_path "
      "verlangt den Schlüssel newPath";
  const std::string mistyped =
      "Ungültige Argumente für Befehl change_install_path, Schlüssel newPath: type must be "
      "string, but is ";
  struct Case {
    json args;
    std::string value;  // taken
    std::string error;  // or refused so
  };
  const Case cases[] = {
      {{{"newPath", "/spiele/murvek"}, {"other", 1}}, "/spiele/murvek", ""},
      {{{"newPath", ""}}, "", ""},
      {json::object(), "", missing},
      {{{"newpath", "/x"}}, "", missing},
      {json::array({"newPath"}), "", missing},
      {nullptr, "", missing},
      {{{"newPath", 42}}, "", mistyped + "number"},
      {{{"newPath", nullptr}}, "", mistyped + "null"},
      {{{"newPath", {{"path", "/x"}}}}, "", mistyped + "object"},
      {{{"newPath", json::array({"/x"})}}, "", mistyped + "array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const Result<std::string> r = read_string_arg(c.args, "newPath", "change_install_path");
    // An empty error marks a success row, so the row with an empty newPath must still succeed and
    // return "".
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace murvek::host
