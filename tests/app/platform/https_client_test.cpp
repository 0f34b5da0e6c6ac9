/*
 * Exercises HttpsSession against a local HTTPS test server whose certificates come from a test
 * authority. It covers protocol choice, trust decided in the handshake, client certificates,
 * connection reuse, time-outs, cancellation, body limits, downloads, redirects and refused
 * requests, plus Url parsing. configFor sends each test host name to the server's loopback port
 * through connect_to. Certificate names are therefore checked against the host asked for, while
 * every connection reaches the same server. fetch runs send in a spawned task and turns the manual
 * main loop until the result arrives.
 */
#include "platform/https_client.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "harness/child_process.h"
#include "harness/https_test_server.h"
#include "harness/temp_dir.h"
#include "harness/test_authority.h"

namespace norvale::app::platform {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::HttpsTestServerOptions;
using testing::TestAuthority;
using testing::TestHttpRequest;
using testing::TestHttpResponse;

constexpr std::string_view apiHost = "api.norvale.test";

// Throws on text that does not parse, so a mistyped literal ends the test at once instead of
// yielding an empty Url.
Url url(const std::string& text) {
  std::optional<Url> parsed = Url::parse(text);
  if (!parsed) throw std::runtime_error("not a URL: " + text);
  return *parsed;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HttpsClientTest : public ::testing::Test {
 protected:
  // A server whose certificate, from `ca`, names `host`.
  std::unique_ptr<HttpsTestServer> startServer(HttpsTestServer::Handler handler, bool http2 = true,
                                               bool askForCertificate = false, std::string host = std::string(apiHost)) {
    HttpsTestServerOptions options{ca.issueIdentity({.commonName = host, .dnsName = host, .serial = 3}), http2,
                                   askForCertificate};
    return std::make_unique<HttpsTestServer>(std::move(options), std::move(handler));
  }

  // A session trusting only `ca`, reaching every test host at the server.
  HttpsSessionConfig configFor(const HttpsTestServer& server) {
    HttpsSessionConfig config;
    config.trust = ServerTrust::only({ca.certificate()});
    for (const char* host : {"api.norvale.test", "other.norvale.test"}) {
      config.connect_to.push_back({host, 443, "127.0.0.1", server.port()});
    }
    return config;
  }

  HttpResult fetch(const std::shared_ptr<HttpsSession>& session, HttpRequest request) {
    std::optional<HttpResult> out;
    // The lambda holds its own copy of the session pointer, which keeps the session alive for the
    // whole send.
    spawn([&out, session, request = std::move(request)]() mutable -> Task<void> {
      out = co_await session->send(std::move(request));
    });
    // Waits at most 60 seconds. If no result arrives, the expectation fails and a made-up unknown
    // error is returned so callers can still read error().
    EXPECT_TRUE(loop.run_until([&] { return out.has_value(); }, 60s)) << "no result";
    if (!out) return HttpError{HttpErrorCode::unknown, "no result", ""};
    return std::move(*out);
  }

  HttpResult get(const std::shared_ptr<HttpsSession>& session, const std::string& path) {
    return fetch(session, HttpRequest(url("https://api.norvale.test" + path)));
  }

  ManualMainLoop loop;
  TestAuthority ca{"Test Root"};
  testing::TempDir dir;
};

TEST_F(HttpsClientTest, SpeaksHttp2WhereTheServerOffersItAndHttp11Otherwise) {
  for (const bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "h2" : "http/1.1");
    // The handler echoes the method, path and body, and copies the x-token header into X-Echo. The
    // request sends X-Token and the test reads x-echo, so header lookup ignores case on both
    // sides.
    auto server = startServer([](const TestHttpRequest& r) {
      return TestHttpResponse{201, {{"X-Echo", r.header("x-token").value_or("")}}, r.method + " " + r.path + " " + r.body};
    }, http2);
    auto session = HttpsSession::create(configFor(*server));
    HttpRequest request(url("https://api.norvale.test/api/v1/events?x=1"));
    request.method = "POST";
    request.headers = {{"X-Token", "abc"}, {"Content-Type", "application/json"}};
    request.body = R"({"a":1})";
    const HttpResult result = fetch(session, std::move(request));
    ASSERT_TRUE(result.ok()) << result.error().detail;
    EXPECT_EQ(result.response().status, 201);
    EXPECT_EQ(result.response().body, R"(POST /api/v1/events?x=1 {"a":1})");
    EXPECT_EQ(result.response().header("x-echo"), "abc");
    EXPECT_EQ(result.response().http_major, http2 ? 2 : 1);
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].authority, apiHost);
    EXPECT_EQ(server->requests()[0].header("content-type"), "application/json");
    EXPECT_EQ(server->handshakes()[0].alpn, http2 ? "h2" : "http/1.1");
  }
}

