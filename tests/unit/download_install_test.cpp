/*
 * Runs download_and_install against a local HTTPS server and checks what it leaves behind: the
 * unpacked files, the returned version, the saved settings and the events sent to the page. A
 * fixture test sets the server's answer with serve_archive, makes the call, then reads settings
 * and events back through a recording app. Failures fall into two groups, those before a body byte
 * is stored and those after, because the temporary file is expected to be absent in most of the
 * first and kept in the second. The last test needs no server and looks at the error kind instead
 * of the text.
 */
#include "install/download_install.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "install/settings.hpp"
#include "support/https_server.hpp"
#include "support/quick_http.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"

namespace murvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Response;
using test::text_response;

struct Entry {
  std::string name;
  std::string content;
};

// A real zip archive, built in memory by libzip.
std::string make_zip(const std::vector<Entry>& entries) {
  // libzip writes no file for an archive without entries: the end record alone is one.
  if (entries.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  test::TempDir dir;
  // The archive is built at a path and read back, so it takes a folder of its own even though
  // callers get a string.
  const fs::path path = dir / "a.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open");
  for (const auto& e : entries) {
    // The last argument 0 leaves the bytes with the caller: libzip reads them through this pointer
    // as late as zip_close, so entries must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    if (!src || zip_file_add(za, e.name.c_str(), src, ZIP_FL_OVERWRITE) < 0)
      throw std::runtime_error("zip_file_add");
  }
  // Closing is what writes the archive; read_file before this point would find nothing to read.
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
  return test::read_file(path);
}

// Repeatable noise that hardly compresses, so an archive holding it stays about as large as n and
// its body can be split, cut or stalled midway. The top byte is taken because the low bits of such
// a generator repeat quickly; the first step gives x = 3554416254, hence the byte 0xD3.
std::string filler(size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  return s;
}

struct Progress {
  std::uint64_t downloaded, total;
  double speed;
};

class DownloadInstallTest : public ::testing::Test {
 protected:
  void SetUp() override { test::trust_test_ca(env_, server_); }

  // The archive's path in serve_archive is this base plus the file name, so the two have to change
  // together.
  std::string base() const { return server_.url("/downloads"); }
  void serve_archive(Response r) { server_.serve("/downloads/MurvekLite_linux.zip", r); }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : app_.events()) names.push_back(e.name);
    return names;
  }

  // download-progress payloads, checking their exact key order.
  std::vector<Progress> progress() const {
    std::vector<Progress> out;
    for (const auto& e : app_.events()) {
      if (e.name != "download-progress") continue;
      // ordered_json keeps the keys as they were sent; plain json would sort them and hide a
      // changed order.
      auto j = nlohmann::ordered_json::parse(e.payload_json);
      std::vector<std::string> keys;
      for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"downloaded", "total", "speed_mbps"}));
      // The parser calls a number unsigned only if it is a whole number without sign, fraction or
      // exponent, so 5.0 or -1 fails here.
      EXPECT_TRUE(j["downloaded"].is_number_unsigned());
      EXPECT_TRUE(j["total"].is_number_unsigned());
      EXPECT_TRUE(j["speed_mbps"].is_number());
      out.push_back({j["downloaded"], j["total"], j["speed_mbps"]});
    }
    return out;
  }

  test::HttpsServer server_;
  test::ScopedEnv env_;
  test::TempDir root_;
  test::TempDir data_;
  // Built from data_.path(), so it has to be declared after data_: members are initialised in the
  // order of declaration.
  test::RecordingApp app_{data_.path()};
};

