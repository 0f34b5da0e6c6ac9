/*
 * Exercises ControlPlaneClient, which sends one HTTP/2 request over TLS to the API host by trying
 * candidate IP addresses in turn. Pure helpers come first: URI joining, status classification, the
 * body bound and key-family detection. The remaining tests drive call() against local servers on
 * loopback addresses. They check candidate parsing and rotation, request fidelity, server
 * verification before any client signature, client certificates under TLS 1.3 and 1.2, the three
 * deadlines, stop signals, release of sockets and threads, and refusal to run on an IO worker. A
 * client keeps its rotation counter across calls, so tests that need a known first candidate build
 * a fresh client.
 */
#include "identity/control_plane.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "h2_client.h"
#include "runtime_asio.h"
#include "support/control_plane_server.h"
#include "support/eventually.h"
#include "support/h2_drivers.h"
#include "support/signing_delegate.h"
#include "support/test_pki.h"
#include "support/tls_server.h"

namespace norvale::identity::control_plane {
namespace {

using testing::ApiReply;
using testing::ApiRequest;
using testing::ControlPlanePki;
using testing::ControlPlaneServer;
using testing::ControlPlaneServerOptions;
using testing::SigningDelegate;
using testing::StallingListener;

// Same global environment as in the enroll tests, registered at static initialization.
const auto* const kDriversFinish = ::testing::AddGlobalTestEnvironment(new testing::H2DriversFinish);

// One shared set of test certificates and keys serves the whole test binary.
const ControlPlanePki& pki() { return ControlPlanePki::get(); }
const std::string kHost(testing::kTestApiHost);

// Tests that expect an answer keep the system's deadlines (they never wait for them); tests of
// the deadlines shorten them.
constexpr Deadlines kQuick{};

// A null delegate is replaced by an empty SigningDelegate so every client has one. The enroll
// label is what puts enroll into the call-deadline and cancellation texts checked below.
ControlPlaneClient make_client(uint16_t port, std::shared_ptr<SigningDelegate> delegate = nullptr,
                               Deadlines deadlines = kQuick, std::string host = kHost,
                               std::vector<Bytes> roots = {pki().root_der}) {
  if (!delegate) delegate = std::make_shared<SigningDelegate>();
  return ControlPlaneClient(std::move(host), std::move(roots), std::move(delegate))
      .with_label("enroll")
      .with_port(port)
      .with_deadlines(deadlines);
}

CallRequest enroll_request(std::string body = R"({"csr":"AAAA"})") {
  return CallRequest("POST", "/api/v1/enroll")
      .with_header("content-type", "application/json")
      .with_header("accept", "application/json")
      .with_body(Bytes(body.begin(), body.end()));
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A reply that did not fail yields a marker text, so an equality check on the failure text reports
// a mismatch instead of dereferencing null.
std::string failure(const CallReply& reply) {
  const auto* f = std::get_if<Failed>(&reply.outcome);
  return f != nullptr ? f->detail : "<not failed>";
}

// A port on which nothing listens at any of the given loopback addresses (connect is refused).
uint16_t closed_port() {
  StallingListener probe;
  return probe.port();  // closed again when the probe goes
}

// Full-backlog listeners on one port at each address (a connect to them hangs).
std::vector<std::unique_ptr<StallingListener>> hanging_listeners(const std::vector<std::string>& addresses) {
  // The first listener binds port 0 and so gets a free port, and each further address must bind
  // that same port. A clash throws, which drops the partial set and starts over, up to 20 times.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<std::unique_ptr<StallingListener>> out;
    uint16_t port = 0;
    try {
      for (const auto& a : addresses) {
        out.push_back(std::make_unique<StallingListener>(a, true, port));
        port = out.back()->port();
      }
      return out;
    } catch (const std::runtime_error&) {
    }
  }
  throw std::runtime_error("no common port");
}

TEST(ControlPlaneText, RequestUriJoinsHostAndPath) {
  // A missing leading slash is added and an empty path becomes the root, so both spellings yield
  // one URI.
  EXPECT_EQ(request_uri("api.example", "/api/v1/enroll"), "https://api.example/api/v1/enroll");
  EXPECT_EQ(request_uri("api.example", "api/v1/enroll"), "https://api.example/api/v1/enroll");
  EXPECT_EQ(request_uri("api.example", ""), "https://api.example/");
  EXPECT_EQ(request_uri("api.example", "/"), "https://api.example/");
  EXPECT_EQ(deadline_detail("enroll"), "enroll call deadline exceeded");
}

TEST(ControlPlaneText, ClassifyCallSplitsOnTwoHundreds) {
  const Bytes body = {'x'};
  // Only 200 to 299 count as Success; 0, 1xx, 3xx and everything above are HttpError, with the
  // body kept in both cases.
  for (uint16_t status : {200, 201, 299}) {
    EXPECT_EQ(classify_call(status, body), CallOutcome(Success{status, body})) << status;
  }
  for (uint16_t status : {0, 100, 199, 300, 404, 409, 429, 503}) {
    EXPECT_EQ(classify_call(status, body), CallOutcome(HttpError{status, body})) << status;
  }
}

TEST(ControlPlaneText, BodyBoundAcceptsExactlyTheBound) {
  Bytes body(6, 'a');
  const Bytes chunk(4, 'b');
  // 6 plus 4 bytes reaches the bound of 10 exactly, and the chunk is accepted.
  ASSERT_TRUE(bound_body_chunk(body, chunk, 10));
  EXPECT_EQ(body.size(), 10u);
  // One more byte would make 11, so the chunk is refused with the bound text.
  const auto over = bound_body_chunk(body, Bytes{1}, 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "response body exceeds bound");
  EXPECT_EQ(body.size(), 10u) << "a refused chunk leaves the buffer unchanged";
  Bytes empty;
  // With a bound of 0, only an empty chunk fits.
  EXPECT_TRUE(bound_body_chunk(empty, Bytes{}, 0));
  EXPECT_FALSE(bound_body_chunk(empty, Bytes{1}, 0));
}

// The family is read from a byte pattern in the certificate DER rather than from a full parse. The
// nine-byte fragment, which is no certificate, still reads as ECDSA. A three-byte run too short
// for the pattern falls back to RSA. No leaf at all still yields a config.
TEST(ControlPlaneTls, FamilyFollowsTheIdEcPublicKeyBytes) {
  auto client = make_client(443);
  auto rsa = client.tls_config(pki().client_rsa.cert_der);
  auto ecdsa = client.tls_config(pki().client_ecdsa.cert_der);
  auto planted = client.tls_config(Bytes{0x30, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x00});
  auto tiny = client.tls_config(Bytes{0x2A, 0x86, 0x48});
  auto none = client.tls_config(std::nullopt);
  ASSERT_TRUE(rsa && ecdsa && planted && tiny && none);
  EXPECT_EQ((*rsa)->family(), tls::KeyFamily::Rsa);
  EXPECT_EQ((*ecdsa)->family(), tls::KeyFamily::Ecdsa);
  EXPECT_EQ((*planted)->family(), tls::KeyFamily::Ecdsa);
  EXPECT_EQ((*tiny)->family(), tls::KeyFamily::Rsa);
  EXPECT_EQ((*rsa)->alpn(), "h2");
}

// Configuration is checked before candidates. With no roots the call fails on the roots even
// though the candidate list is also empty, and one unparsable root fails the whole call with no
// address. Only after that is an empty candidate list reported, and such a call leaves the
// rotation counter at 0.
TEST(ControlPlaneCall, ConfigurationAndCandidateErrorsComeFirst) {
  const Bytes garbage = {0x30, 0x03, 0x01, 0x02, 0x03};
  auto no_roots = make_client(443, nullptr, kQuick, kHost, {});
  EXPECT_EQ(failure(no_roots.call({}, std::nullopt, enroll_request())), "no CA roots configured (ca_certs_der empty)");

  auto bad_root = make_client(443, nullptr, kQuick, kHost, {pki().root_der, garbage});
  const CallReply bad = bad_root.call({"127.0.0.1"}, std::nullopt, enroll_request());
  EXPECT_EQ(failure(bad).rfind("bad CA root: ", 0), 0u) << failure(bad);
  EXPECT_TRUE(bad.addr.empty());

  auto client = make_client(443);
  EXPECT_EQ(failure(client.call({}, std::nullopt, enroll_request())), "no candidate addresses for api host");
  EXPECT_EQ(client.next_start(), 0u) << "a call without candidates does not rotate";
}

TEST(ControlPlaneCall, CandidateTextsThatAreNoAddress) {
  // The port is closed, so a candidate that did parse could not reach a server anyway.
  auto client = make_client(closed_port());
  // Each candidate must be a bare IP literal. An address with a port, a host name, an empty text,
  // a bracketed IPv4 with a port and an incomplete dotted address are all rejected on syntax, and
  // the reply carries no address.
  for (const std::string candidate : {"127.0.0.1:443", "api.norvale.test", "", "[1.2.3.4]:443", "1.2.3"}) {
    const CallReply r = client.call({candidate}, std::nullopt, enroll_request());
    EXPECT_EQ(failure(r), "addr " + candidate + ": invalid IP address syntax");
    EXPECT_TRUE(r.addr.empty());
  }
}

// The path lacks its leading slash and the headers are not in name order. The server must see the
// slash added, the headers exactly as given, scheme https, the API host as authority and SNI, no
// client certificate since no leaf was passed, and TLS 1.2 or 1.3.
TEST(ControlPlaneCall, SuccessSendsTheRequestAsGiven) {
  ControlPlaneServer server;
  server.route("POST", "/api/v1/echo", [](const ApiRequest& r) { return ApiReply::json(201, text(r.body)); });
  auto client = make_client(server.port());
  CallRequest request = CallRequest("POST", "api/v1/echo")
                            .with_header("content-type", "application/json")
                            .with_header("accept", "application/json")
                            .with_header("x-b", "2")
                            .with_header("x-a", "1")
                            .with_body(Bytes{'{', '}'});
  const CallReply reply = client.call({"127.0.0.1"}, std::nullopt, std::move(request));
  EXPECT_EQ(reply.addr, "127.0.0.1");
  EXPECT_EQ(reply.outcome, CallOutcome(Success{201, Bytes{'{', '}'}}));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].scheme, "https");
  EXPECT_EQ(seen[0].authority, kHost);
  EXPECT_EQ(seen[0].path, "/api/v1/echo");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"content-type", "application/json"}, {"accept", "application/json"}, {"x-b", "2"}, {"x-a", "1"}};
  EXPECT_EQ(seen[0].headers, headers) << "in order, and nothing added";
  EXPECT_FALSE(seen[0].headers_ended_stream);
  EXPECT_EQ(seen[0].server_name, kHost);
  EXPECT_TRUE(seen[0].client_cert_der.empty());
  EXPECT_TRUE(seen[0].tls_version == "TLS1.3" || seen[0].tls_version == "TLS1.2") << seen[0].tls_version;
}