TEST_F(HttpsClientTest, TrustIsDecidedInTheHandshakeAndAnUntrustedServerNeverSeesTheClientCertificate) {
  TestAuthority otherCa("Other Root");
  // A device key and certificate issued by the test root, offered as the client identity in the
  // cases that have one.
  const KeyRef deviceKey = Key::generate_rsa(2048);
  const CertificateRef deviceCert = Certificate::create_with_data(ca.issue(*deviceKey, {.commonName = "Device", .serial = 9}));
  struct Case {
    const char* name;
    std::optional<std::vector<CertificateRef>> anchors;  // none: the system's roots
    std::string serverHost;
    bool identity;
    bool trusted;
    bool machineTrustsTestRoot = false;  // the machine's bundle (SSL_CERT_FILE) holds `ca`
  };
  // A case is trusted only when its anchors hold the test root and the server's certificate names
  // the requested host. With the system's roots, that holds only when SSL_CERT_FILE points at a
  // bundle holding the root.
  const std::vector<Case> cases = {
      {"right root, right host", std::vector{ca.certificate()}, "api.norvale.test", true, true},
      {"right root, no identity", std::vector{ca.certificate()}, "api.norvale.test", false, true},
      {"another root", std::vector{otherCa.certificate()}, "api.norvale.test", true, false},
      {"right root, another host", std::vector{ca.certificate()}, "other.norvale.test", true, false},
      {"no anchors at all", std::vector<CertificateRef>{}, "api.norvale.test", true, false},
      {"the system's roots", std::nullopt, "api.norvale.test", true, false},
      {"the system's roots, which hold the test root", std::nullopt, "api.norvale.test", true, true, true},
  };
  const std::filesystem::path bundle = dir / "bundle.pem";
  std::ofstream(bundle) << ca.pem();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts its own server, which asks for a client certificate and is named for the
    // case's host.
    auto server = startServer([](const TestHttpRequest&) { return TestHttpResponse::text(200, "ok"); }, true, true,
                              c.serverHost);
    HttpsSessionConfig config = configFor(*server);
    config.trust = c.anchors ? ServerTrust::only(*c.anchors) : ServerTrust::system_roots();
    std::atomic<int> identityAsked{0};
    // Counts how often the session asks for the identity: once on a trusted handshake and never on
    // an untrusted one.
    config.client_identity = [&]() -> std::optional<ClientIdentity> {
      ++identityAsked;
      if (!c.identity) return std::nullopt;
      return ClientIdentity{deviceKey, deviceCert, {}};
    };
    std::vector<TrustFailure> failures;
    config.on_trust_failure = [&](const TrustFailure& f) { failures.push_back(f); };
    // The variable is set only around this one fetch and removed right after, so later cases see
    // the machine's usual roots.
    if (c.machineTrustsTestRoot) ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    const HttpResult result = get(HttpsSession::create(std::move(config)), "/x");
    ::unsetenv("SSL_CERT_FILE");
    // The server records handshakes on its own schedule, so the test waits for the record instead
    // of reading it at once.
    ASSERT_TRUE(testing::eventually([&] { return server->handshakes().size() == 1; }));
    const testing::TestHandshake handshake = server->handshakes()[0];
    if (c.trusted) {
      ASSERT_TRUE(result.ok()) << result.error().detail;
      EXPECT_TRUE(failures.empty());
      EXPECT_EQ(identityAsked, 1);
      EXPECT_TRUE(handshake.completed);
      // The server sees the device certificate's DER only in the cases that supplied an identity.
      EXPECT_EQ(handshake.clientCertificate, c.identity ? std::optional(deviceCert->der()) : std::nullopt);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code, HttpErrorCode::server_untrusted) << result.error().detail;
      ASSERT_EQ(failures.size(), 1u);
      // The failure names the requested host, even in the case where the server's certificate
      // names another host.
      EXPECT_EQ(failures[0].host, apiHost);
      EXPECT_EQ(identityAsked, 0);
      EXPECT_FALSE(handshake.completed);
      EXPECT_EQ(handshake.clientCertificate, std::nullopt);
      // A handshake the client rejects leaves the server with no request and no client
      // certificate.
      EXPECT_TRUE(server->requests().empty());
    }
  }
}

