/*
 * Tests the static helpers that guess a gateway from interface addresses, sign the set of physical
 * addresses, choose the resolver to report, parse dotted quads and clear a legacy preference key.
 * The gateway is the first host of the first private network found, with en0 preferred, and the
 * same filtering of loopback, point-to-point, down and non-IPv4 entries feeds both the signature
 * and the gateway.
 */
#include "protection/network_resolvers.h"

#include <gtest/gtest.h>

#include "harness/test_platform.h"

namespace norvale::app::protection {
namespace {

using platform::InterfaceAddress;
using Family = InterfaceAddress::Family;

// Builds an up IPv4 address that is neither loopback nor point-to-point, in the aggregate order of
// InterfaceAddress's fields.
InterfaceAddress v4(std::string name, std::string address, std::optional<std::string> mask) {
  return {std::move(name), true, false, false, Family::ipv4, std::move(address), std::move(mask)};
}

TEST(NetworkResolversTest, GatewayIsTheFirstPrivateNetworkWithEn0Winning) {
  const struct {
    const char* name;
    std::vector<InterfaceAddress> list;
    std::optional<std::string> gateway;
  } rows[] = {
      {"en0 wins over an earlier en1",
       {v4("en1", "10.0.0.5", "255.0.0.0"), v4("en0", "192.168.1.20", "255.255.255.0")},
       "192.168.1.1"},
      {"without en0 the first stays",
       {v4("en1", "10.0.0.5", "255.0.0.0"), v4("en2", "192.168.1.20", "255.255.255.0")},
       "10.0.0.1"},
      {"172.32/16 is not private", {v4("en1", "172.32.0.9", "255.255.0.0")}, std::nullopt},
      {"172.16/16 is", {v4("en1", "172.16.5.9", "255.255.0.0")}, "172.16.0.1"},
      {"public networks give none", {v4("eth0", "203.0.113.9", "255.255.255.0")}, std::nullopt},
      {"no netmask, no candidate", {v4("eth0", "192.168.3.9", std::nullopt)}, std::nullopt},
      {"a /30 keeps its own network", {v4("eth0", "10.9.9.6", "255.255.255.252")}, "10.9.9.5"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(NetworkResolvers::detectGateway(row.list), row.gateway) << row.name;
  }
  EXPECT_EQ(NetworkResolvers::detectGateway(std::nullopt), std::nullopt);
}

// Loopback, point-to-point, down and non-IPv4 entries are skipped; the remaining addresses are
// sorted as text and joined with "|", and "none" stands for an empty set.
TEST(NetworkResolversTest, LoopbacksTunnelsDownLinksAndIpv6NeitherSignNorRoute) {
  std::vector<InterfaceAddress> list = {
      v4("lo", "127.0.0.1", "255.0.0.0"),
      v4("norvale0", "10.0.0.2", "255.255.255.255"),
      v4("eth1", "192.168.9.4", "255.255.255.0"),
      v4("wlan0", "192.168.1.23", "255.255.255.0"),
      {"eth0", true, false, false, Family::ipv6, "fe80::1", "ffff:ffff:ffff:ffff::"},
      {"eth0", true, false, false, Family::other, "", std::nullopt},
  };
  list[0].loopback = true;
  list[1].pointToPoint = true;
  list[2].up = false;
  EXPECT_EQ(NetworkResolvers::physicalAddressSignature(list), "192.168.1.23");
  list[2].up = true;
  EXPECT_EQ(NetworkResolvers::physicalAddressSignature(list), "192.168.1.23|192.168.9.4");  // sorted as text
  // The first eligible address once eth1 is up is eth1's, so its network gives 192.168.9.1.
  EXPECT_EQ(NetworkResolvers::detectGateway(list), "192.168.9.1");
  EXPECT_EQ(NetworkResolvers::physicalAddressSignature(std::vector<InterfaceAddress>{list[0], list[1]}), "none");
  EXPECT_EQ(NetworkResolvers::physicalAddressSignature(std::nullopt), "none");
}

TEST(NetworkResolversTest, TheReportedResolverIsNeverTheTunnelsOwnAddress) {
  const std::vector<InterfaceAddress> list = {v4("wlan0", "10.0.0.7", "255.255.255.0")};
  EXPECT_EQ(NetworkResolvers::currentResolvers(list, {}), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(NetworkResolvers::currentResolvers(list, {"10.0.0.1", "10.0.0.2"}),
            std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(NetworkResolvers::currentResolvers(std::nullopt, {}), std::vector<std::string>{"192.168.1.1"});
}

// Exactly four dot-separated decimal octets of at most three digits, each no more than 255, with
// nothing before or after.
TEST(NetworkResolversTest, DottedQuadsAreFourOctetsAndNothingElse) {
  EXPECT_EQ(parseDottedQuad("192.168.001.255"), (std::array<uint8_t, 4>{192, 168, 1, 255}));
  for (const char* bad : {"", "1.2.3", "1.2.3.4.", "1.2.3.256", "1..3.4", "1.2.3.4 ", "a.b.c.d", "1.2.3.0004"}) {
    EXPECT_EQ(parseDottedQuad(bad), std::nullopt) << bad;
  }
}

// Only the router DNS key goes; with the preferences unavailable the call returns without failing.
TEST(NetworkResolversTest, ClearingTheLegacyKeyLeavesTheRestOfTheSuite) {
  testing::TestPlatform p;
  p.suite().set(V2Constants::DefaultsKeys::routerDns, "192.168.1.1");
  p.suite().set(V2Constants::protectionIntentKey, true);
  NetworkResolvers::clearLegacyRouterDns(p.preferences);
  EXPECT_EQ(p.suite().object(V2Constants::DefaultsKeys::routerDns), std::nullopt);
  EXPECT_EQ(p.suite().boolean(V2Constants::protectionIntentKey), true);
  p.preferences.set_unavailable(V2Constants::appGroupIdentifier, true);
  NetworkResolvers::clearLegacyRouterDns(p.preferences);  // nothing to do, nothing fails
}

}  // namespace
}  // namespace norvale::app::protection