// A request with no body must end its stream on the HEADERS frame.
TEST(ControlPlaneCall, EmptyBodyEndsTheStreamOnHeaders) {
  ControlPlaneServer server;
  server.route("GET", "/api/v1/regions", [](const ApiRequest&) { return ApiReply::json(200, "[]"); });
  auto client = make_client(server.port());
  const CallReply reply = client.call({"127.0.0.1"}, std::nullopt, CallRequest("GET", "/api/v1/regions"));
  EXPECT_EQ(reply.outcome, CallOutcome(Success{200, Bytes{'[', ']'}}));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].headers_ended_stream) << "no DATA frame for an empty body";
  EXPECT_TRUE(seen[0].body.empty());
}

// The first complete response ends the call whatever its status: no other candidate is tried.
TEST(ControlPlaneCall, HttpErrorsAreNotRetried) {
  const std::vector<std::string> addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  // Three servers share one port on three loopback addresses, so a single client port reaches any
  // of them.
  auto servers = testing::start_on_one_port(addresses);
  struct Case {
    ApiReply reply;
    uint16_t status;
  };
  const std::vector<Case> cases = {
      {ApiReply::json(404, R"({"code":"not_found"})"), 404},
      {ApiReply::json(300, "{}"), 300},
      {ApiReply::json(409, R"({"code":"already_enrolled"})"), 409},
      {ApiReply::json(429, "{}"), 429},
      {ApiReply::html(503, "<html><body>busy</body></html>"), 503},
  };
  size_t calls = 0;
  for (const auto& c : cases) {
    // A fresh client per case keeps the start at the first candidate; reusing one client would
    // move the start to 127.0.0.2.
    auto client = make_client(servers[0]->port());
    servers[0]->script_next(c.reply);
    const CallReply reply = client.call(addresses, std::nullopt, enroll_request());
    ++calls;
    EXPECT_EQ(reply.addr, "127.0.0.1");
    EXPECT_EQ(reply.outcome, CallOutcome(HttpError{c.status, c.reply.body}));
    // requests() accumulates across cases on the same server, hence the running count; the other
    // two servers must see no connection at all.
    EXPECT_EQ(servers[0]->requests().size(), calls);
    EXPECT_EQ(servers[1]->stats().connections + servers[2]->stats().connections, 0u) << c.status;
  }
}