TEST_F(HttpsClientTest, ConnectionsAreReusedWithinASessionAndAnchorsAreAskedAtEveryHandshake) {
  auto server = startServer([](const TestHttpRequest&) { return TestHttpResponse::text(200, "ok"); });
  std::atomic<int> asked{0};
  std::atomic<bool> pinned{true};
  HttpsSessionConfig config = configFor(*server);
  // The pinned callback is asked for anchors at each handshake, not once per session. Its count
  // goes 1, 2, 3 over the three handshakes below.
  config.trust = ServerTrust::pinned([&] {
    ++asked;
    return pinned ? std::vector{ca.certificate()} : std::vector<CertificateRef>{};
  });
  auto first = HttpsSession::create(config);
  EXPECT_TRUE(get(first, "/1").ok());
  EXPECT_TRUE(get(first, "/2").ok());
  // Two requests on the same session share one connection, giving one handshake and one callback
  // call.
  EXPECT_EQ(server->handshakes().size(), 1u);
  EXPECT_EQ(asked, 1);

  auto second = HttpsSession::create(config);
  EXPECT_TRUE(get(second, "/3").ok());
  EXPECT_EQ(server->handshakes().size(), 2u);
  pinned = false;  // the root is gone: the next handshake fails
  const HttpResult refused = get(HttpsSession::create(config), "/4");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, HttpErrorCode::server_untrusted);
  EXPECT_EQ(refused.error().detail, "no trust anchors");
  EXPECT_EQ(asked, 3);
}

TEST_F(HttpsClientTest, EitherTimeOutEndsARequestTheServerNeverAnswers) {
  auto server = startServer([](const TestHttpRequest&) { return TestHttpResponse::stalled(); });
  // Each pair sets one time-out to 300 ms and the other to ten minutes, so each kind is shown to
  // end a stalled request on its own.
  for (const auto& [request, resource] : {std::pair{300ms, 600'000ms}, std::pair{600'000ms, 300ms}}) {
    HttpsSessionConfig config = configFor(*server);
    config.request_timeout = request;
    config.resource_timeout = resource;
    const HttpResult result = get(HttpsSession::create(config), "/stall");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, HttpErrorCode::timed_out) << result.error().detail;
    EXPECT_EQ(result.error().localized_description, "The request timed out.");
  }
  // A request's own time-out replaces the session's.
  HttpRequest request(url("https://api.norvale.test/stall"));
  request.timeout = 300ms;
  const HttpResult own = fetch(HttpsSession::create(configFor(*server)), std::move(request));
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error().code, HttpErrorCode::timed_out);
}

TEST_F(HttpsClientTest, CancellingTheAwaitingTaskCancelsTheTransfer) {
  auto server = startServer([](const TestHttpRequest&) { return TestHttpResponse::stalled(); });
  auto session = HttpsSession::create(configFor(*server));
  std::optional<HttpResult> out;
  TaskHandle handle = spawn([&out, session]() -> Task<void> {
    out = co_await session->send(HttpRequest(url("https://api.norvale.test/stall")));
  });
  // Running the loop starts the send. Waiting for the server to hold the stalled request makes the
  // cancel hit a transfer already in progress.
  loop.run_until_idle();
  ASSERT_TRUE(testing::eventually([&] { return server->stalledRequests() == 1; }));
  handle.cancel();
  // After the cancel, send still returns a result, and that result is a cancelled error.
  ASSERT_TRUE(loop.run_until([&] { return out.has_value(); }));
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error().code, HttpErrorCode::cancelled);
}