TEST_F(DownloadInstallTest, InstallsStreamsProgressAndRecordsTheVersion) {
  const std::string payload = filler(700'000);
  const std::string zip = make_zip(
      {{"version.txt", " 1.4.0\n"}, {"MurvekLite.x86_64", payload}, {"data/level1.dat", "level"}});
  Response r = text_response(200, zip, "application/zip");
  // Four pieces with a pause between them spread the body over time, which the lower bound of four
  // progress events below relies on.
  r.pieces = 4;
  r.piece_delay = 20ms;
  serve_archive(r);
  // Neither level exists yet, one name has a space, and the closing slash must come back unchanged
  // in the saved settings.
  const std::string folder = (root_ / "Murvek Games/MurvekLite").string() + "/";

  auto result = download_and_install(app_.handle(), base(), folder);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), "1.4.0");
  EXPECT_EQ(test::read_file(fs::path(folder) / "MurvekLite.x86_64"), payload);
  EXPECT_EQ(test::read_file(fs::path(folder) / "data/level1.dat"), "level");
  EXPECT_FALSE(fs::exists(fs::path(folder) / "_download_temp.zip"));
  EXPECT_EQ(load_settings(app_.handle()), (Settings{folder, "1.4.0"}));

  // Every progress event, then the status, then the completion.
  auto events = app_.events();
  // Four progress events, the status and the completion make six. Stopping here on fewer also
  // keeps size() - 2 from wrapping around.
  ASSERT_GE(events.size(), 6u);
  auto prog = progress();
  // Together with the checks on the last two names, this count proves that everything before them
  // was progress.
  ASSERT_EQ(prog.size(), events.size() - 2);
  EXPECT_GE(prog.size(), 4u);
  // Starting at 0 with a strict comparison rules out a first event of 0 bytes as well as repeated
  // counts.
  std::uint64_t last = 0;
  for (const auto& p : prog) {
    EXPECT_GT(p.downloaded, last);
    EXPECT_EQ(p.total, zip.size());
    EXPECT_GE(p.speed, 0.0);
    last = p.downloaded;
  }
  EXPECT_EQ(last, zip.size());
  EXPECT_EQ(events[events.size() - 2].name, "download-status");
  EXPECT_EQ(events[events.size() - 2].payload_json, "\"Wird entpackt...\"");
  EXPECT_EQ(events.back().name, "download-complete");
  EXPECT_EQ(events.back().payload_json, "\"1.4.0\"");
}

TEST_F(DownloadInstallTest, WithoutDeclaredLengthTotalIsZero) {
  const std::string zip = make_zip({{"version.txt", "2.0"}, {"big.bin", filler(300'000)}});
  // Neither framing sends a Content-Length, so the size is unknown until the body ends. Both
  // rounds use the folder g, so the second installs over the first.
  for (auto framing : {test::Framing::Chunked, test::Framing::Close}) {
    Response r = text_response(200, zip, "application/zip");
    r.framing = framing;
    r.pieces = 3;
    r.piece_delay = 20ms;
    serve_archive(r);
    // A new app for each round starts with an empty event list; otherwise the counts of the first
    // round would break the rising check.
    test::RecordingApp app(data_.path());
    auto result = download_and_install(app.handle(), base(), (root_ / "g").string());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), "2.0");
    std::uint64_t last = 0;
    for (const auto& e : app.events()) {
      if (e.name != "download-progress") continue;
      auto j = nlohmann::json::parse(e.payload_json);
      EXPECT_EQ(j["total"], 0u);
      EXPECT_GT(j["downloaded"].get<std::uint64_t>(), last);
      last = j["downloaded"];
    }
    EXPECT_EQ(last, zip.size());
  }
}

TEST_F(DownloadInstallTest, VersionFromTheFolderOrTheFallback) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::optional<std::string> already_there;  // version.txt from an earlier install
    std::string version;
  };
  // The version is what version.txt in the folder holds after unpacking, with surrounding white
  // space removed. So 3.1.0 replaces the earlier 1.0, while 2.5.0 survives an archive that brings
  // no version file. A missing or unreadable text gives 0.1.0.
  const Case cases[] = {
      {"archive's own", {{"version.txt", "\t3.1.0\r\n"}}, "1.0", "3.1.0"},
      {"none at all", {{"readme.txt", "hi"}}, std::nullopt, "0.1.0"},
      {"earlier install's", {{"readme.txt", "hi"}}, "2.5.0\n", "2.5.0"},
      {"not UTF-8", {{"version.txt", "1.0\xFF"}}, std::nullopt, "0.1.0"},
      {"only in a subfolder", {{"sub/version.txt", "9.9"}}, std::nullopt, "0.1.0"},
      {"empty archive", {}, "4.0 ", "4.0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, since a version.txt left by one would decide the result of the next.
    const fs::path folder = root_ / ("case" + std::to_string(n++));
    if (c.already_there) {
      fs::create_directories(folder);
      test::write_file(folder / "version.txt", *c.already_there);
    }
    serve_archive(text_response(200, make_zip(c.entries), "application/zip"));
    auto result = download_and_install(app_.handle(), base(), folder.string());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), c.version);
    EXPECT_EQ(load_settings(app_.handle()).installed_version, c.version);
    EXPECT_FALSE(fs::exists(folder / "_download_temp.zip"));
  }
}