// Successive calls of one client start at successive candidates: the first call tries A, B, C,
// the second B, C, A, the third C, A, B. A live server shows where a call started; refused
// connections show where it ended (the reply keeps the last candidate's error only).
TEST(ControlPlaneCall, CandidatesRotateFromCallToCall) {
  const std::vector<std::string> addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  auto servers = testing::start_on_one_port(addresses);
  auto live = make_client(servers[0]->port());
  std::vector<std::string> first;
  // Four calls to three live candidates: each call starts one candidate further on, and the fourth
  // wraps back to the first.
  for (int i = 0; i < 4; ++i) first.push_back(live.call(addresses, std::nullopt, enroll_request()).addr);
  EXPECT_EQ(first, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.1"}));

  const uint16_t port = closed_port();
  auto dead = make_client(port);
  const std::string p = ":" + std::to_string(port);
  std::vector<std::string> last;
  for (int i = 0; i < 3; ++i) {
    const std::string detail = failure(dead.call(addresses, std::nullopt, enroll_request()));
    // The detail begins with connect ADDR:PORT, and cutting at the first colon-space keeps that
    // part. The first call tries .1, .2, .3 and ends on .3, the second tries .2, .3, .1, and the
    // third tries .3, .1, .2.
    last.push_back(detail.substr(0, detail.find(": ")));
  }
  EXPECT_EQ(last, (std::vector<std::string>{"connect 127.0.0.3" + p, "connect 127.0.0.1" + p,
                                            "connect 127.0.0.2" + p}));
  // The counter is not wrapped to the list size: three calls leave it at 3.
  EXPECT_EQ(dead.next_start(), 3u);
}

TEST(ControlPlaneCall, Ipv6CandidatesWithAndWithoutBrackets) {
  ControlPlaneServerOptions options;
  options.address = "::1";
  ControlPlaneServer server(options);
  auto client = make_client(server.port());
  // The reply echoes the candidate text as given, brackets included. The unrouted /nothing still
  // gives an HTTP error, which proves the connection worked.
  for (const std::string candidate : {"::1", "[::1]"}) {
    const CallReply reply = client.call({candidate}, std::nullopt, CallRequest("GET", "/nothing"));
    EXPECT_EQ(reply.addr, candidate);
    EXPECT_TRUE(std::holds_alternative<HttpError>(reply.outcome)) << failure(reply);
  }
  const CallReply refused = make_client(closed_port()).call({"[::1]"}, std::nullopt, enroll_request());
  // A refused IPv6 connect names the address in brackets before the port.
  EXPECT_EQ(failure(refused).rfind("connect [::1]:", 0), 0u) << failure(refused);
}

TEST(ControlPlaneCall, BodyBoundOverTheWire) {
  ControlPlaneServer server;
  auto client = make_client(server.port());
  // A body of exactly kBodyBound bytes is accepted end to end.
  server.script_next(ApiReply::sized(200, kBodyBound));
  const CallReply at_bound = client.call({"127.0.0.1"}, std::nullopt, enroll_request());
  ASSERT_TRUE(std::holds_alternative<Success>(at_bound.outcome)) << failure(at_bound);
  EXPECT_EQ(std::get<Success>(at_bound.outcome).body.size(), kBodyBound);

  server.script_next(ApiReply::sized(200, kBodyBound + 1));
  const CallReply over = client.call({"127.0.0.1"}, std::nullopt, enroll_request());
  EXPECT_EQ(failure(over), "response body exceeds bound");
  // Although the server answered, an oversized body is a failure and, like other failures, carries
  // no address.
  EXPECT_TRUE(over.addr.empty());
}

// The server's certificate must chain to a configured root and be valid for the API host, and
// nothing of the client's identity goes out before both hold.
TEST(ControlPlaneCall, UnverifiedServersGetNoSignature) {
  for (auto identity : {testing::ServerIdentity::WrongName, testing::ServerIdentity::OtherRoot}) {
    ControlPlaneServerOptions options;
    options.identity = identity;
    ControlPlaneServer server(options);
    auto delegate = std::make_shared<SigningDelegate>(pki().client_ecdsa.key_der);
    auto client = make_client(server.port(), delegate);
    const CallReply reply = client.call({"127.0.0.1"}, pki().client_ecdsa.cert_der, enroll_request());
    // For both a name mismatch and an untrusted root, the failure text starts with tls ADDR:PORT
    // and mentions the certificate. The delegate is never asked to sign, and the server never
    // receives a request.
    const std::string prefix = "tls 127.0.0.1:" + std::to_string(server.port()) + ": ";
    EXPECT_EQ(failure(reply).rfind(prefix, 0), 0u) << failure(reply);
    EXPECT_NE(failure(reply).find("certificate"), std::string::npos) << failure(reply);
    EXPECT_TRUE(delegate->sign_calls().empty());
    EXPECT_EQ(server.stats().requests, 0u);
  }
}

TEST(ControlPlaneCall, HostNameChecks) {
  ControlPlaneServer server;
  // The server certificate names the API host and 127.0.0.1: an IP host is checked against the
  // certificate's addresses and sent without SNI.
  const CallReply by_ip = make_client(server.port(), nullptr, kQuick, "127.0.0.1").call({"127.0.0.1"}, std::nullopt,
                                                                                      CallRequest("GET", "/x"));
  EXPECT_TRUE(std::holds_alternative<HttpError>(by_ip.outcome)) << failure(by_ip);
  ASSERT_EQ(server.requests().size(), 1u);
  // The empty server name shows that no SNI was sent for an IP host, while the authority still
  // carries the IP.
  EXPECT_EQ(server.requests()[0].server_name, "");
  EXPECT_EQ(server.requests()[0].authority, "127.0.0.1");

  const CallReply other_name =
      make_client(server.port(), nullptr, kQuick, "other.norvale.test").call({"127.0.0.1"}, std::nullopt,
                                                                            CallRequest("GET", "/x"));
  // The server certificate does not name this other host, so verification fails inside TLS.
  EXPECT_EQ(failure(other_name).rfind("tls 127.0.0.1:", 0), 0u) << failure(other_name);

  // A space, a leading hyphen or a 64-character label (over the 63 allowed in a DNS label) makes
  // the host unusable as SNI. The call then fails with an sni prefix instead of a tls one.
  for (const std::string& host : std::vector<std::string>{"bad host", "-lead.example", std::string(64, 'a') + ".x"}) {
    const CallReply bad =
        make_client(server.port(), nullptr, kQuick, host).call({"127.0.0.1"}, std::nullopt, CallRequest("GET", "/x"));
    EXPECT_EQ(failure(bad).rfind("sni: ", 0), 0u) << host << ": " << failure(bad);
  }
}

TEST(ControlPlaneCall, InvalidRequestsFailToBuild) {
  ControlPlaneServer server;
  auto client = make_client(server.port());
  struct Case {
    CallRequest request;
    std::string detail;
  };
  std::vector<Case> cases;
  // Each request is refused locally with its own text: a method with a space, a path with a space,
  // an uppercase header name (HTTP/2 requires lowercase names) and a header value with a line
  // break.
  cases.push_back({CallRequest("PO ST", "/x"), "request build: invalid method"});
  cases.push_back({CallRequest("GET", "/a b"), "request build: invalid URI path"});
  cases.push_back({CallRequest("GET", "/x").with_header("Content-Type", "a"), "request build: invalid header name"});
  cases.push_back({CallRequest("GET", "/x").with_header("x-a", "line\r\nbreak"), "request build: invalid header value"});
  for (auto& c : cases) {
    EXPECT_EQ(failure(client.call({"127.0.0.1"}, std::nullopt, std::move(c.request))), c.detail);
  }
  EXPECT_EQ(server.stats().requests, 0u);
}

// One row of the client-certificate tests: the issued pair to present, the scheme the delegate
// must be asked for, and the server's name for the resulting signature algorithm.
struct Identity {
  const testing::Issued* cert;
  SigScheme scheme;
  const char* algo;  // as the server names the client's signature
};

class ControlPlaneClientCert : public ::testing::TestWithParam<Identity> {};

// The server requires a certificate from the client CA; ours goes out with a signature made by
// the host through sign_tls, in the scheme of the certificate's key family.
TEST_P(ControlPlaneClientCert, SignatureComesFromTheDelegate) {
  ControlPlaneServerOptions options;
  options.client_cert = testing::ClientCertMode::Require;
  ControlPlaneServer server(options);
  auto delegate = std::make_shared<SigningDelegate>(GetParam().cert->key_der);
  auto client = make_client(server.port(), delegate);
  // The route is unknown, so an HTTP error here means the handshake with the required certificate
  // succeeded.
  const CallReply reply = client.call({"127.0.0.1"}, GetParam().cert->cert_der, CallRequest("GET", "/x"));
  EXPECT_TRUE(std::holds_alternative<HttpError>(reply.outcome)) << failure(reply);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].client_cert_der, GetParam().cert->cert_der);
  EXPECT_EQ(seen[0].client_sign_algo, GetParam().algo);
  const auto signs = delegate->sign_calls();
  // Exactly one signature per handshake, in the scheme that matches the leaf's key family.
  ASSERT_EQ(signs.size(), 1u);
  EXPECT_EQ(signs[0].scheme, GetParam().scheme);
}