TEST_F(HttpsClientTest, BodiesAreBoundedInMemoryAndOnDisk) {
  // Atomic because the handler reads it on the server's side while the test thread sets it.
  std::atomic<size_t> bodySize{0};
  auto server = startServer([&](const TestHttpRequest&) { return TestHttpResponse::text(200, std::string(bodySize, 'b')); });
  HttpsSessionConfig config = configFor(*server);
  config.max_body_bytes = 100'000;
  config.max_download_bytes = 100'000;
  auto session = HttpsSession::create(config);
  int n = 0;
  for (const bool toFile : {false, true}) {
    // The sizes are exactly the limit, one byte over, and far over. The limit is inclusive, and
    // both over-limit sizes fail the same way in memory and on disk.
    for (const size_t size : {size_t{100'000}, size_t{100'001}, size_t{3'000'000}}) {
      SCOPED_TRACE(std::to_string(size) + (toFile ? " to a file" : " in memory"));
      bodySize = size;
      HttpRequest request(url("https://api.norvale.test/body"));
      // Each fetch gets a new file name, because a download never writes to an existing file.
      const std::filesystem::path file = dir / ("download-" + std::to_string(n++));
      if (toFile) request.download_to = file;
      const HttpResult result = fetch(session, std::move(request));
      if (size <= 100'000) {
        ASSERT_TRUE(result.ok()) << result.error().detail;
        EXPECT_EQ(result.response().body_bytes, size);
        EXPECT_EQ(toFile ? readFile(file) : result.response().body, std::string(size, 'b'));
      } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code, HttpErrorCode::response_too_large) << result.error().detail;
        EXPECT_FALSE(std::filesystem::exists(file)) << "a failed download leaves no file";
      }
    }
  }
}

TEST_F(HttpsClientTest, ADownloadStreamsIntoANewPrivateFileAndNeverOverwritesOne) {
  std::string payload;
  // A payload of at least 3,000,000 bytes of counting numbers, so a lost or reordered chunk would
  // change the file contents.
  for (int i = 0; payload.size() < 3'000'000; ++i) payload += std::to_string(i) + ",";
  auto server = startServer([&](const TestHttpRequest&) { return TestHttpResponse::text(200, payload); });
  auto session = HttpsSession::create(configFor(*server));

  HttpRequest request(url("https://api.norvale.test/pkg"));
  request.download_to = dir / "Norvale.pkg";
  // The request is passed by copy so that the same request can be sent again below.
  const HttpResult result = fetch(session, request);
  ASSERT_TRUE(result.ok()) << result.error().detail;
  EXPECT_TRUE(result.response().body.empty());
  EXPECT_EQ(result.response().file, dir / "Norvale.pkg");
  EXPECT_EQ(readFile(dir / "Norvale.pkg"), payload);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "Norvale.pkg").c_str(), &st), 0);
  // Masking with 07777 keeps the permission and special bits, so the file must be readable and
  // writable by its owner alone, with no setuid, setgid or sticky bit.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The same path again: refused before anything is sent; the file stays as it was.
  const HttpResult again = fetch(session, request);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, HttpErrorCode::cannot_write_file);
  EXPECT_EQ(readFile(dir / "Norvale.pkg"), payload);
  // The server still has only the one request from the first download.
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(HttpsClientTest, RedirectsAreFollowedOnlyToHttpsAndOnlyWhenTheSessionSaysSo) {
  auto server = startServer([](const TestHttpRequest& r) {
    if (r.path == "/to-https") return TestHttpResponse::redirect(302, "https://api.norvale.test/final");
    if (r.path == "/to-http") return TestHttpResponse::redirect(301, "http://api.norvale.test/final");
    if (r.path == "/to-other-host") return TestHttpResponse::redirect(302, "https://other.norvale.test/final");
    if (r.path == "/loop") return TestHttpResponse::redirect(302, "/loop");
    return TestHttpResponse::text(200, "final from " + r.authority);
  });
  struct Case {
    const char* path;
    bool follow;
    std::optional<HttpErrorCode> error;
    long status;
  };
  // With max_redirects at 3, /loop, which redirects to itself, fails with too_many_redirects
  // instead of looping forever. A status of 302 means the redirect came back unfollowed.
  for (const Case& c : std::vector<Case>{{"/to-https", true, std::nullopt, 200},
                                         {"/to-https", false, std::nullopt, 302},
                                         {"/to-http", true, HttpErrorCode::redirect_refused, 0},
                                         // The certificate names api.norvale.test only: the host
                                         // checked is the one redirected to.
                                         {"/to-other-host", true, HttpErrorCode::server_untrusted, 0},
                                         {"/loop", true, HttpErrorCode::too_many_redirects, 0}}) {
    SCOPED_TRACE(std::string(c.path) + (c.follow ? " followed" : " not followed"));
    HttpsSessionConfig config = configFor(*server);
    config.follow_redirects = c.follow;
    config.max_redirects = 3;
    const HttpResult result = get(HttpsSession::create(config), c.path);
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code, *c.error) << result.error().detail;
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().detail;
    EXPECT_EQ(result.response().status, c.status);
    if (c.follow) {
      EXPECT_EQ(result.response().body, "final from api.norvale.test");
      EXPECT_EQ(result.response().effective_url, "https://api.norvale.test/final");
    } else {
      // When not followed, the 302 comes back with its Location header intact.
      EXPECT_EQ(result.response().header("location"), "https://api.norvale.test/final");
    }
  }
}

