/*
 * Covers the version checks end to end, from trimming raw text to the JSON reply. Most tests put a
 * response on a local HTTPS server, run a check against it and compare the result or the exact
 * error text. The fixture makes the client trust that server first, without which the checks that
 * expect success would fail. Case tables serve each response at the same path before calling the
 * check, so the order of serving and calling matters.
 */
#include "update/version_check.hpp"

#include <gtest/gtest.h>

#include "common/version_text.hpp"
#include "host/command_table.hpp"
#include "install/settings.hpp"
#include "support/https_server.hpp"
#include "support/quick_http.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"

namespace murvek {
namespace {

using namespace std::chrono_literals;
using test::Response;
using test::text_response;

TEST(TrimVersion, EveryWhiteSpaceCodePointAtBothEnds) {
  // Mixes sequences of one, two and three bytes, so trimming has to recognise whole UTF-8
  // sequences rather than single bytes.
  const char* const spaces[] = {
      "\t",           "\n",           "\v",
      "\f",           "\r",           " ",
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  for (const char* s : spaces) {
    SCOPED_TRACE(testing::PrintToString(s));
    // Once in front and twice behind: removing just one white space character at the end would
    // leave one over and fail here.
    EXPECT_EQ(trim_version(std::string(s) + "1.0" + s + s), "1.0");
    // Between other characters the same code point has to survive, since only the ends are
    // trimmed.
    EXPECT_EQ(trim_version(std::string("1") + s + "0"), std::string("1") + s + "0");
  }
}

TEST(TrimVersion, KeepsEverythingElse) {
  // Input first, expected text second. Text made up of white space alone becomes empty, and a line
  // break between two versions stays while the last one goes.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {"1.0\n2.0\n", "1.0\n2.0"},
      {"\xE2\x80\x8B"
       "1.0",
       "\xE2\x80\x8B"
       "1.0"},  // zero width space is not white space
      {"\xEF\xBB\xBF"
       "1.0",
       "\xEF\xBB\xBF"
       "1.0"},  // nor is a byte order mark
      {"1.0\xF0\x9F\x98\x80 ", "1.0\xF0\x9F\x98\x80"},
      {"1.0\xE3\x80", "1.0\xE3\x80"},  // a cut sequence is not white space
      {"\xA0"
       "1.0 \x85",
       "\xA0"
       "1.0 \x85"},  // nor are lone bytes
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_version(in), out) << in;
}

// GoogleTest builds a new fixture for each test, so served paths, request counts and stored
// settings do not carry over from one test to the next.
class VersionCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { test::trust_test_ca(env_, server_); }

  // Has no trailing slash: the checks add the file name, which is why the tests serve
  // /downloads/version.txt and /downloads/launcher-version.txt.
  std::string base() const { return server_.url("/downloads"); }