// RSA leaves sign with RSA-PSS over SHA-256, and ECDSA leaves sign with P-256 over SHA-256.
INSTANTIATE_TEST_SUITE_P(Families, ControlPlaneClientCert,
                         ::testing::Values(Identity{&ControlPlanePki::get().client_rsa, SigScheme::RsaPssSha256,
                                                    "RSA-PSS-RSAE-SHA256"},
                                           Identity{&ControlPlanePki::get().client_ecdsa, SigScheme::EcdsaP256Sha256,
                                                    "ECDSA-SECP256R1-SHA256"}));

// A server that speaks only TLS 1.2 is accepted, with its name checked, ALPN "h2" and our
// certificate signed by the host over the TLS 1.2 handshake messages.
TEST(ControlPlaneCall, Tls12ServerWithClientCertificate) {
  testing::TlsServerOptions options;
  options.cert_der = pki().server.cert_der;
  options.key_der = pki().server.key_der;
  options.client_roots = pki().client_chain();
  options.client_auth = testing::ClientAuth::Require;
  // The priority string removes every protocol version and adds back only TLS 1.2, so the
  // handshake cannot use 1.3.
  options.priority = "NORMAL:-VERS-ALL:+VERS-TLS1.2";
  options.alpn = {"h2"};
  options.serve = [](gnutls_session_t) {};  // hangs up after the handshake
  testing::TlsServer server(options);
  auto delegate = std::make_shared<SigningDelegate>(pki().client_rsa.key_der);
  const CallReply reply = make_client(server.port(), delegate).call({"127.0.0.1"}, pki().client_rsa.cert_der,
                                                                   CallRequest("GET", "/x"));
  // The server closes after the handshake, so the call fails; the handshake records are what this
  // test checks.
  EXPECT_TRUE(std::holds_alternative<Failed>(reply.outcome));
  const auto records = server.wait_records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].ok) << records[0].error;
  EXPECT_EQ(records[0].version, "TLS1.2");
  EXPECT_EQ(records[0].alpn, "h2");
  EXPECT_TRUE(records[0].client_cert_trusted);
  // Under TLS 1.2 the host-made RSA signature is still RSA-PSS.
  EXPECT_EQ(records[0].client_sign_algo, "RSA-PSS-RSAE-SHA256");
}

