/*
 * Tests client-certificate enrollment against a scripted control-plane server. It covers the retry
 * schedule and the result, cool-down and log line each HTTP status ends in, the JSON request's
 * fields, the key its CSR carries, and how the returned identity is stored. The last test feeds a
 * renewal malformed or mismatched replies. Each must fail with its own reason while the identity,
 * serial and expiry it was to renew stay as they were. Tests drive the manager through the
 * fixture's api(), manager() and run(), and read the waits and log lines it records.
 */
#include <openssl/x509.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "identity/identity_fixture.h"

namespace norvale::app::identity {
namespace {

using norvale::testing::ApiReply;
using norvale::testing::ApiRequest;
using norvale::testing::ControlPlaneServer;
using norvale::testing::EnrollSettings;
using norvale::testing::issue_enrolled_leaf;
using testing::pki;
using namespace std::chrono_literals;
namespace Prefs = V2Constants::DefaultsKeys;

// The request's CSR, checked to be signed by its own key; its public key as PKCS#1 bytes.
platform::Bytes csrPublicKey(const ApiRequest& request) {
  // Throws rather than returning empty when the CSR is missing, unreadable or not self-signed, so
  // a bad request fails the test loudly.
  const auto body = nlohmann::json::parse(request.body.begin(), request.body.end());
  const platform::Bytes der = *platform::base64_decode(body.at("csr").get<std::string>());
  const unsigned char* p = der.data();
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  if (req == nullptr) throw std::runtime_error("not a CSR");
  EVP_PKEY* key = X509_REQ_get0_pubkey(req);
  const bool signedByIt = key != nullptr && X509_REQ_verify(req, key) == 1;
  unsigned char* out = nullptr;
  const int len = key ? i2d_PublicKey(key, &out) : -1;
  // An empty result stands for a failed key export and is treated like a bad signature below.
  platform::Bytes pkcs1 = len > 0 ? platform::Bytes(out, out + len) : platform::Bytes{};
  OPENSSL_free(out);
  X509_REQ_free(req);
  if (!signedByIt || pkcs1.empty()) throw std::runtime_error("the CSR is not signed by its key");
  return pkcs1;
}

// Every hand-made reply here is a 200 with a JSON body, so the checks below exercise the body, not
// the status.
ApiReply withBody(nlohmann::json body) { return ApiReply::json(200, body.dump()); }

class ClientCertEnrollTest : public testing::IdentityFixture {
 protected:
  void SetUp() override {
    IdentityFixture::SetUp();
    api();  // before the session, which then reaches it
  }
  // Reads the cool-down stamp in seconds since the epoch; the rows expect 0 when no cool-down was
  // set.
  double cooldown() { return manager().throttle().throttleStamp(Prefs::enrollmentCooldownUntil); }
  double nowSeconds() { return platform::unix_seconds(p.clocks.wall_now()); }
  void serveEnrollment(std::function<ApiReply(const ApiRequest&)> handler) {
    api().route("POST", ControlPlaneServer::kEnrollPath, std::move(handler));
  }
};

// 429, 500 and 503 are retried up to three tries, with waits of 2 s and then 4 s between them, and
// the real enrollment answers once the scripted statuses run out. For example, "503, 503" succeeds
// on the third try. Any other status, 201 included, fails at once. Every ending but a success
// leaves a 120 s cool-down. A rate limit logs no line.
TEST_F(ClientCertEnrollTest, ThreeTriesWithWaitsOf2And4SecondsAndWhatEachStatusEndsIn) {
  const struct {
    const char* name;
    std::vector<int> scripted;  // then the real enrollment answers
    size_t tries;
    EnrollResult result;
    std::vector<std::chrono::seconds> waits;
    bool cooldown;
    std::vector<std::string> log;
  } rows[] = {
      {"429 three times", {429, 429, 429}, 3, EnrollResult::rateLimited(), {2s, 4s}, true, {}},
      {"503, 503, then a certificate", {503, 503}, 3, EnrollResult::success("8f12345678"), {2s, 4s}, false,
       {"info Enroll: Enrolled serial 8f12345678"}},
      {"404 at once", {404}, 1, EnrollResult::failed("enroll rejected 404"), {}, true,
       {"warning Enroll: Enrollment failed: enroll rejected 404"}},
      {"201 is no success", {201}, 1, EnrollResult::failed("enroll rejected 201"), {}, true,
       {"warning Enroll: Enrollment failed: enroll rejected 201"}},
      {"500 three times", {500, 500, 500}, 3, EnrollResult::failed("server error 500"), {2s, 4s}, true,
       {"warning Enroll: Enrollment failed: server error 500"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const int status : row.scripted) {
      api().script("POST", ControlPlaneServer::kEnrollPath, ApiReply::json(status, R"({"code":"x"})"));
    }
    // Each row starts clean: the recorded waits are emptied, and the previous row's cool-down is
    // cleared so it cannot refuse this row's call.
    waits.clear();
    manager().clearCooldown();
    // Requests and log lines are counted before the call, so each row checks only what it added.
    const size_t requestsBefore = api().requests().size();
    const size_t linesBefore = lines().size();

    EXPECT_EQ(run(manager().enroll(true)), row.result);
    EXPECT_EQ(api().requests().size() - requestsBefore, row.tries);
    EXPECT_EQ(waits, row.waits);
    // A failure or rate limit sets the cool-down to exactly 120 s after the virtual now; a success
    // leaves none.
    EXPECT_EQ(cooldown(), row.cooldown ? nowSeconds() + 120 : 0);
    const std::vector<std::string> all = lines();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(linesBefore), all.end()), row.log);
  }
}

TEST_F(ClientCertEnrollTest, ATransportErrorOnTheThirdTryGivesItsDescription) {
  mtls();
  // With the server gone, every try fails in transport. These are retried on the same 2 s and 4 s
  // schedule, and the last try's error description becomes the reason.
  server.reset();  // nothing listens there any more
  EXPECT_EQ(run(manager().enroll(true)), EnrollResult::failed("Could not connect to the server."));
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{2s, 4s}));
}

