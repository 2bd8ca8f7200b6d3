// The call text as the page's bridge object sends it, read without a web view.
#include "host/bridge_call.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace murvek::host {
namespace {

using nlohmann::json;

TEST(BridgeCall, ReadsIdNameAndArgumentsOrSaysWhyNot) {
  const std::string deepest =
      std::string(kMaxArgumentDepth, '[') + std::string(kMaxArgumentDepth, ']');
  const std::string unreadable_name = "Ungültiger Aufruf: der Befehlsname ist nicht lesbar";
  const std::string too_deep = "Ungültige Argumente für Befehl a: verschachtelt tiefer als " +
                               std::to_string(kMaxArgumentDepth) + " Ebenen";
  struct Case {
    std::string text;
    std::optional<std::uint64_t> id;
    std::string name;
    json args;
    std::string error;  // empty: the call is read
    bool exact = true;  // false: the error starts so and the reader's reason follows
  };
  const Case cases[] = {
      {"1\n\"get_launcher_version\"\n{}", 1, "get_launcher_version", json::object(), ""},
      // Only the first two line breaks divide; the arguments may span lines.
      {"18446744073709551615\n\"a\"\n{\"k\":\n[1, 2]}",
       std::numeric_limits<std::uint64_t>::max(),
       "a",
       {{"k", {1, 2}}},
       ""},
      {"7\n\"a\"\n" + deepest, 7, "a", json::parse(deepest), ""},
      {"7\n\"a\"\n[" + deepest + "]", 7, "a", json::object(), too_deep},
      // No id: nobody to answer.
      {"", std::nullopt, "", json::object(), "Ungültiger Aufruf"},
      {"7", std::nullopt, "", json::object(), "Ungültiger Aufruf"},
      {"\n\"a\"\n{}", std::nullopt, "", json::object(), "Ungültiger Aufruf"},
      {"-1\n\"a\"\n{}", std::nullopt, "", json::object(), "Ungültiger Aufruf"},
      {"+1\n\"a\"\n{}", std::nullopt, "", json::object(), "Ungültiger Aufruf"},
      {" 1\n\"a\"\n{}", std::nullopt, "", json::object(), "Ungültiger Aufruf"},
      {"1x\n\"a\"\n{}", std::nullopt, "", json::object(), "Ungültiger Aufruf"},
      {"18446744073709551616\n\"a\"\n{}", std::nullopt, "", json::object(), "Ungültiger Aufruf"},
      // An id, but no call that can run.
      {"7\n\"a\"", 7, "", json::object(), "Ungültiger Aufruf"},
      {"7\na\n{}", 7, "", json::object(), unreadable_name},
      {"7\n42\n{}", 7, "", json::object(), unreadable_name},
      {"7\n\"\\uD800\"\n{}", 7, "", json::object(), unreadable_name},
      {"7\n\"a\"\n", 7, "a", json::object(), "Ungültige Argumente für Befehl a: ", false},
      {"7\n\"a\"\n{", 7, "a", json::object(), "Ungültige Argumente für Befehl a: ", false},
      {"7\n\"a\"\n{} {}", 7, "a", json::object(), "Ungültige Argumente für Befehl a: ", false},
      {"7\n\"a\"\n{\"s\": \"\\uDFFF\"}", 7, "a", json::object(),
       "Ungültige Argumente für Befehl a: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const BridgeCall call = parse_bridge_call(c.text);
    EXPECT_EQ(call.id, c.id);
    EXPECT_EQ(call.name, c.name);
    EXPECT_EQ(call.args, c.args);
    if (c.error.empty()) {
      EXPECT_FALSE(call.error.has_value()) << call.error.value_or("");
    } else if (c.exact) {
      EXPECT_EQ(call.error, c.error);
    } else {
      ASSERT_TRUE(call.error);
      EXPECT_TRUE(call.error->starts_with(c.error)) << *call.error;
      // The reader's own words follow, without its internal exception tag.
      EXPECT_GT(call.error->size(), c.error.size()) << *call.error;
      EXPECT_EQ(call.error->find("[json.exception."), std::string::npos) << *call.error;
    }
  }
}

}  // namespace
}  // namespace murvek::host
