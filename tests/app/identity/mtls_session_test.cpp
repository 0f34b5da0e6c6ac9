/*
 * Tests the mutual-TLS session against the fixture's test API server. The helper get builds an
 * HTTPS request to the API host and sends it through the session's current client, and run drives
 * that task to its end. The first test walks four combinations of server identity and bundled
 * root. It expects only the bundled root with the matching host name to pass; each failure must
 * give server_untrusted, one advisory log line and an active advisory. The second test checks that
 * enrollment replaces the client, so later requests carry the new leaf on a new connection, while
 * a stalled request still finishes on the old client.
 */
#include "identity/mtls_session.h"

#include "identity/identity_fixture.h"

namespace norvale::app::identity {
namespace {

using norvale::testing::ApiReply;
using norvale::testing::ApiRequest;
using norvale::testing::ServerIdentity;
using platform::HttpErrorCode;
using platform::HttpResult;

class MtlsSessionTest : public testing::IdentityFixture {
 protected:
  // Url::parse is dereferenced without a check, so the path must form a valid URL with the API
  // host. The client is taken from mtls() when the request is sent, so a request made after a
  // reset goes through the new client.
  platform::Task<HttpResult> get(std::string path) {
    platform::HttpRequest request(*platform::Url::parse("https://" + testing::apiHost() + path));
    co_return co_await mtls()->client()->send(std::move(request));
  }
  // /hold never answers until release_stalled is called, which lets the second test keep a request
  // in flight across the reset.
  void serveReplies() {
    api().route("GET", "/ping", [](const ApiRequest&) { return ApiReply::json(200, R"({"ok":true})"); });
    api().route("GET", "/hold", [](const ApiRequest&) { return ApiReply::stalled(); });
  }
};

TEST_F(MtlsSessionTest, OnlyTheResourceRootAndTheHostPassAndAFailureIsCancelledAndRecordedOnce) {
  const std::string advisoryLine =
      "warning TLS: interception suspected: host=api.norvale.test \u2014 server-trust pin failed";
  const struct {
    const char* name;
    ServerIdentity identity;
    bool rootResource;
    bool passes;
  } rows[] = {
      {"right root, right host", ServerIdentity::ApiHost, true, true},
      {"another root", ServerIdentity::OtherRoot, true, false},
      {"right root, another host", ServerIdentity::WrongName, true, false},
      {"no root among the resources", ServerIdentity::ApiHost, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row resets the session and restarts the server with that row's identity, so no trust
    // decision carries over from an earlier row.
    session.reset();
    startServer({.identity = row.identity});
    serveReplies();
    if (row.rootResource) {
      writeResource("NorvaleRootCA.crt", testing::toPem(testing::pki().root_der));
    } else {
      removeResource("NorvaleRootCA.crt");
    }
    // The advisory and the log count are reset per row, so a failing row can assert exactly one
    // new line.
    advisory.clear();
    const size_t before = lines().size();

    const HttpResult result = run(get("/ping"));
    if (row.passes) {
      ASSERT_TRUE(result.ok()) << result.error().detail;
      EXPECT_EQ(result.response().status, 200);
      // The passing row also requires HTTP/2 to have been negotiated.
      EXPECT_EQ(result.response().http_major, 2);
      EXPECT_EQ(lines().size(), before);
      EXPECT_FALSE(advisory.isActive());
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code, HttpErrorCode::server_untrusted);
      EXPECT_TRUE(api().requests().empty());  // the handshake was cut off: no request reached it
      ASSERT_EQ(lines().size(), before + 1);
      EXPECT_EQ(lines().back(), advisoryLine);
      EXPECT_TRUE(advisory.isActive());
    }
  }
}

TEST_F(MtlsSessionTest, AResetSessionPresentsTheNewIdentityWhileARequestInFlightFinishesOnTheOldOne) {
  serveReplies();
  manager();  // answers the session's client-certificate requests
  // The same client object comes back on repeated calls until something resets the session.
  const std::shared_ptr<platform::HttpsSession> first = mtls()->client();
  EXPECT_EQ(mtls()->client(), first);

  std::optional<HttpResult> held;
  platform::spawn([this, &held]() -> platform::Task<void> { held = co_await get("/hold"); });
  p.loop.run_until_idle();  // the request is on its way
  // Waits until the server has recorded /hold, so that request is in flight on the first
  // connection before enrollment resets the session.
  ASSERT_TRUE(api().wait_for_requests(1));

  // Without an identity nothing is presented; the enrollment then installs one and resets.
  const EnrollResult enrolled = run(manager().enroll(false));
  ASSERT_TRUE(enrolled.isSuccess()) << enrolled.reason;
  // Enrollment installed an identity and reset the session, so mtls() now hands out a different
  // client.
  EXPECT_NE(mtls()->client(), first);
  const HttpResult after = run(get("/ping"));
  ASSERT_TRUE(after.ok()) << after.error().detail;

  const std::vector<ApiRequest> requests = api().requests();
  // Three requests in order: the held one and the enrollment both went out without a certificate,
  // then /ping carried the enrolled leaf. The differing connection shows the new client did not
  // reuse the old connection.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/hold");
  EXPECT_TRUE(requests[0].client_cert_der.empty());
  EXPECT_EQ(requests[1].path, "/api/v1/enroll");
  EXPECT_TRUE(requests[1].client_cert_der.empty());
  EXPECT_EQ(requests[2].path, "/ping");
  EXPECT_EQ(requests[2].client_cert_der, manager().leafCertificateDer());
  EXPECT_FALSE(requests[2].client_cert_der.empty());
  EXPECT_NE(requests[2].connection, requests[0].connection);

  // The held request is still waiting; only after the stall is released does it complete on the
  // old client with 200.
  EXPECT_FALSE(held.has_value());
  api().release_stalled();
  ASSERT_TRUE(p.loop.run_until([&] { return held.has_value(); }));
  ASSERT_TRUE(held->ok()) << held->error().detail;
  EXPECT_EQ(held->response().status, 200);
}

}  // namespace
}  // namespace norvale::app::identity
