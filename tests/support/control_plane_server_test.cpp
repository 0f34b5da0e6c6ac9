/*
 * Tests the fake control-plane server by calling it through the core's own control-plane client.
 * Every call goes through post(), which builds a fresh client that trusts only the test PKI root.
 * status_and_body() then folds the reply's outcome into a status and a text for the assertions.
 * The enrollment tests read the issued certificate back with GnuTLS through Crt and key_id_of. The
 * other tests cover scripted replies and routes, the recorded request list, the body checks on the
 * events and logs routes, and a stalled reply released from a second thread.
 */
#include "support/control_plane_server.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base64.h"
#include "identity/control_plane.h"
#include "support/h2_drivers.h"
#include "support/signing_delegate.h"

namespace norvale::testing {
namespace {

namespace cp = identity::control_plane;

// Registers the drivers' finishing environment during static initialization, before any test runs;
// gtest takes ownership of the object, and the pointer is kept only so the call has a place to
// happen.
const auto* const kDriversFinish = ::testing::AddGlobalTestEnvironment(new H2DriversFinish);

const ControlPlanePki& pki() { return ControlPlanePki::get(); }

// The core's own client is the test's client.
cp::CallReply post(const ControlPlaneServer& server, const std::string& path, const std::string& body) {
  // A fresh client for each call, trusting only the test root certificate and signing through the
  // test delegate.
  cp::ControlPlaneClient client(std::string(kTestApiHost), {pki().root_der}, std::make_shared<SigningDelegate>());
  return std::move(client).with_port(server.port()).call(
      {server.address()}, std::nullopt,
      cp::CallRequest("POST", path).with_header("content-type", "application/json").with_body(Bytes(body.begin(), body.end())));
}

// Status 0 marks a call that got no HTTP answer; the body is then the failure's detail text, so a
// transport error still shows up in the assertion output.
std::pair<int, std::string> status_and_body(const cp::CallReply& reply) {
  if (const auto* s = std::get_if<cp::Success>(&reply.outcome)) return {s->status, std::string(s->body.begin(), s->body.end())};
  if (const auto* e = std::get_if<cp::HttpError>(&reply.outcome)) return {e->status, std::string(e->body.begin(), e->body.end())};
  return {0, std::get<cp::Failed>(reply.outcome).detail};
}

std::string enroll_body(const Bytes& csr) {
  return nlohmann::json{{"csr", base64::encode(csr)}, {"device_id", "dev-1"}}.dump();
}

// Owns one parsed certificate for the length of a check; ok tells whether the PEM imported, and
// the tests check it before they use the getters.
struct Crt {
  gnutls_x509_crt_t crt = nullptr;
  explicit Crt(const std::string& pem) {
    gnutls_x509_crt_init(&crt);
    const gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                           static_cast<unsigned>(pem.size())};
    ok = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM) >= 0;
  }
  ~Crt() { gnutls_x509_crt_deinit(crt); }
  bool ok = false;
  // The serial's raw bytes as encoded, so leading zero bytes are kept and compared as they are.
  Bytes serial() const {
    unsigned char buf[64];
    size_t n = sizeof buf;
    gnutls_x509_crt_get_serial(crt, buf, &n);
    return Bytes(buf, buf + n);
  }
  // The key id is computed from the public key alone, so two certificates over the same key give
  // the same value; that is how an issued leaf is tied to the key of the CSR.
  Bytes key_id() const {
    unsigned char buf[64];
    size_t n = sizeof buf;
    gnutls_x509_crt_get_key_id(crt, 0, buf, &n);
    return Bytes(buf, buf + n);
  }
  std::string issuer() const {
    char buf[256];
    size_t n = sizeof buf;
    gnutls_x509_crt_get_issuer_dn(crt, buf, &n);
    return buf;
  }
};

// The same key id taken from a DER certificate, used as the reference for the key that signed the
// CSR.
Bytes key_id_of(const Bytes& cert_der) {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_crt_init(&crt);
  const gnutls_datum_t d{const_cast<unsigned char*>(cert_der.data()), static_cast<unsigned>(cert_der.size())};
  gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER);
  unsigned char buf[64];
  size_t n = sizeof buf;
  gnutls_x509_crt_get_key_id(crt, 0, buf, &n);
  gnutls_x509_crt_deinit(crt);
  return Bytes(buf, buf + n);
}

TEST(ControlPlaneServer, EnrollIssuesFromTheClientCaForTheCsrKey) {
  ControlPlaneServer server;
  EnrollSettings settings;
  settings.not_after = 2000000000;  // 2033-05-18T03:33:20Z
  server.set_enroll(settings);
  // The CSR is made with the client ECDSA key, so an honest issue must carry that key, whose
  // reference certificate is client_ecdsa.cert_der.
  const Bytes csr = make_test_csr(pki().client_ecdsa.key_der, "Norvale Client dev-1");
  const auto [status, body] = status_and_body(post(server, ControlPlaneServer::kEnrollPath, enroll_body(csr)));
  ASSERT_EQ(status, 200) << body;
  const auto reply = nlohmann::json::parse(body);
  EXPECT_EQ(reply["serial"], "008f12345678");
  EXPECT_EQ(reply["expires_at"], "2033-05-18T03:33:20Z");
  Crt leaf(reply["certificate"].get<std::string>());
  ASSERT_TRUE(leaf.ok);
  EXPECT_EQ(leaf.serial(), settings.serial) << "the leading 00 8F stays as configured";
  EXPECT_EQ(leaf.issuer(), "CN=Norvale Client CA");
  EXPECT_EQ(leaf.key_id(), key_id_of(pki().client_ecdsa.cert_der)) << "issued for the CSR's key";

  // The same settings with only foreign_key turned on: the server still answers 200 but puts
  // another key in the certificate, which the key id comparison must catch.
  settings.foreign_key = true;
  server.set_enroll(settings);
  const auto [status2, body2] = status_and_body(post(server, ControlPlaneServer::kEnrollPath, enroll_body(csr)));
  ASSERT_EQ(status2, 200) << body2;
  Crt foreign(nlohmann::json::parse(body2)["certificate"].get<std::string>());
  EXPECT_NE(foreign.key_id(), key_id_of(pki().client_ecdsa.cert_der));
}