// The whole message, or its start where the rest is the client's or the zip library's text.
enum class Match { Whole, Start };

// Cuts the error to the length of the message, so a mismatch prints both texts; for "ZIP " the
// first four characters count. An error shorter than the message is compared as it is.
std::string compared_part(const std::string& error, const std::string& message, Match match) {
  return match == Match::Whole ? error : error.substr(0, message.size());
}

TEST_F(DownloadInstallTest, FailuresBeforeAnyBodyByteIsStored) {
  const std::string zip = make_zip({{"version.txt", "1.0"}});
  Response late_head = text_response(200, zip, "application/zip");
  late_head.head_delay = 5s;
  // Has a CA of its own, while SetUp trusts only that of server_.
  test::HttpsServer stranger;
  stranger.serve("/downloads/MurvekLite_linux.zip", text_response(200, zip));
  // The certificate names another host. Its case also trusts this server's CA, so the name is the
  // one thing left to refuse.
  test::HttpsServer wrong_name(test::ServerOptions{{"elsewhere.example"}, {}});
  wrong_name.serve("/downloads/MurvekLite_linux.zip", text_response(200, zip));
  test::write_file(root_ / "plain-file", "x");

  // Prepared: the row's own setup stands where the temporary file would go.
  enum class Temp { Absent, Prepared };
  struct Case {
    const char* name;
    Response response;
    std::string base;
    std::string folder;
    std::function<void(const fs::path&, test::ScopedEnv&)> prepare;
    std::string message;
    Match match;
    bool folder_made;
    Temp temp;
    // False only means that progress events are not checked; status and completion are ruled out
    // for every row.
    bool no_events;  // nothing at all reached the page
  };
  const std::string ok_base = base();
  const std::vector<Case> cases = {
      {"404",
       text_response(404, "<h1>Not Found</h1>", "text/html"),
       ok_base,
       "f404",
       {},
       "Server-Fehler: 404 Not Found",
       Match::Whole,
       true,
       Temp::Absent,
       true},
      {"503",
       text_response(503, "busy"),
       ok_base,
       "f503",
       {},
       "Server-Fehler: 503 Service Unavailable",
       Match::Whole,
       true,
       Temp::Absent,
       true},
      {"no connection",
       {},
       "https://127.0.0.1:1/downloads",
       "fconn",
       {},
       "Download fehlgeschlagen: ",
       Match::Start,
       true,
       Temp::Absent,
       true},
      {"untrusted CA",
       {},
       stranger.url("/downloads"),
       "fca",
       {},
       "Download fehlgeschlagen: ",
       Match::Start,
       true,
       Temp::Absent,
       true},
      {"wrong host name",
       {},
       wrong_name.url("/downloads"),
       "fhost",
       [&](const fs::path&, test::ScopedEnv& env) {
         env.set("SSL_CERT_FILE", wrong_name.ca_file().string());
       },
       "Download fehlgeschlagen: ",
       Match::Start,
       true,
       Temp::Absent,
       true},
      {"no head in time",
       late_head,
       ok_base,
       "flate",
       {},
       "Download fehlgeschlagen: ",
       Match::Start,
       true,
       Temp::Absent,
       true},
      {"folder under a file",
       {},
       ok_base,
       "plain-file/sub",
       {},
       "Ordner erstellen fehlgeschlagen: Not a directory (os error 20)",
       Match::Whole,
       false,
       Temp::Absent,
       false},
      {"temp file is a folder", text_response(200, zip), ok_base, "fdir",
       [](const fs::path& f, test::ScopedEnv&) {
         fs::create_directories(f / "_download_temp.zip");
       },
       "Temp-Datei erstellen fehlgeschlagen: Is a directory (os error 21)", Match::Whole, true,
       Temp::Prepared, false},
      {"disk full", text_response(200, zip), ok_base, "ffull",
       [](const fs::path& f, test::ScopedEnv&) {
         fs::create_directories(f);
         // /dev/full opens normally but refuses every write with ENOSPC, so the failure comes from
         // storing the body, not from creating the file.
         fs::create_symlink("/dev/full", f / "_download_temp.zip");
       },
       "Schreib-Fehler: No space left on device (os error 28)", Match::Whole, true, Temp::Prepared,
       false},
  };
  const Settings before{"/old/place", "0.9"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one case, so the CA set for the wrong host name does not carry over to later rows
    // that need server_ trusted.
    test::ScopedEnv env;
    // Saved through app_ and read through app below; both work on the folder data_, so a failed
    // install that touched the settings would show.
    save_settings(app_.handle(), before);
    test::RecordingApp app(data_.path());
    const fs::path folder = root_ / c.folder;
    if (c.prepare) c.prepare(folder, env);
    serve_archive(c.response);

    auto result = download_and_install(app.handle(), c.base, folder.string(), test::quick_http());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(compared_part(result.error(), c.message, c.match), c.message);
    EXPECT_EQ(load_settings(app.handle()), before);
    // The folder is made before the request is sent, so it exists even after a refused connection;
    // only the row below a plain file has none.
    EXPECT_EQ(fs::is_directory(folder), c.folder_made);
    if (c.temp == Temp::Absent) {
      EXPECT_FALSE(fs::exists(folder / "_download_temp.zip"));
    }
    for (const auto& e : app.events()) {
      EXPECT_NE(e.name, "download-status");
      EXPECT_NE(e.name, "download-complete");
    }
    if (c.no_events) {
      EXPECT_TRUE(app.events().empty());
    }
  }
}

