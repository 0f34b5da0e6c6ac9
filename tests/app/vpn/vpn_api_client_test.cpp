/*
 * Tests the VPN control-plane client in three parts: the static parsers for configuration, region
 * and error replies, the region cache kept in the preference suite, and the requests sent to a
 * loopback API server that requires client certificates. The parser tables feed bodies straight to
 * the static functions. The cache tests read and overwrite the stored array through the fixture's
 * suite. The server tests script one reply per method and path, run the client's task to
 * completion, and then inspect the result, the recorded request and how many certificate
 * rejections reached the fixture's hook.
 */
#include "vpn/menu_regions.h"
#include "vpn/vpn_api_client.h"

#include "vpn/vpn_fixture.h"

namespace norvale::app::vpn {
namespace {

using testing::ApiReply;
using testing::ApiRequest;
using testing::configBody;
using testing::json;

// Expected flag strings: kUs for ids starting with "us-", and kGlobe for any id the flag lookup
// does not match.
constexpr const char* kUs = "\U0001F1FA\U0001F1F8";
constexpr const char* kGlobe = "\U0001F310";

// ---- pure tables

TEST(VpnApiClientParse, ConfigurationRepliesFieldByField) {
  VpnConfig full;
  full.serverPublicKey = "spk";
  full.serverEndpoint = "198.51.100.7:51820";
  full.assignedIp = "10.64.0.2/32";
  full.dnsServers = {"10.64.0.1", "10.64.0.2"};
  full.allowedIps = "0.0.0.0/0";
  full.persistentKeepalive = 15;
  full.regionDisplayName = "Ireland";
  // Only the three required texts are set; every other field keeps VpnConfig's default, which is
  // also what each row with an ignored value expects.
  VpnConfig minimal;
  minimal.serverPublicKey = "spk";
  minimal.serverEndpoint = "e:1";
  minimal.assignedIp = "10.0.0.2";
  // Copies minimal and applies one change, so each row states only how it differs.
  const auto with = [&](auto change) {
    VpnConfig c = minimal;
    change(c);
    return c;
  };
  // The three required keys in snake case, spliced into the rows that vary only optional fields.
  const std::string required = R"("server_public_key":"spk","server_endpoint":"e:1","assigned_ip":"10.0.0.2")";

  // The snake-case key is read first and wins when its type is right, even if it is empty, so an
  // empty required text rejects the reply; a wrong type falls through to the camel-case key.
  // Keep-alive must be an integer within the signed 64-bit range; 18446744073709551615 is 2^64 −
  // 1, which lies past it. Text and fractions are ignored, while negatives are kept. A DNS array
  // with any non-text element counts as missing. Anything but a JSON object gives nullopt.
  const struct {
    const char* name;
    std::string body;
    std::optional<VpnConfig> expected;
  } rows[] = {
      {"every field in snake case",
       R"({"server_public_key":"spk","server_endpoint":"198.51.100.7:51820","assigned_ip":"10.64.0.2/32",)"
       R"("dns_servers":["10.64.0.1","10.64.0.2"],"allowed_ips":"0.0.0.0/0","persistent_keepalive":15,)"
       R"("region_display_name":"Ireland"})",
       full},
      {"every field in camel case",
       R"({"serverPublicKey":"spk","serverEndpoint":"198.51.100.7:51820","assignedIp":"10.64.0.2/32",)"
       R"("dnsServers":["10.64.0.1","10.64.0.2"],"allowedIps":"0.0.0.0/0","persistentKeepalive":15,)"
       R"("regionDisplayName":"Ireland"})",
       full},
      {"the required three alone: the defaults", "{" + required + "}", minimal},
      {"an empty snake-case key is found and is not replaced by the camel-case one",
       R"({"server_public_key":"","serverPublicKey":"spk","server_endpoint":"e:1","assigned_ip":"10.0.0.2"})",
       std::nullopt},
      {"a snake-case key of the wrong type falls to the camel-case one",
       R"({"server_public_key":7,"serverPublicKey":"spk","server_endpoint":"e:1","assigned_ip":"10.0.0.2"})", minimal},
      {"a required text missing", R"({"server_public_key":"spk","server_endpoint":"e:1"})", std::nullopt},
      {"keep-alive as text is ignored for the camel-case key",
       "{" + required + R"(,"persistent_keepalive":"30","persistentKeepalive":40})",
       with([](VpnConfig& c) { c.persistentKeepalive = 40; })},
      {"keep-alive as text alone: 25", "{" + required + R"(,"persistent_keepalive":"30"})", minimal},
      {"keep-alive as a fraction: 25", "{" + required + R"(,"persistent_keepalive":25.5})", minimal},
      {"keep-alive beyond 64 bits: 25", "{" + required + R"(,"persistent_keepalive":18446744073709551615})", minimal},
      {"keep-alive negative and zero are kept", "{" + required + R"(,"persistent_keepalive":-5})",
       with([](VpnConfig& c) { c.persistentKeepalive = -5; })},
      {"DNS servers with a non-text element count as missing",
       "{" + required + R"(,"dns_servers":["10.0.0.1",5],"dnsServers":["10.0.0.9"]})",
       with([](VpnConfig& c) { c.dnsServers = {"10.0.0.9"}; })},
      {"optional texts are kept empty", "{" + required + R"(,"allowed_ips":"","region_display_name":""})",
       with([](VpnConfig& c) {
         c.allowedIps = "";
         c.regionDisplayName = "";
       })},
      {"a top-level array", "[" + std::string("{") + required + "}]", std::nullopt},
      {"not JSON", "server_public_key=spk", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(VpnApiClient::parseVpnConfig(row.body), row.expected);
  }
}

TEST(VpnApiClientParse, RegionRepliesInBothElementForms) {
  using Regions = std::vector<VpnRegion>;
  // Elements are all id strings or all objects. An id string is named from the built-in table, or
  // by the id itself when the table lacks it. In objects "id" beats "region" and "display_name"
  // beats "displayName"; an object with neither id key is skipped. Mixed forms, a non-array or a
  // missing key give an empty list, and nullopt comes only when the body is not a JSON object.
  const struct {
    const char* name;
    std::string body;
    std::optional<Regions> expected;
  } rows[] = {
      {"ids: table names, the id for an unknown one", R"({"regions":["eu-west-1","xx-new-9"]})",
       Regions{{"eu-west-1", "Ireland"}, {"xx-new-9", "xx-new-9"}}},
      {"objects: \"region\" when there is no \"id\"; one without either skipped",
       R"({"regions":[{"region":"ca-central-1"},{"name":"nowhere"}]})", Regions{{"ca-central-1", "Canada"}}},
      {"objects: \"id\" before \"region\", display_name before displayName",
       R"({"regions":[{"id":"us-east-1","region":"x","display_name":"Virginia","displayName":"y"},)"
       R"({"id":"ap-south-1","displayName":"Mumbai"},{"id":"","display_name":7}]})",
       Regions{{"us-east-1", "Virginia"}, {"ap-south-1", "Mumbai"}, {"", ""}}},
      {"server order and duplicates kept", R"({"regions":["us-west-2","eu-west-1","us-west-2"]})",
       Regions{{"us-west-2", "United States (West)"}, {"eu-west-1", "Ireland"}, {"us-west-2", "United States (West)"}}},
      {"an empty array", R"({"regions":[]})", Regions{}},
      {"an empty object", "{}", Regions{}},
      {"ids and objects mixed", R"({"regions":["eu-west-1",{"id":"us-east-1"}]})", Regions{}},
      {"not an array", R"({"regions":"eu-west-1"})", Regions{}},
      {"a top-level array", R"(["eu-west-1"])", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(VpnApiClient::parseRegions(row.body), row.expected);
  }
}

TEST(VpnApiClientParse, FlagsNamesAndTheFallbackList) {
  EXPECT_EQ((VpnRegion{"us-east-1", "x"}.flag()), kUs);
  EXPECT_EQ((VpnRegion{"us-west-2", "x"}.flag()), kUs);
  EXPECT_EQ((VpnRegion{"eu-west-2", "x"}.flag()), "\U0001F1EC\U0001F1E7");
  EXPECT_EQ((VpnRegion{"sa-east-1", "x"}.flag()), "\U0001F1E7\U0001F1F7");
  // The lookup is case-sensitive: the upper-case form of a known id gets kGlobe, and so does the
  // empty id.
  EXPECT_EQ((VpnRegion{"US-EAST-1", "x"}.flag()), kGlobe);
  EXPECT_EQ((VpnRegion{"", ""}.flag()), kGlobe);

  const std::vector<VpnRegion>& fallback = VpnApiClient::fallbackRegions();
  ASSERT_EQ(fallback.size(), 11u);
  EXPECT_EQ(fallback.front(), (VpnRegion{"us-east-1", "United States (East)"}));
  EXPECT_EQ(fallback[4], (VpnRegion{"eu-west-2", "United Kingdom"}));
  EXPECT_EQ(fallback.back(), (VpnRegion{"sa-east-1", "Brazil"}));
  // Each fallback region must map to a flag other than kGlobe, so a region added without a flag
  // entry fails here.
  for (const VpnRegion& region : fallback) EXPECT_NE(region.flag(), kGlobe) << region.id;
}

// A text "message" wins even when it is empty; otherwise a text "error" is used; anything else,
// including a non-object or empty body, gives "".
TEST(VpnApiClientParse, ErrorMessagesOfRefusedRequests) {
  const struct {
    std::string body;
    std::string message;
  } rows[] = {
      {R"({"message":"region full","error":"e"})", "region full"},
      {R"({"message":404,"error":"no such region"})", "no such region"},
      {R"({"message":"","error":"no such region"})", ""},  // an empty message does not fall back
      {R"({"error":""})", ""},
      {R"({"code":"x"})", ""},
      {R"(["message"])", ""},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(VpnApiClient::errorMessage(row.body), row.message) << row.body;
}

// ---- the region cache

class VpnRegionCache : public testing::VpnFixture {};

TEST_F(VpnRegionCache, RoundTripsAndFallsBackWhenEmptyOrUnreadable) {
  VpnApiClient& api = *client();
  // With nothing stored, the load returns empty and regionsForMenu falls back to the built-in
  // list.
  EXPECT_TRUE(api.loadRegionsFromCache().empty());
  EXPECT_EQ(api.regionsForMenu(), VpnApiClient::fallbackRegions());

  const std::vector<VpnRegion> regions{{"eu-west-1", "Ireland"}, {"xx-new-9", "New"}};
  api.saveRegionsToCache(regions);
  EXPECT_EQ(api.loadRegionsFromCache(), regions);
  EXPECT_EQ(api.regionsForMenu(), regions);
  // Regions are stored under "vpnRegionsCache" as an array of dictionaries with "id" and "name"
  // texts.
  const platform::PrefArray stored = *p.suite().array("vpnRegionsCache");
  EXPECT_EQ(stored.front(), (platform::PrefValue(platform::PrefDict{{"id", "eu-west-1"}, {"name", "Ireland"}})));

  // Entries without both texts are skipped; any entry that is not a dictionary of texts spoils it.
  p.suite().set("vpnRegionsCache", platform::PrefArray{platform::PrefDict{{"id", "a"}},
                                                      platform::PrefDict{{"id", "b"}, {"name", "B"}}});
  EXPECT_EQ(api.loadRegionsFromCache(), (std::vector<VpnRegion>{{"b", "B"}}));
  p.suite().set("vpnRegionsCache", platform::PrefArray{platform::PrefDict{{"id", "b"}, {"name", "B"}},
                                                      platform::PrefDict{{"id", "c"}, {"name", 3}}});
  // One entry whose name is a number empties the whole load, not just that entry.
  EXPECT_TRUE(api.loadRegionsFromCache().empty());
  p.suite().set("vpnRegionsCache", platform::PrefArray{"eu-west-1"});
  // An array of plain strings reads as empty, so the menu shows the fallback list, which starts
  // with us-east-1.
  EXPECT_EQ(api.regionsForMenu().front().id, "us-east-1");

  // With the group suite unavailable the save is lost and the load reads nothing, which leaves the
  // 11 fallback regions.
  p.preferences.set_unavailable(V2Constants::appGroupIdentifier, true);
  api.saveRegionsToCache(regions);
  EXPECT_TRUE(api.loadRegionsFromCache().empty());
  EXPECT_EQ(api.regionsForMenu().size(), 11u);
}

// ---- against the loopback control plane, client certificates required

class VpnApiClientTest : public testing::VpnFixture {
 protected:
  void SetUp() override {
    VpnFixture::SetUp();
    startVpnApi();
    // Counts each certificate rejection the client reports; the tests expect 0 except on 401 and
    // 403 configuration replies.
    hook->registerHandler([this] { ++rejections; });
  }
  int rejections = 0;
};

TEST_F(VpnApiClientTest, RegionsComeOnlyFromA200AndOnlyANonEmptyListIsCached) {
  // The fixture's default regions reply holds two regions, and the successful fetch also writes
  // them to the cache.
  std::optional<std::vector<VpnRegion>> regions = run(client()->fetchRegions());
  ASSERT_TRUE(regions);
  EXPECT_EQ(*regions, (std::vector<VpnRegion>{{"eu-west-1", "Ireland"}, {"us-east-1", "United States (East)"}}));
  EXPECT_EQ(client()->loadRegionsFromCache(), *regions);
  const ApiRequest request = api().requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.client_cert_der, manager().leafCertificateDer());
  EXPECT_NE(std::find(request.headers.begin(), request.headers.end(),
                      std::pair<std::string, std::string>{"accept", "application/json"}),
            request.headers.end());

  // A 200 with an empty list succeeds with an empty result but does not overwrite the cache.
  api().script("GET", testing::kRegionsPath, ApiReply::json(200, R"({"regions":[]})"));
  regions = run(client()->fetchRegions());
  ASSERT_TRUE(regions);
  EXPECT_TRUE(regions->empty());
  EXPECT_EQ(client()->loadRegionsFromCache().size(), 2u);  // unchanged

  // A 201, a 403 and a non-JSON 200 all give nullopt and leave the cache alone.
  for (const ApiReply& reply : {ApiReply::json(201, R"({"regions":["sa-east-1"]})"),
                                ApiReply::json(403, R"({"regions":["sa-east-1"]})"), ApiReply::html(200, "<p>")}) {
    api().script("GET", testing::kRegionsPath, reply);
    EXPECT_FALSE(run(client()->fetchRegions())) << reply.status;
  }
  EXPECT_EQ(client()->loadRegionsFromCache().size(), 2u);
  EXPECT_EQ(rejections, 0);  // a refused region request is not a certificate refusal
}

// A region id the session's core would refuse is the server's mistake: the menu never offers it,
// and the list that brought it says so once in the log.
TEST_F(VpnApiClientTest, TheMenuOffersOnlyRegionsTheSessionCanUse) {
  // The wrapper filters the client's regions through the core policy before it offers them.
  ApiVpnRegions menu(client(), corePolicy, p.log);
  const auto fetch = [&] {
    bool done = false;
    platform::spawn([&]() -> platform::Task<void> {
      co_await menu.fetchRegions();
      done = true;
    });
    // Runs the loop until the fetch task finishes, and fails after 30 seconds.
    ASSERT_TRUE(p.loop.run_until([&] { return done; }, std::chrono::seconds(30)));
  };
  api().script("GET", testing::kRegionsPath,
               ApiReply::json(200, R"({"regions":[{"id":"eu-west-1","name":"Ireland"},)"
                                   R"({"id":"EU-Central","name":"Frankfurt"},{"id":"bad\nid","name":"Bad"}]})"));
  fetch();
  // The client caches all three regions as the server sent them; the filtering happens only in the
  // wrapper's view.
  EXPECT_EQ(client()->loadRegionsFromCache().size(), 3u);
  const std::vector<menubar::VpnRegion> offered = menu.regionsForMenu();
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered.front().id, "eu-west-1");
  EXPECT_EQ(menu.loadRegionsFromCache().size(), 1u);
  // Keeps only the log lines about left-out regions; the newline in the bad id shows up escaped as
  // \n.
  std::vector<std::string> leftOut = lines();
  std::erase_if(leftOut, [](const std::string& line) { return line.find("left out") == std::string::npos; });
  EXPECT_EQ(leftOut, (std::vector<std::string>{
                         "warning VPN: region \"EU-Central\" from the server left out: not a region id the VPN can use",
                         "warning VPN: region \"bad\\nid\" from the server left out: not a region id the VPN can use"}));
  // A cache of nothing usable: the built-in list.
  api().script("GET", testing::kRegionsPath, ApiReply::json(200, R"({"regions":["EU-Central"]})"));
  fetch();
  // When no cached region passes the policy, the wrapper offers the full fallback list.
  EXPECT_EQ(menu.regionsForMenu().size(), VpnApiClient::fallbackRegions().size());
}

// A 201 with a parseable configuration succeeds, while a 200 without one gives "Invalid VPN
// config". 401 and 403 are unauthorized, with no message and one rejection each. Other statuses
// use errorMessage and fall back to "Server error (N)" when it is empty, as with the empty
// message, the missing body and the HTML page.
TEST_F(VpnApiClientTest, ConfigRepliesByStatus) {
  const struct {
    const char* name;
    ApiReply reply;
    ConfigResult::Kind kind;
    std::string message;
    int rejections;
  } rows[] = {
      {"201 with the required texts", ApiReply::json(201, configBody()), ConfigResult::Kind::success, "", 0},
      {"200 that is not a configuration", ApiReply::json(200, R"({"server_public_key":"k"})"),
       ConfigResult::Kind::error, "Invalid VPN config", 0},
      {"404 with a message", ApiReply::json(404, R"({"message":"No such region"})"), ConfigResult::Kind::error,
       "No such region", 0},
      {"404 with a number message and an error", ApiReply::json(404, R"({"message":3,"error":"gone"})"),
       ConfigResult::Kind::error, "gone", 0},
      {"404 with an empty message", ApiReply::json(404, R"({"message":"","error":"gone"})"),
       ConfigResult::Kind::error, "Server error (404)", 0},
      {"404 without a body", ApiReply::json(404, ""), ConfigResult::Kind::error, "Server error (404)", 0},
      {"503 with an HTML page", ApiReply::html(503, "<h1>busy</h1>"), ConfigResult::Kind::error,
       "Server error (503)", 0},
      {"403", ApiReply::json(403, R"({"message":"revoked"})"), ConfigResult::Kind::unauthorized, "", 1},
      {"401", ApiReply::json(401, ""), ConfigResult::Kind::unauthorized, "", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Reset for each row, so that each row's expected count of 0 or 1 is its own.
    rejections = 0;
    api().script("POST", testing::kConfigPath, row.reply);
    const ConfigResult result = run(client()->requestConfig("cHVibGlj", "eu-west-1"));
    EXPECT_EQ(result.kind, row.kind);
    EXPECT_EQ(result.message, row.message);
    EXPECT_EQ(rejections, row.rejections);
    if (row.kind == ConfigResult::Kind::success) {
      ASSERT_TRUE(result.config);
      EXPECT_EQ(result.config->dnsServers, std::vector<std::string>{"10.64.0.1"});
    }
  }
  // A 401 or 403 also saves the rejection as a flag in the preference suite.
  EXPECT_TRUE(p.suite().flag("certRejectedByServer"));

  const ApiRequest request = testing::VpnFixture::configRequests().back();
  EXPECT_EQ(request.method, "POST");
  // The body carries the client's public key and the region under snake-case keys.
  EXPECT_EQ(json::parse(request.body), (json{{"client_public_key", "cHVibGlj"}, {"region", "eu-west-1"}}));
  EXPECT_EQ(request.client_cert_der, manager().leafCertificateDer());
  for (const char* header : {"content-type", "accept"}) {
    EXPECT_NE(std::find(request.headers.begin(), request.headers.end(),
                        std::pair<std::string, std::string>{header, "application/json"}),
              request.headers.end())
        << header;
  }
}

TEST_F(VpnApiClientTest, TransportFailuresAndABadUrlAreErrorTexts) {
  (void)mtls();  // pointed at the server's port, which then closes
  // With the server gone the connection fails, and the result carries the platform's localized
  // cannot-connect text instead of a server status.
  server.reset();
  const ConfigResult refused = run(client()->requestConfig("k", "eu-west-1"));
  EXPECT_EQ(refused.kind, ConfigResult::Kind::error);
  EXPECT_EQ(refused.message, platform::localized_description(platform::HttpErrorCode::cannot_connect));
  EXPECT_FALSE(run(client()->fetchRegions()));

  // An origin containing a space cannot form a URL, so requestConfig returns the error "bad url"
  // and fetchRegions gives nullopt.
  VpnApiClient badUrl({.deployment = DeploymentSettings{.apiOrigin = "https://bad host"},
                       .session = mtls(),
                       .certs = certs,
                       .preferences = p.preferences});
  EXPECT_EQ(run(badUrl.requestConfig("k", "eu-west-1")), ConfigResult::error("bad url"));
  EXPECT_FALSE(run(badUrl.fetchRegions()));
  // Neither the failed connection nor the bad URL counts as a certificate rejection.
  EXPECT_EQ(rejections, 0);
}

}  // namespace
}  // namespace norvale::app::vpn