TEST(ControlPlaneServer, EnrollRefusesWhatItCannotVerify) {
  ControlPlaneServer server;
  Bytes tampered = make_test_csr(pki().client_rsa.key_der, "Norvale Client dev-2");
  tampered[tampered.size() - 5] ^= 0x01;  // inside the signature
  // A CSR that fails its signature check, or is an empty DER SEQUENCE, gets bad_csr. A body that
  // is not JSON, has a non-string csr or holds text that is not base64 gets bad_request. Every
  // case is a 400.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {enroll_body(tampered), R"({"code":"bad_csr"})"},
      {enroll_body(Bytes{0x30, 0x00}), R"({"code":"bad_csr"})"},
      {R"({"csr":"not base64!"})", R"({"code":"bad_request"})"},
      {R"({"csr":7})", R"({"code":"bad_request"})"},
      {"<html>", R"({"code":"bad_request"})"},
  };
  for (const auto& [request, answer] : cases) {
    EXPECT_EQ(status_and_body(post(server, ControlPlaneServer::kEnrollPath, request)),
              (std::pair<int, std::string>{400, answer}))
        << request;
  }
}

// Scripted replies go before routes (the next-request script before a route's), unknown paths
// get 404, and later APIs add their own routes.
TEST(ControlPlaneServer, ScriptsRoutesAndRecords) {
  ControlPlaneServer server;
  server.route("POST", "/api/v1/events", [](const ApiRequest& r) {
    return ApiReply::json(202, R"({"seen":)" + std::to_string(r.body.size()) + "}");
  });
  // The path script and the next-request script are each used once, so the third call falls
  // through to the route and gets seen:2 for the two-byte body.
  server.script("POST", "/api/v1/events", ApiReply::json(429, "{}"));
  server.script_next(ApiReply::html(503, "<html>down</html>"));
  using Answer = std::pair<int, std::string>;
  EXPECT_EQ(status_and_body(post(server, "/api/v1/events", "{}")), (Answer{503, "<html>down</html>"}));
  EXPECT_EQ(status_and_body(post(server, "/api/v1/events", "{}")), (Answer{429, "{}"}));
  EXPECT_EQ(status_and_body(post(server, "/api/v1/events", "{}")), (Answer{202, R"({"seen":2})"}));
  EXPECT_EQ(status_and_body(post(server, "/api/v1/nothing", "{}")), (Answer{404, R"({"code":"not_found"})"}));
  // Every request is recorded, including the one that got 404, so there are four, kept in arrival
  // order.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].path, "/api/v1/nothing");
  EXPECT_EQ(seen[3].body, (Bytes{'{', '}'}));
}

// The events and support-report routes take what the application sends and refuse bodies that
// lack a part of it.
TEST(ControlPlaneServer, EventAndSupportReportRoutesCheckTheirBodies) {
  ControlPlaneServer server;
  const std::string common =
      R"("platform":"macos_tun","device_id":"D","app_version":"2.0.0","os_version":"Linux 6.1")";
  // Each case is a body and the status it must get; only the status is checked. Install takes an
  // empty metadata object but not one with other keys, upgrade takes from_version, and each log
  // entry needs its four fields. A missing common field, a missing metadata or logs member, or a
  // top-level array gives 400.
  const struct {
    const char* path;
    std::string body;
    int status;
  } cases[] = {
      {ControlPlaneServer::kEventsPath, "{" + common + R"(,"event_type":"install","metadata":{}})", 200},
      {ControlPlaneServer::kEventsPath, "{" + common + R"(,"event_type":"upgrade","metadata":{"from_version":"1"}})", 200},
      {ControlPlaneServer::kEventsPath, "{" + common + R"(,"event_type":"install"})", 400},
      {ControlPlaneServer::kEventsPath, "{" + common + R"(,"event_type":"install","metadata":{"n":1}})", 400},
      {ControlPlaneServer::kEventsPath, R"({"event_type":"install","metadata":{}})", 400},
      {ControlPlaneServer::kLogsPath, "{" + common + R"(,"logs":[]})", 200},
      {ControlPlaneServer::kLogsPath,
       "{" + common + R"(,"logs":[{"timestamp":"t","level":"info","component":"c","message":"m"}]})", 200},
      {ControlPlaneServer::kLogsPath, "{" + common + R"(,"logs":[{"timestamp":"t","level":"info"}]})", 400},
      {ControlPlaneServer::kLogsPath, "{" + common + "}", 400},
      {ControlPlaneServer::kLogsPath, "[]", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(status_and_body(post(server, c.path, c.body)).first, c.status) << c.body;
}

TEST(ControlPlaneServer, StalledRepliesAnswerOnceReleased) {
  ControlPlaneServer server;
  // The next request is held unanswered until release_stalled. The helper thread first waits until
  // the server has recorded that request, so the release cannot come before it, while post()
  // blocks on the main thread.
  server.script_next(ApiReply::stalled());
  std::thread release([&] {
    ASSERT_TRUE(server.wait_for_requests(1));
    server.release_stalled();
  });
  const auto answer = status_and_body(post(server, "/api/v1/ping", ""));
  release.join();
  EXPECT_EQ(answer.first, 200);
}

}  // namespace
}  // namespace norvale::testing