TEST_F(DownloadInstallTest, FailuresAfterTheBodyBeganKeepWhatArrived) {
  const std::string zip = make_zip({{"version.txt", "1.0"}, {"big.bin", filler(200'000)}});
  Response cut = text_response(200, zip, "application/zip");
  cut.cut_after = 50'000;
  Response short_body = text_response(200, zip, "application/zip");
  // The server promises 1000 bytes more than it sends, so the body ends early although the archive
  // itself is complete.
  short_body.declared_length = zip.size() + 1000;
  Response stall = text_response(200, zip, "application/zip");
  stall.stall_after = 60'000;
  stall.stall_for = 5s;

  struct Case {
    const char* name;
    Response response;
    std::string message_start;
  };
  // The first three break during the transfer. The last arrives whole and fails only when it is
  // opened as an archive, hence the other message.
  const Case cases[] = {
      {"cut-off body", cut, "Download-Fehler: "},
      {"shorter than declared", short_body, "Download-Fehler: "},
      {"stalled body", stall, "Download-Fehler: "},
      {"not a zip", text_response(200, "certainly not a zip archive"), "ZIP "},
  };
  const Settings before{"/old/place", "0.9"};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_settings(app_.handle(), before);
    test::RecordingApp app(data_.path());
    const fs::path folder = root_ / ("partial" + std::to_string(n++));
    serve_archive(c.response);

    auto result = download_and_install(app.handle(), base(), folder.string(), test::quick_http());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(compared_part(result.error(), c.message_start, Match::Start), c.message_start);
    EXPECT_EQ(load_settings(app.handle()), before);
    for (const auto& e : app.events()) EXPECT_NE(e.name, "download-complete");
    // What arrived stays, in order, for a later look.
    const fs::path temp = folder / "_download_temp.zip";
    ASSERT_TRUE(fs::is_regular_file(temp));
    const std::string kept = test::read_file(temp);
    EXPECT_FALSE(kept.empty());
    // rfind from position 0 can match only at the start, so this asks whether the body begins with
    // the kept bytes. An empty file would match too, which is why that is checked first.
    EXPECT_EQ(c.response.body.rfind(kept, 0), 0u);
  }
}

// The command's answer keeps the kind of the step that failed, whatever the layers between.
TEST(DownloadInstallKinds, TheAnswerCarriesTheFailingStepsKind) {
  test::TempDir data;
  test::TempDir root;
  test::RecordingApp app(data.path());
  fs::create_directories(root / "plain");
  std::ofstream(root / "plain" / "file") << "x";
  const std::string unreachable = "https://127.0.0.1:1/downloads";
  struct Case {
    const char* what;
    std::string folder;
    FailureKind kind;
  };
  // All rows share the unreachable address, so the two folder kinds also show that the folder is
  // checked and made before any connection is tried.
  const Case cases[] = {
      {"relative folder", "relative/game", FailureKind::folder_unsuitable},
      {"folder under a file", (root / "plain" / "file" / "g").string(), FailureKind::folder_create},
      {"no connection", (root / "g").string(), FailureKind::download_request},
  };
  for (const Case& c : cases) {
    auto result = download_and_install(app.handle(), unreachable, c.folder);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error_kind(), c.kind) << c.what << ": " << result.error();
  }
}

}  // namespace
}  // namespace murvek
