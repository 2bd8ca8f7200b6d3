/*
 * Runs http_get against a local HTTPS server and checks what the caller sees: the outcome, the
 * head, the body pieces and the error text. The helper get() records all callbacks in a Got, which
 * the tests then inspect. The outcomes draw a line at the head: failures before it are
 * RequestFailed, later ones BodyFailed, and a callback that returns false gives Aborted. Trust and
 * proxies come from environment variables, so tests change those through ScopedEnv objects. The
 * last two tests cover status text and charset decoding without any network.
 */
#include "common/http.hpp"
#include "common/body_text.hpp"
#include "common/http_status.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "support/https_server.hpp"
#include "support/quick_http.hpp"
#include "support/temp_dir.hpp"

namespace murvek {
namespace {

using namespace std::chrono_literals;
using test::Framing;
using test::HttpsServer;
using test::Response;
using test::text_response;

// What one GET delivered, in the order the callbacks ran.
struct Got {
  // Outcome and error text, as returned after the last callback.
  HttpResult result;
  // A list and not a single head, so that a test can prove that redirects did not deliver heads of
  // their own.
  std::vector<HttpHead> heads;
  std::vector<std::string> chunks;
  // Set when a body piece arrives while no head has been recorded yet, which would break the order
  // callers rely on.
  bool chunk_before_head = false;

  std::string body() const {
    std::string b;
    for (const auto& c : chunks) b += c;
    return b;
  }
};

// Makes one request and lets it run to its end, as both callbacks return true.
Got get(const std::string& url, HttpOptions options = {}) {
  Got g;
  g.result = http_get(
      url,
      [&](const HttpHead& h) {
        g.heads.push_back(h);
        return true;
      },
      [&](std::string_view piece) {
        if (g.heads.empty()) g.chunk_before_head = true;
        // Stores a copy of the piece, since a string_view does not own the bytes it shows.
        g.chunks.emplace_back(piece);
        return true;
      },
      options);
  return g;
}

// Text in which lost or swapped bytes show up. Steps of 7 visit all 26 letters before repeating:
// a, h, o, v, c and so on.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

class HttpGetTest : public ::testing::Test {
 protected:
  // Makes the client trust the server's own certificate authority; without this the HTTPS requests
  // would fail, as UntrustedWithoutTheTestCa shows.
  void SetUp() override { test::trust_test_ca(env_, server_); }