// A stream the server resets on its head: a body beyond one stream window was still going out
// (the failure is the body's send), a small one had gone out with the head (it is the response's).
TEST(ControlPlaneCall, AFailureWhileTheBodyGoesOutIsTheBodysSend) {
  ControlPlaneServerOptions options;
  options.reset_before_body = true;
  ControlPlaneServer server(options);
  auto client = make_client(server.port());
  const struct {
    size_t body_size;
    std::string failure;
  } rows[] = {
      {100'000, "send_data: http2 stream reset by server: INTERNAL_ERROR"},
      {2, "response: http2 stream reset by server: INTERNAL_ERROR"},
  };
  for (const auto& row : rows) {
    CallRequest request = CallRequest("POST", "/api/v1/enroll").with_body(Bytes(row.body_size, '{'));
    EXPECT_EQ(failure(client.call({"127.0.0.1"}, std::nullopt, std::move(request))), row.failure) << row.body_size;
  }
  EXPECT_EQ(server.stats().requests, 0u);
}

TEST(ControlPlaneCall, NoClientCertificateToAServerThatRequiresOne) {
  ControlPlaneServerOptions options;
  options.client_cert = testing::ClientCertMode::Require;
  ControlPlaneServer server(options);
  // Without a leaf, the handshake with a server that demands one fails and no request is served.
  const CallReply reply = make_client(server.port()).call({"127.0.0.1"}, std::nullopt, CallRequest("GET", "/x"));
  EXPECT_TRUE(std::holds_alternative<Failed>(reply.outcome));
  EXPECT_EQ(server.stats().requests, 0u);
}

// Two candidates whose connects hang: each ends at the connect deadline, and the reply keeps the
// second one's text.
TEST(ControlPlaneDeadline, ConnectTimeoutPerCandidate) {
  auto listeners = hanging_listeners({"127.0.0.1", "127.0.0.2"});
  const uint16_t port = listeners[0]->port();
  // As these tests use them, the three deadline fields bound the whole call, each connect and each
  // candidate. Here connects time out at 200 each, 400 in all, well inside the call's 5000 and the
  // candidate's 1000. So the connect timeout is what fires, and the second candidate's text is
  // kept.
  auto client = make_client(port, nullptr, Deadlines{5'000, 200, 1'000});
  const CallReply reply = client.call({"127.0.0.1", "127.0.0.2"}, std::nullopt, enroll_request());
  EXPECT_EQ(failure(reply), "connect timeout 127.0.0.2:" + std::to_string(port));
}

TEST(ControlPlaneDeadline, CandidateDeadlineBeforeAndAfterTheHandshake) {
  StallingListener silent;  // TCP completes, TLS never answers
  ControlPlaneServer stalled;
  stalled.script_next(ApiReply::stalled());
  for (uint16_t port : {silent.port(), stalled.port()}) {
    // TCP connects, so the connect limit of 1000 never applies. The candidate limit of 300 fires
    // first, whether the wait is in the TLS handshake or for the reply.
    auto client = make_client(port, nullptr, Deadlines{5'000, 1'000, 300});
    EXPECT_EQ(failure(client.call({"127.0.0.1"}, std::nullopt, enroll_request())),
              "candidate deadline exceeded 127.0.0.1");
  }
}

// Three candidates that stall after the handshake: two use their whole candidate deadline and
// the call deadline cuts the third.
TEST(ControlPlaneDeadline, CallDeadlineCutsTheThirdCandidate) {
  const std::vector<std::string> addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  auto servers = testing::start_on_one_port(addresses);
  for (auto& s : servers) s->script_next(ApiReply::stalled());
  // Each stalled candidate uses its 600: two take 1200 and the third would run to 1800, but the
  // call's 1500 ends it. The call-deadline text then replaces the candidate text, and no address
  // is kept.
  auto client = make_client(servers[0]->port(), nullptr, Deadlines{1'500, 1'000, 600});
  const CallReply reply = client.call(addresses, std::nullopt, enroll_request());
  EXPECT_TRUE(reply.addr.empty());
  EXPECT_EQ(failure(reply), "enroll call deadline exceeded");
}

// Counts names not starting with a dot, which skips the . and .. entries; it is used on /proc to
// count open descriptors and threads.
size_t count_entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Calls abandoned at their deadlines release their sockets, TLS sessions and HTTP/2 drivers;
// calls create no threads.
TEST(ControlPlaneDeadline, AbandonedCallsLeaveNothingBehind) {
  // The silent listener and the stalled server share one port on two addresses, so each call first
  // stalls in a handshake and then waits for a reply.
  StallingListener silent("127.0.0.1");
  ControlPlaneServerOptions options;
  options.address = "127.0.0.2";
  options.port = silent.port();
  ControlPlaneServer stalled(options);
  stalled.route("POST", "/api/v1/enroll", [](const ApiRequest&) { return ApiReply::stalled(); });
  // A candidate limit of 40 each and a call limit of 80 cut every call quickly; the connect limit
  // never applies because TCP completes.
  auto client = make_client(silent.port(), nullptr, Deadlines{80, 1'000, 40});
  // Warm up: the runtime's threads and the PKI exist before counting.
  (void)client.call({"127.0.0.2"}, std::nullopt, enroll_request());
  ASSERT_TRUE(testing::eventually([] { return h2::live_connections() == 0; }));
  const size_t fds = count_entries("/proc/self/fd");
  const size_t threads = count_entries("/proc/self/task");

  std::vector<std::thread> callers;
  // Six threads share the one client for 300 calls in all, and each call must end as a failure.
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&client] {
      for (int i = 0; i < 50; ++i) {
        const CallReply r = client.call({"127.0.0.1", "127.0.0.2"}, std::nullopt, enroll_request());
        EXPECT_TRUE(std::holds_alternative<Failed>(r.outcome));
      }
    });
  }
  for (auto& c : callers) c.join();
  // At most as many descriptors as before: the warm-up's server side may still have held its
  // connection when the baseline was counted; a leak only ever adds.
  EXPECT_TRUE(testing::eventually([&] {
    // The thread count must return exactly to the baseline, since the caller threads have been
    // joined.
    return h2::live_connections() == 0 && count_entries("/proc/self/fd") <= fds &&
           count_entries("/proc/self/task") == threads;
  })) << "fds " << fds << " -> " << count_entries("/proc/self/fd") << ", threads " << threads << " -> "
      << count_entries("/proc/self/task") << ", drivers " << h2::live_connections();
}