  test::HttpsServer server_;
  test::ScopedEnv env_;
  // Must stay declared before app_, whose initializer reads data_.path(); members are built in
  // declaration order.
  test::TempDir data_;
  test::RecordingApp app_{data_.path()};
};

// Pins the rule that an update is offered whenever the trimmed server text differs from the
// current version. There is no ordering: 0.1.1 on the server counts as an update for 0.1.2, and so
// do a changed letter case and an empty file.
TEST_F(VersionCheckTest, ServerTextAgainstTheLauncherVersion) {
  struct Case {
    const char* name;
    Response response;
    std::string current;
    bool update;
    std::string latest;
  };
  const std::string html = "<html>\n<body>404 Not Found</body>\n</html>\n";
  // One byte in ISO 8859-1 that is expected back as two bytes of UTF-8, so the charset of the
  // response has to be applied before the comparison.
  Response latin1 = text_response(200, "1.0-\xE9", "text/plain; charset=iso-8859-1");
  Response chunked = text_response(200, "0.1.2\n");
  // A chunked body announces no total length, so the reader has to find the end from the framing.
  chunked.framing = test::Framing::Chunked;
  // The body of 64 * 1024 = 65536 blanks is still accepted and trims to an empty version;
  // OnlyAVersionFileIsRead shows that one byte more is refused.
  const Case cases[] = {
      {"same", text_response(200, "0.1.2"), "0.1.2", false, "0.1.2"},
      {"line break", text_response(200, "0.1.2\n"), "0.1.2", false, "0.1.2"},
      {"crlf", text_response(200, "0.1.2\r\n"), "0.1.2", false, "0.1.2"},
      {"blanks and tabs", text_response(200, " \t0.1.2\t "), "0.1.2", false, "0.1.2"},
      {"no-break space",
       text_response(200,
                     "\xC2\xA0"
                     "0.1.2\xC2\xA0"),
       "0.1.2", false, "0.1.2"},
      {"ideographic space", text_response(200, "0.1.2\xE3\x80\x80"), "0.1.2", false, "0.1.2"},
      {"chunked", chunked, "0.1.2", false, "0.1.2"},
      {"lower version", text_response(200, "0.1.1"), "0.1.2", true, "0.1.1"},
      {"prefix letter", text_response(200, "v0.1.2"), "0.1.2", true, "v0.1.2"},
      {"letter case", text_response(200, "1.0-BETA"), "1.0-beta", true, "1.0-BETA"},
      {"two lines", text_response(200, "0.1.2\n0.1.3\n"), "0.1.2", true, "0.1.2\n0.1.3"},
      {"empty", text_response(200, ""), "0.1.2", true, ""},
      {"all white space", text_response(200, " \n\t"), "0.1.2", true, ""},
      {"empty equals empty", text_response(200, "\n"), "", false, ""},
      {"HTML page with 200", text_response(200, html, "text/html"), "0.1.2", true,
       "<html>\n<body>404 Not Found</body>\n</html>"},
      {"the largest body read", text_response(200, std::string(64 * 1024, ' ')), "", false, ""},
      {"charset", latin1, "1.0-\xC3\xA9", false, "1.0-\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.serve("/downloads/launcher-version.txt", c.response);
    auto r = check_launcher_update(base(), c.current);
    // Has to be an ASSERT, because the lines below read r.value(), which a failed result does not
    // have.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().update_available, c.update);
    EXPECT_EQ(r.value().current_version, c.current);
    EXPECT_EQ(r.value().latest_version, c.latest);
  }
}

// Goes through the host command instead of calling the check directly, so it also covers where the
// current version comes from and how the reply is built.
TEST_F(VersionCheckTest, GameVersionComesFromTheSettings) {
  const host::CommandTable table = host::launcher_commands(base());
  const host::CommandSpec* command = host::find_command(table, "check_for_updates");
  ASSERT_NE(command, nullptr);
  // Uses EXPECT because the lambda returns a value, and the ASSERT macros need a function
  // returning void.
  auto check = [&] {
    host::Reply reply = command->body(app_.handle(), nlohmann::json::object());
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value;
  };
  server_.serve("/downloads/version.txt", text_response(200, "1.2.0\n"));

  // Nothing recorded: "0.0.0".
  auto none = check();
  EXPECT_EQ(none["current_version"], "0.0.0");
  EXPECT_EQ(none["update_available"], true);

  server_.serve("/downloads/version.txt", text_response(200, "0.0.0\n"));
  EXPECT_EQ(check()["update_available"], false);

  // A recorded version is compared as stored, not trimmed again.
  server_.serve("/downloads/version.txt", text_response(200, "1.2.0\n"));
  save_settings(app_.handle(), Settings{"/games/murvek", "1.2.0"});
  auto same = check();
  EXPECT_EQ(same["current_version"], "1.2.0");
  EXPECT_EQ(same["update_available"], false);

  save_settings(app_.handle(), Settings{"/games/murvek", "1.2.0 "});
  auto padded = check();
  // The blank at the end of the stored version survives, so it differs from the trimmed server
  // text 1.2.0 and an update is reported.
  EXPECT_EQ(padded["current_version"], "1.2.0 ");
  EXPECT_EQ(padded["update_available"], true);
  // One request for each of the four check() calls, so no answer is reused from an earlier call.
  EXPECT_EQ(server_.request_count("/downloads/version.txt"), 4);
  // Only read, never written.
  EXPECT_EQ(load_settings(app_.handle()), (Settings{"/games/murvek", "1.2.0 "}));
}

// The entry path adds a redirect of its own to the chain: going in at /9 makes ten in all, which
// is still followed, while /10 makes eleven and fails.
TEST_F(VersionCheckTest, RedirectsUpToTen) {
  server_.redirect_chain("/downloads/launcher-version.txt/", text_response(200, "0.1.2\n"));
  server_.serve("/downloads/launcher-version.txt",
                test::redirect_response("/downloads/launcher-version.txt/9"));
  auto ten = check_launcher_update(base(), "0.1.2");
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_FALSE(ten.value().update_available);

  server_.serve("/downloads/launcher-version.txt",
                test::redirect_response("/downloads/launcher-version.txt/10"));
  auto eleven = check_launcher_update(base(), "0.1.2");
  ASSERT_FALSE(eleven.ok());
  EXPECT_TRUE(eleven.error().starts_with("Launcher-Update-Check fehlgeschlagen: "))
      << eleven.error();
}

// The prefix tells at which stage a check failed. Before a response arrives it names the check,
// and while the body is read both checks use the same text.
TEST_F(VersionCheckTest, FailureMessages) {
  Response cut = text_response(200, std::string(1000, '1'));
  cut.cut_after = 10;
  Response stall = text_response(200, "1.0");
  stall.stall_after = 1;
  // The timeout in quick has to be shorter than this pause; otherwise the rest of the body would
  // arrive and the check would succeed.
  stall.stall_for = 5s;
  test::HttpsServer stranger;  // its CA is not trusted here
  // Valid versions are served here so that the missing trust is the only reason left for a
  // failure.
  stranger.serve("/downloads/version.txt", text_response(200, "1.0"));
  stranger.serve("/downloads/launcher-version.txt", text_response(200, "1.0"));
  const HttpOptions quick = test::quick_http();

  struct Case {
    const char* name;
    Response response;
    std::string base;
    const char* game_prefix;
    const char* launcher_prefix;
  };
  // The first two cases leave the response empty because their base address does not lead to
  // server_.
  const Case cases[] = {
      {"untrusted server",
       {},
       stranger.url("/downloads"),
       "Update-Check fehlgeschlagen: ",
       "Launcher-Update-Check fehlgeschlagen: "},
      {"closed port",
       {},
       "https://127.0.0.1:1/downloads",
       "Update-Check fehlgeschlagen: ",
       "Launcher-Update-Check fehlgeschlagen: "},
      {"cut body", cut, base(), "Version lesen fehlgeschlagen: ", "Version lesen fehlgeschlagen: "},
      {"stalled body", stall, base(),
       "Version lesen fehlgeschlagen: ", "Version lesen fehlgeschlagen: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.serve("/downloads/version.txt", c.response);
    server_.serve("/downloads/launcher-version.txt", c.response);
    auto game = check_for_updates(c.base, "0.0.0", quick);
    ASSERT_FALSE(game.ok());
    EXPECT_TRUE(game.error().starts_with(c.game_prefix)) << game.error();
    // Something has to follow the prefix, so that the message also gives a reason.
    EXPECT_GT(game.error().size(), std::string(c.game_prefix).size());
    auto launcher = check_launcher_update(c.base, "0.1.2", quick);
    ASSERT_FALSE(launcher.ok());
    EXPECT_TRUE(launcher.error().starts_with(c.launcher_prefix)) << launcher.error();
  }
}

// An error page or an oversized body is not a version: the check fails instead of offering an
// update on every start, and an endless body is not read past the limit.
TEST_F(VersionCheckTest, OnlyAVersionFileIsRead) {
  const std::string html = "<html><body>Not Found</body></html>";
  // A sparse file of 1 GiB, sent without a length: endless for a version check.
  test::TempDir dir;
  const std::filesystem::path sparse = dir / "endless";
  test::write_file(sparse, "");
  // Growing the file leaves a hole instead of written blocks, so 1 GiB takes hardly any disk space
  // where the file system supports it. The file has to exist first, hence the empty write above.
  std::filesystem::resize_file(sparse, 1ull << 30);
  Response endless;
  endless.framing = test::Framing::Chunked;
  endless.file = sparse;
  endless.pieces = 4096;
  Response huge_declared = text_response(200, "1.0");
  // Claims 1 TiB for a body of three bytes. The expected error is the size limit, not a body that
  // ended early.
  huge_declared.declared_length = 1ull << 40;
  // 65537 blanks would trim to nothing, yet they are refused: the limit counts bytes as received,
  // before trimming.
  Response one_too_many = text_response(200, std::string(64 * 1024 + 1, ' '));
  constexpr const char* kTooLarge =
      "Version lesen fehlgeschlagen: Die Versionsdatei ist größer als 64 KiB";

  struct Case {
    const char* name;
    Response response;
    std::string game, launcher;
  };
  // The 503 case carries the launcher's current version as its body, which shows that the status
  // decides and the body is not compared.
  const Case cases[] = {
      {"404", text_response(404, html, "text/html"), "Update-Check fehlgeschlagen: 404 Not Found",
       "Launcher-Update-Check fehlgeschlagen: 404 Not Found"},
      {"503", text_response(503, "0.1.2"), "Update-Check fehlgeschlagen: 503 Service Unavailable",
       "Launcher-Update-Check fehlgeschlagen: 503 Service Unavailable"},
      {"endless body", endless, kTooLarge, kTooLarge},
      {"declared far too long", huge_declared, kTooLarge, kTooLarge},
      {"one byte over", one_too_many, kTooLarge, kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.serve("/downloads/version.txt", c.response);
    server_.serve("/downloads/launcher-version.txt", c.response);
    const auto start = std::chrono::steady_clock::now();
    auto game = check_for_updates(base(), "0.0.0", test::quick_http());
    // Both checks run before anything is asserted, so the time limit covers the two together.
    auto launcher = check_launcher_update(base(), "0.1.2", test::quick_http());
    // 1 GiB would take many seconds here; stopping at 64 KiB takes a moment.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ASSERT_FALSE(game.ok());
    EXPECT_EQ(game.error(), c.game);
    ASSERT_FALSE(launcher.ok());
    EXPECT_EQ(launcher.error(), c.launcher);
  }
}

TEST(UpdateInfoJson, KeysInDeclarationOrder) {
  // Compares the dumped text because order is the point: a plain nlohmann::json object sorts its
  // keys and would put current_version first.
  EXPECT_EQ(to_json(UpdateInfo{true, "0.1.2", "0.1.3"}).dump(),
            R"({"update_available":true,"current_version":"0.1.2","latest_version":"0.1.3"})");
}

}  // namespace
}  // namespace murvek