TEST_F(ClientCertEnrollTest, TheRequestCarriesTheDeviceAndAReusedKeyAndASuccessStoresTheIdentity) {
  const platform::Preferences s = p.suite();
  // An expiry fixed before the call: one counted from the moment of issue differs by a second
  // when the check below re-issues across a second's turn.
  const EnrollSettings settings{.not_after = ::time(nullptr) + 365 * 24 * 3600};
  api().set_enroll(settings);
  // A first enrollment with no stored identity, so nothing is presented as a client certificate.
  const EnrollResult first = run(manager().enroll(false));
  ASSERT_TRUE(first.isSuccess()) << first.reason;
  EXPECT_EQ(first.serial, "8f12345678");

  ASSERT_EQ(api().requests().size(), 1u);
  const ApiRequest request = api().requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.server_name, testing::apiHost());
  EXPECT_TRUE(request.client_cert_der.empty());  // nothing to present yet
  bool json = false;
  // Header names are compared in lower case.
  for (const auto& [name, value] : request.headers) json |= name == "content-type" && value == "application/json";
  EXPECT_TRUE(json);
  const auto body = nlohmann::json::parse(request.body.begin(), request.body.end());
  // Five fields: the four checked here and the CSR, read by csrPublicKey below.
  EXPECT_EQ(body.size(), 5u);
  EXPECT_EQ(body.at("platform"), "macos");
  EXPECT_EQ(body.at("device_id"), s.string(Prefs::deviceId));
  EXPECT_EQ(body.at("app_version"), "2.0.0");
  EXPECT_EQ(body.at("os_version"), "Linux 6.1.0-test");

  const platform::IdentityRef identity = manager().loadIdentity();
  ASSERT_TRUE(identity);
  // The stored identity's certificate carries the same public key as the CSR, so the stored
  // private key is the one that signed the request.
  EXPECT_EQ(identity->certificate->public_key()->public_key_bytes(), csrPublicKey(request));
  EXPECT_EQ(s.string(Prefs::certSerial), "8f12345678");
  // Issuing again with the same fixed settings gives the reply the server sent, so its expires_at
  // is the text stored as certExpiry.
  const auto reply = issue_enrolled_leaf(request.body, settings);
  EXPECT_EQ(s.string(Prefs::certExpiry),
            nlohmann::json::parse(reply.body.begin(), reply.body.end()).at("expires_at").get<std::string>());

  // A renewal keeps the key, presents the identity it renews, and ends a rejection.
  s.set(Prefs::certRejectedByServer, true);
  // A serial of bytes 0x01 0x02 is reported in hex as "0102".
  api().set_enroll({.serial = {0x01, 0x02}});
  // Moving the clock an hour on keeps this renewal's recovery stamp apart from the next one's.
  p.clocks.advance(1h);
  const EnrollResult second = run(manager().enroll(true));
  ASSERT_TRUE(second.isSuccess()) << second.reason;
  EXPECT_EQ(second.serial, "0102");
  ASSERT_EQ(api().requests().size(), 2u);
  EXPECT_EQ(csrPublicKey(api().requests()[1]), csrPublicKey(request));
  // The renewal request presents the certificate from the first enrollment.
  EXPECT_EQ(api().requests()[1].client_cert_der, identity->certificate->der());
  EXPECT_EQ(manager().certificateSerialHex(*manager().loadIdentity()->certificate), "0102");
  // Because the rejection flag was set, a success stamps the recovery time as now and removes the
  // flag, which reads back as unset rather than false.
  EXPECT_EQ(manager().throttle().throttleStamp(Prefs::certRecoverySuccessAt), nowSeconds());
  EXPECT_EQ(s.boolean(Prefs::certRejectedByServer), std::nullopt);

  // Without a rejection the recovery stamp stays as it is.
  p.clocks.advance(1h);
  ASSERT_TRUE(run(manager().enroll(true)).isSuccess());
  // The third success, with no rejection pending, leaves the stamp at the second renewal's time,
  // one hour before now.
  EXPECT_EQ(manager().throttle().throttleStamp(Prefs::certRecoverySuccessAt), nowSeconds() - 3600);
}