// A raised stop ends a call at once wherever it waits, long before any deadline, and the call
// closes what it opened; a stop raised before the call opens nothing.
TEST(ControlPlaneStop, AStopEndsTheCallAtOnceAndClosesItsConnection) {
  enum class When { before, in_handshake, after_request };
  const struct {
    const char* name;
    When when;
  } rows[] = {{"raised before the call", When::before},
              {"raised while the TLS handshake waits", When::in_handshake},
              {"raised while the reply is awaited", When::after_request}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StallingListener silent;  // TCP completes, TLS never answers
    ControlPlaneServer stalled;
    stalled.route("POST", "/api/v1/enroll", [](const ApiRequest&) { return ApiReply::stalled(); });
    // The handshake row points at the silent listener, and the other rows at the stalled server.
    const uint16_t port = row.when == When::in_handshake ? silent.port() : stalled.port();
    // Deadlines of 60000 lie far beyond the 10 second wait below, so only the stop can end the
    // call in time.
    auto client = make_client(port, nullptr, Deadlines{60'000, 60'000, 60'000});
    auto stop = std::make_shared<StopSignal>();
    if (row.when == When::before) stop->raise();
    auto reply = std::async(std::launch::async, [&] {
      return client.call({"127.0.0.1"}, std::nullopt, enroll_request(), stop);
    });
    if (row.when == When::after_request) {
      ASSERT_TRUE(stalled.wait_for_requests(1));
    } else if (row.when == When::in_handshake) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // most likely in the handshake by now
    }
    stop->raise();
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the stop did not end the call";
    // The cancellation text comes from the enroll label, as the deadline text does.
    EXPECT_EQ(failure(reply.get()), "enroll call cancelled");
    // Both the server side of the connection and the HTTP/2 driver must be gone after the stop.
    EXPECT_TRUE(testing::eventually([&] { return stalled.stats().open_connections == 0; }));
    EXPECT_TRUE(testing::eventually([] { return h2::live_connections() == 0; }));
    if (row.when == When::before) {
      // A stop raised beforehand prevents even the TCP connection.
      EXPECT_EQ(stalled.stats().connections, 0u);
    }
  }
  // A stop that is never raised changes nothing: the call answers, and a later raise is harmless.
  ControlPlaneServer server;
  server.route("POST", "/api/v1/enroll", [](const ApiRequest&) { return ApiReply::json(201, "{}"); });
  auto stop = std::make_shared<StopSignal>();
  const CallReply reply = make_client(server.port()).call({"127.0.0.1"}, std::nullopt, enroll_request(), stop);
  EXPECT_EQ(reply.outcome, CallOutcome(Success{201, Bytes{'{', '}'}}));
  stop->raise();
}

TEST(ControlPlaneDeathTest, CallOnAnIoWorkerStopsTheProcess) {
  // The threadsafe style re-executes the test binary to run the statement in a fresh child
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The call is posted onto the runtime's own executor, and the process must die with the expected
  // message. The promise keeps the statement from finishing before the posted task runs, so a call
  // that returned would set it and fail the death expectation.
  EXPECT_DEATH(
      {
        std::promise<void> done;
        asio::post(runtime::handle(), [&] {
          (void)make_client(443).call({"127.0.0.1"}, std::nullopt, enroll_request());
          done.set_value();
        });
        done.get_future().wait();
      },
      "norvale-io");
}

}  // namespace
}  // namespace norvale::identity::control_plane