  HttpsServer server_;
  test::ScopedEnv env_;
};

TEST_F(HttpGetTest, DeliversBodyAndHeadForEveryFraming) {
  struct Case {
    const char* name;
    Framing framing;
    size_t size;
    size_t pieces;
    // The length the head should report. Chunked and close-delimited responses have none, which
    // must appear as nullopt and not as 0.
    std::optional<std::uint64_t> declared;
  };
  const Case cases[] = {
      {"length", Framing::Length, 300'000, 3, 300'000},
      {"chunked", Framing::Chunked, 300'000, 3, std::nullopt},
      {"close", Framing::Close, 300'000, 3, std::nullopt},
      {"empty", Framing::Length, 0, 1, 0},
      {"empty-chunked", Framing::Chunked, 0, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = text_response(200, pattern(c.size), "application/zip");
    r.framing = c.framing;
    r.pieces = c.pieces;
    // The pause between pieces keeps them from arriving as one block, which the count of calls at
    // the end depends on.
    r.piece_delay = 20ms;
    server_.serve("/f", r);
    Got g = get(server_.url("/f"));
    EXPECT_EQ(g.result.outcome, HttpOutcome::Done) << g.result.message;
    ASSERT_EQ(g.heads.size(), 1u);
    EXPECT_FALSE(g.chunk_before_head);
    EXPECT_EQ(g.heads[0].status, 200);
    EXPECT_EQ(g.heads[0].content_length, c.declared);
    EXPECT_EQ(g.heads[0].content_type, "application/zip");
    EXPECT_EQ(g.body(), pattern(c.size));
    // Streamed: each delayed piece arrives as at least one separate call.
    EXPECT_GE(g.chunks.size(), c.size ? c.pieces : 0u);
  }
}

TEST_F(HttpGetTest, SendsAcceptAnyAndNoUserAgent) {
  // The handler is called by the server while the test waits in get(), so the mutex guards the
  // copied request.
  std::mutex m;
  test::Request seen;
  server_.route("/h", [&](const test::Request& req) {
    std::lock_guard lock(m);
    seen = req;
    return text_response(200, "x");
  });
  Got g = get(server_.url("/h"));
  ASSERT_EQ(g.result.outcome, HttpOutcome::Done) << g.result.message;
  std::lock_guard lock(m);
  EXPECT_EQ(seen.method, "GET");
  // Header names are looked up in lower case. If the header were missing, this would compare an
  // empty string and fail cleanly.
  EXPECT_EQ(seen.headers["accept"], "*/*");
  EXPECT_EQ(seen.headers.count("user-agent"), 0u);
}

TEST_F(HttpGetTest, ErrorStatusIsAResponseWithABody) {
  server_.serve("/missing", text_response(404, "<html>nope</html>", "text/html"));
  Got g = get(server_.url("/missing"));
  // Done means that a complete response arrived, not that it was a success; callers have to look
  // at the status themselves.
  EXPECT_EQ(g.result.outcome, HttpOutcome::Done);
  ASSERT_EQ(g.heads.size(), 1u);
  EXPECT_EQ(g.heads[0].status, 404);
  EXPECT_EQ(g.body(), "<html>nope</html>");
}

TEST_F(HttpGetTest, FollowsTenRedirectsAndFailsOnTheEleventh) {
  Response last = text_response(200, "end");
  last.framing = Framing::Chunked;  // the head seen must be the last one's, not a redirect's
  server_.redirect_chain("/r/", last);

  // The path /r/10 leads through ten redirects down to /r/0, which answers with the text.
  Got ten = get(server_.url("/r/10"));
  EXPECT_EQ(ten.result.outcome, HttpOutcome::Done) << ten.result.message;
  ASSERT_EQ(ten.heads.size(), 1u);
  EXPECT_EQ(ten.heads[0].status, 200);
  EXPECT_EQ(ten.heads[0].content_length, std::nullopt);
  EXPECT_EQ(ten.body(), "end");
  // Eleven paths, each asked for once. This has to be checked before the next request, which runs
  // through the same paths again and raises the counts.
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(server_.request_count("/r/" + std::to_string(i)), 1);

  Got eleven = get(server_.url("/r/11"));
  EXPECT_EQ(eleven.result.outcome, HttpOutcome::RequestFailed);
  EXPECT_NE(eleven.result.message.find("redirect"), std::string::npos) << eleven.result.message;
  // A chain given up half-way must not pass a redirect's head or body to the caller.
  EXPECT_TRUE(eleven.heads.empty());
  EXPECT_TRUE(eleven.chunks.empty());
}

TEST_F(HttpGetTest, RedirectToPlainHttpIsRefused) {
  // Nothing listens on this port, so if the client did follow the redirect, it would fail with a
  // connection error instead of the message expected below.
  int port = test::closed_loopback_port();
  server_.serve("/down",
                test::redirect_response("http://127.0.0.1:" + std::to_string(port) + "/x"));
  Got g = get(server_.url("/down"));
  EXPECT_EQ(g.result.outcome, HttpOutcome::RequestFailed) << g.result.message;
  // Refused by protocol before any connection is tried, not by the closed port.
  EXPECT_NE(g.result.message.find("not supported"), std::string::npos) << g.result.message;
  EXPECT_TRUE(g.heads.empty());
}

TEST_F(HttpGetTest, FailuresBeforeTheHeadAreRequestFailures) {
  Response slow_head = text_response(200, "late");
  slow_head.head_delay = 4s;
  server_.serve("/slow-head", slow_head);

  test::TempDir empty_ca_dir;
  HttpsServer wrong_name(test::ServerOptions{{"other.example"}, {}});
  wrong_name.serve("/v", text_response(200, "x"));
  server_.serve("/v", text_response(200, "x"));

  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> ca_file;  // replaces the test CA
    // Text the message must contain. An empty string is found in any message, so those cases only
    // require that there is one. "onnect" matches both spellings of the first letter.
    const char* message_part;
  };
  const Case cases[] = {
      {"closed port",
       "https://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/v",
       {},
       "onnect"},
      {"untrusted CA", server_.url("/v"), "/nonexistent/ca.pem", ""},
      {"unknown CA", server_.url("/v"), wrong_name.ca_file().string(), ""},
      {"wrong host name", wrong_name.url("/v"), wrong_name.ca_file().string(), "127.0.0.1"},
      {"no head in time", server_.url("/slow-head"), {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round of the loop, so a replaced certificate file does not carry over to the
    // next case.
    test::ScopedEnv env;
    if (c.ca_file) env.set("SSL_CERT_FILE", *c.ca_file);
    Got g = get(c.url, test::quick_http());
    EXPECT_EQ(g.result.outcome, HttpOutcome::RequestFailed);
    EXPECT_FALSE(g.result.message.empty());
    EXPECT_NE(g.result.message.find(c.message_part), std::string::npos) << g.result.message;
    EXPECT_TRUE(g.heads.empty());
  }
}

TEST_F(HttpGetTest, UntrustedWithoutTheTestCa) {
  env_.unset("SSL_CERT_FILE");  // the system store does not know our CA
  server_.serve("/v", text_response(200, "x"));
  Got g = get(server_.url("/v"));
  EXPECT_EQ(g.result.outcome, HttpOutcome::RequestFailed);
  EXPECT_NE(g.result.message.find("certificate"), std::string::npos) << g.result.message;
}

TEST_F(HttpGetTest, CertificateFolderFromTheEnvironment) {
  // A hashed CA folder as OpenSSL looks it up: <subject hash>.0
  test::TempDir dir;
  std::FILE* f = std::fopen(server_.ca_file().c_str(), "r");
  // The ASSERTs stop the test here instead of passing a null pointer to OpenSSL.
  ASSERT_TRUE(f);
  X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_TRUE(ca);
  char name[16];
  // Eight hex digits, ".0" and the final zero byte need 11 characters, so 16 are enough.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
  X509_free(ca);
  std::filesystem::copy_file(server_.ca_file(), dir / name);

  // The certificate file has to go, or the request would succeed without the folder being used at
  // all.
  env_.unset("SSL_CERT_FILE");
  env_.set("SSL_CERT_DIR", dir.path().string());
  server_.serve("/v", text_response(200, "x"));
  Got g = get(server_.url("/v"));
  EXPECT_EQ(g.result.outcome, HttpOutcome::Done) << g.result.message;
  EXPECT_EQ(g.body(), "x");
}

TEST_F(HttpGetTest, FailuresAfterTheHeadAreBodyFailures) {
  const std::string body = pattern(100'000);
  Response cut = text_response(200, body);
  // The connection breaks after 40,000 of the 100,000 bytes.
  cut.cut_after = 40'000;
  Response short_body = text_response(200, body);
  // 150,000 declared minus 100,000 sent gives the 50,000 missing bytes that the message must name.
  short_body.declared_length = 150'000;  // sends all it has, then closes cleanly
  Response cut_chunked = cut;
  cut_chunked.framing = Framing::Chunked;
  Response stall = text_response(200, body);
  stall.stall_after = 30'000;
  // Longer than the stall limit of quick_http(), so the client gives up before the server goes on.
  stall.stall_for = 5s;
  Response stall_at_start = stall;
  // The head arrives and then nothing, which must still count as a failure of the body and not of
  // the request.
  stall_at_start.stall_after = 0;

  struct Case {
    const char* name;
    Response response;
    const char* message_part;
  };
  const Case cases[] = {
      {"cut after declaring the length", cut, "bytes remaining"},
      {"shorter than declared", short_body, "50000 bytes remaining"},
      {"chunked body cut", cut_chunked, ""},
      {"stall mid-body", stall, ""},
      {"stall before the first byte", stall_at_start, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.serve("/b", c.response);
    Got g = get(server_.url("/b"), test::quick_http());
    EXPECT_EQ(g.result.outcome, HttpOutcome::BodyFailed);
    EXPECT_FALSE(g.result.message.empty());
    EXPECT_NE(g.result.message.find(c.message_part), std::string::npos) << g.result.message;
    // The head was delivered before the failure, so a caller may already have acted on it.
    ASSERT_EQ(g.heads.size(), 1u);
    // Allows up to the full 100,000 bytes, because the response that is shorter than declared does
    // deliver all it has.
    EXPECT_LT(g.body().size(), body.size() + 1);
  }
}

TEST_F(HttpGetTest, SlowTrickleIsNotAStall) {
  Response r = text_response(200, "0123456789");
  r.pieces = 10;
  r.piece_delay = 300ms;  // 3 s in all, against a 1 s stall limit
  server_.serve("/trickle", r);
  // Works because the limit measures the silence since the last data and not the whole transfer:
  // gaps of 300 ms stay well below one second.
  Got g = get(server_.url("/trickle"), test::quick_http());
  EXPECT_EQ(g.result.outcome, HttpOutcome::Done) << g.result.message;
  EXPECT_EQ(g.body(), "0123456789");
}

TEST_F(HttpGetTest, CallbacksEndTheTransfer) {
  server_.serve("/a", text_response(200, pattern(200'000)));

  int chunks = 0;
  // Refusing the head must end the transfer before the body callback runs even once.
  auto stop_at_head = http_get(
      server_.url("/a"), [](const HttpHead&) { return false; },
      [&](std::string_view) { return ++chunks, true; });
  EXPECT_EQ(stop_at_head.outcome, HttpOutcome::Aborted);
  EXPECT_EQ(chunks, 0);

  // The counter still stands at 0 from the first request, so 1 means that no call followed the one
  // that returned false.
  auto stop_at_chunk = http_get(
      server_.url("/a"), [](const HttpHead&) { return true; },
      [&](std::string_view) { return ++chunks, false; });
  EXPECT_EQ(stop_at_chunk.outcome, HttpOutcome::Aborted);
  EXPECT_EQ(chunks, 1);
}

TEST_F(HttpGetTest, ProxyFromTheEnvironment) {
  server_.serve("/v", text_response(200, "x"));
  // A proxy address where nobody listens: the request can only fail if the variable is really
  // used.
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(var);
    test::ScopedEnv env;
    env.set(var, dead_proxy);
    EXPECT_EQ(get(server_.url("/v")).result.outcome, HttpOutcome::RequestFailed);
    for (const char* bypass : {"no_proxy", "NO_PROXY"}) {
      test::ScopedEnv env2;
      // Exempts the server's address from the proxy, so the same request now goes straight to it.
      env2.set(bypass, "127.0.0.1");
      EXPECT_EQ(get(server_.url("/v")).result.outcome, HttpOutcome::Done) << bypass;
    }
  }
  // Four proxy variables times two bypass variables make 8. The four requests sent to the dead
  // proxy never reached the server.
  EXPECT_EQ(server_.request_count("/v"), 8);
}

TEST(HttpStatusText, CodeAndReasonPhrase) {
  const std::pair<long, const char*> cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {301, "301 Moved Permanently"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {599, "599"},
  };
  // A code without a known phrase, such as 599, gives the bare number with no trailing space.
  for (const auto& [code, text] : cases) EXPECT_EQ(http_status_text(code), text);
}

TEST(DecodeBodyText, CharsetFromTheContentType) {
  struct Case {
    // A std::string because some bodies contain zero bytes, which are kept by passing the length
    // explicitly.
    std::string body;
    const char* content_type;
    std::string text;
  };
  // Without a charset, or with an unknown one, the body is read as UTF-8, and an invalid byte
  // becomes U+FFFD, EF BF BD. Under us-ascii the byte E9 is still read as in Latin-1 and gives C3
  // A9. In UTF-16 the pair D83D DE00 joins to the four bytes F0 9F 98 80, while a lone D800
  // becomes U+FFFD. A byte order mark is removed and outranks the header: FF FE selects UTF-16LE
  // although the header says utf-8.
  const Case cases[] = {
      {"1.0 \xC3\xA4", "", "1.0 \xC3\xA4"},
      {"1.0 \xC3\xA4", "text/plain", "1.0 \xC3\xA4"},
      {"a\xFF"
       "b",
       "text/plain; charset=utf-8",
       "a\xEF\xBF\xBD"
       "b"},
      {"a\xE9", "text/plain; charset=ISO-8859-1", "a\xC3\xA9"},
      {"a\xE9", "text/plain;charset=\"latin1\"", "a\xC3\xA9"},
      {"\x80\x9F", "text/plain; charset=windows-1252", "\xE2\x82\xAC\xC5\xB8"},
      {"a\xE9", "text/plain; charset=us-ascii", "a\xC3\xA9"},
      {std::string("1\0.\0", 4), "text/plain; charset=utf-16le", "1."},
      {std::string("\0"
                   "1\0.",
                   4),
       "text/plain; charset=UTF-16BE", "1."},
      {std::string("\x00\xD8", 2), "text/plain; charset=utf-16le", "\xEF\xBF\xBD"},
      {std::string("\x3D\xD8\x00\xDE", 4), "text/plain; charset=utf-16le", "\xF0\x9F\x98\x80"},
      {"\xEF\xBB\xBF"
       "2.0",
       "text/plain", "2.0"},
      {"\xFF\xFE" + std::string("2\0", 2), "text/plain; charset=utf-8", "2"},
      {"a\xE9", "text/plain; charset=x-unknown", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text);
  }
}

}  // namespace
}  // namespace murvek
