/*
 * Tests the enroll layer on top of the control-plane client. enroll_body turns an EnrollRequest
 * into the JSON request body. sort_reply maps a CallReply's outcome and address onto an
 * EnrollReply or an EnrollError. H2EnrollClient joins both to a real HTTPS call against a local
 * test server. The pure functions are checked with table cases, and the end-to-end test scripts
 * the server's replies, then inspects what the server recorded and how often the signing delegate
 * signed.
 */
#include "identity/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/control_plane_server.h"
#include "support/h2_drivers.h"
#include "support/signing_delegate.h"
#include "support/test_pki.h"
#include "utf8.h"

namespace norvale::identity::client {
namespace {

using control_plane::CallReply;
using control_plane::Failed;
using control_plane::HttpError;
using control_plane::Success;
using testing::ApiReply;
using testing::ControlPlanePki;
using testing::ControlPlaneServer;

// Registered during static initialization, so the environment is set up before the first test and
// torn down after the last; the pointer is kept only so that the call runs.
const auto* const kDriversFinish = ::testing::AddGlobalTestEnvironment(new testing::H2DriversFinish);

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The device id holds quotes so that the body test proves JSON escaping; the csr bytes matter only
// through their base64 text below.
EnrollRequest request() {
  EnrollRequest r;
  r.csr = {0x30, 0x03, 0x02, 0x01, 0x00};
  r.device_id = "dev \"1\"";
  r.platform = "windows";
  r.app_version = "2.4.0";
  r.os_version = "11";
  return r;
}

// Members come out sorted by name rather than in field order, with no whitespace, and the five csr
// bytes become the base64 text MAMCAQA=.
TEST(EnrollBody, IsCompactWithSortedMembersAndBase64Csr) {
  EXPECT_EQ(enroll_body(request()),
            R"({"app_version":"2.4.0","csr":"MAMCAQA=","device_id":"dev \"1\"","os_version":"11","platform":"windows"})");
  // A byte that is not valid UTF-8 is replaced by the UTF-8 replacement character instead of
  // making enroll_body throw.
  EnrollRequest bad = request();
  bad.device_id = "a\xff";
  EXPECT_NE(enroll_body(bad).find("\"device_id\":\"a\xEF\xBF\xBD\""), std::string::npos) << "never a throw";
}

TEST(EnrollReplySorting, EachOutcomeAndBodyHasItsResult) {
  // The JSON text carries backslash-n escapes, while the wanted EnrollReply has real line breaks,
  // so sort_reply unescapes the certificate.
  const std::string cert = "-----BEGIN CERTIFICATE-----\\nAA==\\n-----END CERTIFICATE-----\\n";
  struct Case {
    const char* name;
    control_plane::CallOutcome outcome;
    EnrollResult want;
  } cases[] = {
      {"201 with only the certificate", Success{201, bytes(R"({"certificate":")" + cert + R"("})")},
       EnrollReply{"-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n", "", "", "192.0.2.9"}},
      {"200 with everything and more", Success{200, bytes(R"({"x":[1],"expires_at":"2030-01-01T00:00:00Z",)"
                                                          R"("serial":"0a","certificate":"c"})")},
       EnrollReply{"c", "0a", "2030-01-01T00:00:00Z", "192.0.2.9"}},
      {"409 with a code", HttpError{409, bytes(R"({"code":"already_enrolled","message":"no"})")},
       EnrollError{HttpStatus{409, "already_enrolled"}}},
      {"503 with HTML", HttpError{503, bytes("<html>busy</html>")}, EnrollError{HttpStatus{503, ""}}},
      {"404 with a code of the wrong type", HttpError{404, bytes(R"({"code":7})")}, EnrollError{HttpStatus{404, ""}}},
      {"no reply at all", Failed{"connect timeout 192.0.2.9:443"},
       EnrollError{CallFailed{"connect timeout 192.0.2.9:443"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same CallReply address, which a success copies into its last field.
    // Serial and expiry default to empty and unknown members are ignored. A code that is a JSON
    // number, or a body that is not JSON, leaves the status code empty. A call with no HTTP reply
    // keeps its detail text as a CallFailed.
    EXPECT_EQ(sort_reply(CallReply{"192.0.2.9", c.outcome}), c.want);
  }
}

// A 2xx reply is a success only when its body parses to an object with one certificate string. A
// missing or repeated certificate, a serial or expiry that is not a string, a non-object or a
// non-JSON body all become CallFailed rather than an HTTP status.
TEST(EnrollReplySorting, AnUnreadableTwoHundredIsAFailedCall) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;
  } cases[] = {
      {"not JSON", "<html>ok</html>", "2xx body unparseable: parse error at line 1, column 1"},
      {"no certificate", R"({"serial":"01"})", "2xx body unparseable: missing \"certificate\""},
      {"certificate twice", R"({"certificate":"a","certificate":"b"})", "2xx body unparseable: repeated key"},
      {"serial not a string", R"({"certificate":"a","serial":1})",
       "2xx body unparseable: \"serial\" is not a string"},
      {"expiry null", R"({"certificate":"a","expires_at":null})",
       "2xx body unparseable: \"expires_at\" is not a string"},
      {"an array", R"(["certificate"])", "2xx body unparseable: not a JSON object"},
      {"empty", "", "2xx body unparseable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = sort_reply(CallReply{"192.0.2.9", Success{200, bytes(c.body)}});
    const auto* error = std::get_if<EnrollError>(&got);
    ASSERT_TRUE(error);
    const auto* failed = std::get_if<CallFailed>(error);
    ASSERT_TRUE(failed);
    // Only the start is compared because the reader may append its own context after the expected
    // words; the empty-body case therefore checks just the prefix.
    EXPECT_EQ(failed->text.substr(0, c.text.size()), c.text) << failed->text;
  }
}

TEST(EnrollReplySorting, TheReadersWordsStayShortAndValidText) {
  // The JSON reader quotes what it read last: a long string cut by a raw line break, and bytes
  // that are not UTF-8.
  std::string long_text;
  // A two-byte UTF-8 sequence repeated 10,000 times gives 20,000 bytes, so any cut of the quoted
  // text may split a sequence; the second body has 20,000 bytes that are not UTF-8 at all.
  for (int i = 0; i < 10'000; ++i) long_text += "\xC3\xA9";
  for (const std::string& body : {R"({"certificate":")" + long_text + "\n",
                                   R"({"certificate":"a)" + std::string(20'000, '\xff')}) {
    const auto got = sort_reply(CallReply{"192.0.2.9", Success{200, bytes(body)}});
    const auto& text = std::get<CallFailed>(std::get<EnrollError>(got)).text;
    // However long the offending input, the text stays within the prefix plus kMaxBodyErrorBytes,
    // with three bytes of slack.
    EXPECT_LE(text.size(), kUnparseablePrefix.size() + kMaxBodyErrorBytes + 3);
    EXPECT_TRUE(utf8::valid(text)) << text;
    EXPECT_EQ(text.substr(0, kUnparseablePrefix.size()), kUnparseablePrefix);
  }
}

TEST(H2EnrollClient, PostsTheRequestAndPresentsTheLeafOnlyWhenItHasOne) {
  const auto& pki = ControlPlanePki::get();
  ControlPlaneServer server;
  auto shell = std::make_shared<testing::SigningDelegate>(pki.client_rsa.key_der);
  H2EnrollClient client(control_plane::ControlPlaneClient(std::string(testing::kTestApiHost), {pki.root_der}, shell)
                            .with_port(server.port()));
  // The wrapped client was built without a label; H2EnrollClient gives it the enroll label.
  EXPECT_EQ(client.control_plane().label(), "enroll");

  EnrollRequest first = request();
  // The call's candidate address comes from the request, and the reply's last field echoes it.
  first.addresses = {"127.0.0.1"};
  server.script("POST", ControlPlaneServer::kEnrollPath,
                ApiReply::json(200, R"({"certificate":"pem","serial":"01","expires_at":"x"})"));
  EXPECT_EQ(client.enroll(first), EnrollResult(EnrollReply{"pem", "01", "x", "127.0.0.1"}));

  EnrollRequest renewal = first;
  // A renewal carries the current leaf, which changes the TLS client certificate but not the JSON
  // body.
  renewal.current_leaf = pki.client_rsa.cert_der;
  server.script("POST", ControlPlaneServer::kEnrollPath, ApiReply::json(409, R"({"code":"already_enrolled"})"));
  EXPECT_EQ(client.enroll(renewal), EnrollResult(EnrollError{HttpStatus{409, "already_enrolled"}}));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/v1/enroll");
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"},
                                                                           {"accept", "application/json"}}));
    // Both requests carry the bytes of the first body, so current_leaf never reaches the JSON.
    EXPECT_EQ(r.body, bytes(enroll_body(first)));
  }
  // The first call presented no certificate and the renewal presented the leaf.
  EXPECT_TRUE(seen[0].client_cert_der.empty());
  EXPECT_EQ(seen[1].client_cert_der, pki.client_rsa.cert_der);
  EXPECT_EQ(shell->sign_calls().size(), 1u) << "only the renewal signs its handshake";
}

}  // namespace
}  // namespace norvale::identity::client