TEST_F(ClientCertEnrollTest, AReplyIsCheckedWholeBeforeItReplacesTheIdentityItRenews) {
  // An authority the manager's resources do not include, so its leaf cannot form an identity.
  const testing::TestAuthority rogue("Rogue CA");
  auto leaf = [](const ApiRequest& r) { return issue_enrolled_leaf(r.body, EnrollSettings{}); };
  const std::string otherDevice = testing::toPem(pki().client_rsa.cert_der);  // the client CA's, another RSA key
  const struct {
    const char* name;
    std::function<ApiReply(const ApiRequest&)> reply;
    std::optional<std::string> failure;  // none: installed
    bool keepsExpiry = false;            // an installation leaves "certExpiry" as it was
  } rows[] = {
      {"not a JSON object", [](const ApiRequest&) { return ApiReply::json(200, "[1]"); }, "malformed enroll response"},
      {"an empty certificate", [](const ApiRequest&) { return withBody({{"certificate", ""}}); },
       "malformed enroll response"},
      {"no certificate block", [](const ApiRequest&) { return withBody({{"certificate", "hello"}}); },
       "bad certificate PEM"},
      {"a block that is no certificate",
       [](const ApiRequest&) { return withBody({{"certificate", testing::toPem(platform::bytes_of("junk"))}}); },
       "bad certificate PEM"},
      {"an EC key of the server's own",
       [](const ApiRequest& r) { return issue_enrolled_leaf(r.body, {.foreign_key = true}); },
       "server did not use our CSR key"},
      {"another device's RSA key",
       [&](const ApiRequest&) { return withBody({{"certificate", otherDevice}, {"expires_at", "2030-01-01T00:00:00Z"}}); },
       "server did not use our CSR key"},
      {"our key from an authority outside the resources",
       [&](const ApiRequest& r) {
         // Rebuilds our own CSR key, so the rogue leaf fails only on its issuer, after the leaf is
         // stored.
         const platform::KeyRef key =
             platform::Key::from_external_representation(csrPublicKey(r), platform::KeyClass::public_key);
         return withBody({{"certificate", testing::toPem(rogue.issue(*key, {.commonName = "Device", .serial = 9}))}});
       },
       "leaf stored but no identity resolved"},
      {"two blocks: the first is the leaf",
       [&](const ApiRequest& r) {
         // Appends another device's certificate after the genuine leaf. Only the first block must
         // be taken, or the key check would fail.
         ApiReply reply = leaf(r);
         auto body = nlohmann::json::parse(reply.body.begin(), reply.body.end());
         body["certificate"] = body["certificate"].get<std::string>() + otherDevice;
         return withBody(body);
       },
       std::nullopt, false},
      {"no expires_at: the stored expiry stays",
       [&](const ApiRequest& r) {
         ApiReply reply = leaf(r);
         auto body = nlohmann::json::parse(reply.body.begin(), reply.body.end());
         // Without expires_at the installation succeeds and the stored expiry is left untouched.
         body.erase("expires_at");
         return withBody(body);
       },
       std::nullopt, true},
  };
  // A first enrollment, so each row renews an existing identity.
  const EnrollResult enrolled = run(manager().enroll(true));
  ASSERT_TRUE(enrolled.isSuccess()) << enrolled.reason;
  const platform::Preferences s = p.suite();

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A sentinel expiry shows whether the row's reply changed it.
    s.set(Prefs::certExpiry, "2031-01-01T00:00:00Z");
    const platform::Bytes held = manager().leafCertificateDer();
    // Each failing row leaves a 120 s cool-down, which would refuse the next row's call if it were
    // not cleared.
    manager().clearCooldown();
    // Replaces the enroll route's handler for this row, so the row's reply answers the renewal
    // below.
    serveEnrollment(row.reply);
    const EnrollResult result = run(manager().enroll(true));
    if (row.failure) {
      EXPECT_EQ(result, EnrollResult::failed(*row.failure));
      EXPECT_EQ(lines().back(), "warning Enroll: Enrollment failed: " + *row.failure);
      EXPECT_EQ(cooldown(), nowSeconds() + 120);
      // The identity it was to renew is still whole.
      EXPECT_EQ(manager().leafCertificateDer(), held);
      // Reread after dropping the cache, so the held identity is checked in the store as well as
      // in memory.
      manager().invalidateCache();
      EXPECT_EQ(manager().leafCertificateDer(), held);
      EXPECT_EQ(s.string(Prefs::certSerial), "8f12345678");
      EXPECT_EQ(s.string(Prefs::certExpiry), "2031-01-01T00:00:00Z");
    } else {
      ASSERT_TRUE(result.isSuccess()) << result.reason;
      const platform::IdentityRef installed = manager().loadIdentity();
      ASSERT_TRUE(installed);
      EXPECT_NE(installed->certificate->der(), held);
      // The installed certificate matches the private key it is paired with.
      EXPECT_TRUE(installed->certificate->public_key()->same_public_key(*installed->private_key));
      // Only the row without expires_at keeps the sentinel; the others store the reply's expiry.
      EXPECT_EQ(s.string(Prefs::certExpiry) == "2031-01-01T00:00:00Z", row.keepsExpiry);
    }
  }
}

}  // namespace
}  // namespace norvale::app::identity