TEST_F(HttpsClientTest, RequestsThatCannotBeSentSafelyAreRefusedBeforeAnyConnection) {
  auto server = startServer([](const TestHttpRequest&) { return TestHttpResponse::text(200, "ok"); });
  auto session = HttpsSession::create(configFor(*server));
  HttpRequest plain(url("http://api.norvale.test/x"));
  // Each refusal comes from checking the request alone. The http scheme is a bad URL, and CR LF
  // inside a header value or a space in a header name is an invalid request.
  EXPECT_EQ(fetch(session, plain).error().code, HttpErrorCode::bad_url);
  HttpRequest injected(url("https://api.norvale.test/x"));
  injected.headers = {{"X-A", "1\r\nX-Injected: yes"}};
  EXPECT_EQ(fetch(session, injected).error().code, HttpErrorCode::invalid_request);
  HttpRequest badName(url("https://api.norvale.test/x"));
  badName.headers = {{"X A", "1"}};
  EXPECT_EQ(fetch(session, badName).error().code, HttpErrorCode::invalid_request);
  // No handshake at all shows that none of the three requests reached the server.
  EXPECT_TRUE(server->handshakes().empty());
}

TEST(UrlTest, ParsesAsTheFetchWill) {
  struct Case {
    std::string text;
    bool parses;
    std::string scheme;
    std::string host;
    std::optional<uint16_t> port;
  };
  // Scheme and host are lower-cased, and an IPv6 host keeps its brackets. User info is dropped
  // from the host, and port holds a value only when the text gives one. The NUL row is built with
  // an explicit length of 32, so the NUL stays inside the text and fails the parse, as does a port
  // of 99999.
  for (const Case& c : std::vector<Case>{
           {"https://downloads.norvale.example/macos/version.json", true, "https", "downloads.norvale.example", {}},
           {"HTTPS://Downloads.NORVALE.example:8443/Norvale.pkg", true, "https", "downloads.norvale.example", 8443},
           {"http://downloads.norvale.example/x", true, "http", "downloads.norvale.example", {}},
           {"https://[::1]:443/x", true, "https", "[::1]", 443},
           {"https://user@downloads.norvale.example/x", true, "https", "downloads.norvale.example", {}},
           // libcurl's own readings, which the fetch shares with every check.
           {"https:///no-host", true, "https", "no-host", {}},
           {"https://downloads.norvale.example\\@evil.example/", true, "https", "evil.example", {}},
           {"https://evil.example#@downloads.norvale.example/", true, "https", "evil.example", {}},
           {"https://0x7f.1/", true, "https", "127.0.0.1", {}},
           {"/macos/version.json", false, "", "", {}},
           {"downloads.norvale.example/x", false, "", "", {}},
           {"https://downloads.norvale.example/a b", false, "", "", {}},
           {"https://downloads.norvale.example:99999/x", false, "", "", {}},
           {std::string("https://a.example\0.evil.example/", 32), false, "", "", {}},
           {"", false, "", "", {}},
       }) {
    SCOPED_TRACE(c.text);
    const std::optional<Url> u = Url::parse(c.text);
    ASSERT_EQ(u.has_value(), c.parses);
    if (!u) continue;
    EXPECT_EQ(u->scheme(), c.scheme);
    EXPECT_EQ(u->host(), c.host);
    EXPECT_EQ(u->port(), c.port);
    // Copying a Url keeps its text, which is checked for every row that parses.
    const Url copy = *u;
    EXPECT_EQ(copy.text(), u->text());
  }
}

}  // namespace
}  // namespace norvale::app::platform
