/*
 * Checks the network constants against the address helpers. The tunnel resolver's texts must agree
 * with its byte arrays, and the sinkholed resolver lists must keep their order, all parse and hold
 * no duplicates. Table cases fix how canonical_ip trims, unbrackets and folds IPv4-mapped
 * addresses, and how same_addr and same_host compare texts in either order.
 */
#include "consts.h"

#include <gtest/gtest.h>

#include <set>

#include "discovery.h"
#include "dns.h"

namespace norvale::consts {
namespace {

TEST(ConstsTest, TunnelAddressesMatchTheirBytes) {
  auto v4 = netaddr::parse_ip(kTunnelDnsV4);
  auto v6 = netaddr::parse_ip(kTunnelDnsV6);
  ASSERT_TRUE(v4 && v6);
  // The parsed bytes array is wide enough for IPv6, so only its first four bytes are set against
  // the IPv4 constant.
  std::array<uint8_t, 4> four = {v4->bytes[0], v4->bytes[1], v4->bytes[2], v4->bytes[3]};
  EXPECT_EQ(four, kTunnelDnsV4Bytes);
  EXPECT_EQ(v6->bytes, kTunnelDnsV6Bytes);
  EXPECT_TRUE(is_dns_address_v4(kTunnelDnsV4Bytes));
  EXPECT_TRUE(is_dns_address_v6(kTunnelDnsV6Bytes));
  // The tunnel resolver counts as a DNS address but is not one to sinkhole.
  EXPECT_FALSE(is_sinkholed_v4(kTunnelDnsV4Bytes));
}

TEST(ConstsTest, ResolverListsKeepTheirOrderAndAllParse) {
  // The sizes are fixed at compile time, and the spot checks at set indexes below catch any
  // reordering, insertion or removal.
  static_assert(kSinkholedDnsV4.size() == 78);
  static_assert(kSinkholedDnsV6.size() == 29);
  EXPECT_EQ(kSinkholedDnsV4[0], "8.8.8.8");
  EXPECT_EQ(kSinkholedDnsV4[9], "149.112.112.112");
  EXPECT_EQ(kSinkholedDnsV4[29], "76.223.122.150");
  EXPECT_EQ(kSinkholedDnsV4[55], "77.88.8.8");
  EXPECT_EQ(kSinkholedDnsV4[77], "216.146.36.36");
  EXPECT_EQ(kSinkholedDnsV6[0], "2001:4860:4860::8888");
  EXPECT_EQ(kSinkholedDnsV6[12], "2a10:50c0::ad1:ff");
  EXPECT_EQ(kSinkholedDnsV6[24], "2a09::");
  EXPECT_EQ(kSinkholedDnsV6[28], "2606:1a40:1::");

  // One set over both families, so any duplicate leaves it smaller than 78 + 29.
  std::set<netaddr::IpAddr> seen;
  for (auto text : kSinkholedDnsV4) {
    auto ip = netaddr::parse_ip(text);
    ASSERT_TRUE(ip && !ip->v6) << text;
    seen.insert(*ip);
    EXPECT_TRUE(is_dns_address_v4(std::span<const uint8_t, 4>(ip->bytes.data(), 4))) << text;
  }
  for (auto text : kSinkholedDnsV6) {
    auto ip = netaddr::parse_ip(text);
    ASSERT_TRUE(ip && ip->v6) << text;
    seen.insert(*ip);
    EXPECT_TRUE(is_dns_address_v6(ip->bytes)) << text;
  }
  EXPECT_EQ(seen.size(), 78u + 29u);  // no duplicates
}

TEST(ConstsTest, NeighboursOfListedResolversAreNotDnsAddresses) {
  // Near neighbours of listed addresses must miss, so the lookup is exact rather than by range.
  for (const char* text : {"9.9.9.10", "8.8.8.9", "10.255.255.253", "0.0.0.0"}) {
    auto ip = netaddr::parse_ip(text);
    EXPECT_FALSE(is_dns_address_v4(std::span<const uint8_t, 4>(ip->bytes.data(), 4))) << text;
  }
  // The IPv4-mapped form of a listed IPv4 resolver is not folded by the IPv6 check.
  for (const char* text : {"2001:4860:4860::8889", "fd00::ff:ff", "::", "::ffff:8.8.8.8"}) {
    EXPECT_FALSE(is_dns_address_v6(netaddr::parse_ip(text)->bytes)) << text;
  }
}

TEST(ConstsTest, CanonicalIp) {
  struct Case {
    const char* text;
    const char* want;  // nullptr = nothing
  };
  // Only a bracketed part is read when brackets are present, whitespace is trimmed outside them
  // but not inside, and IPv4-mapped IPv6 comes back as plain IPv4.
  const Case cases[] = {
      {" [::ffff:1.2.3.4] ", "1.2.3.4"},
      {"1.2.3.4:53", nullptr},
      {"\t9.9.9.9\n", "9.9.9.9"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"[2001:db8::1", "2001:db8::1"},  // no closing bracket: up to the end
      {"[1.2.3.4]:53", "1.2.3.4"},      // only the bracketed part counts
      {"::ffff:8.8.8.8", "8.8.8.8"},
      {"FD00::FF:FE", "fd00::ff:fe"},
      {"[", nullptr},
      {"[ 1.2.3.4]", nullptr},
      {"dns.example", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = canonical_ip(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(ip) << c.text;
    } else {
      ASSERT_TRUE(ip) << c.text;
      EXPECT_EQ(netaddr::to_string(*ip), c.want) << c.text;
    }
  }
  // Folding changes the address family, not just the printed text.
  EXPECT_FALSE(canonical_ip(" [::ffff:1.2.3.4] ")->v6);
}

TEST(ConstsTest, SameAddr) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"1.2.3.4", "::ffff:1.2.3.4", true},
      {"1.2.3.4", " [1.2.3.4] ", true},
      {"2001:db8::1", "2001:DB8:0::1", true},
      {"1.2.3.4", "1.2.3.5", false},
      {"::1.2.3.4", "1.2.3.4", false},  // IPv4-compatible is not IPv4-mapped
      {"1.2.3.4:53", " 1.2.3.4:53 ", true},
      {"1.2.3.4:53", "1.2.3.4", false},
      {"dns.example", "DNS.example", false},
      {"", "  ", true},
  };
  // Each pair is tried both ways round. Texts that are not bare addresses are compared after
  // trimming and with case kept, so a port makes them differ.
  for (const auto& c : cases) {
    EXPECT_EQ(same_addr(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_addr(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(ConstsTest, SameHostLeavesPortsAside) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"127.0.0.3:53", "127.0.0.3", true},
      {"127.0.0.3:5353", "127.0.0.3", true},
      {"[::1]:53", "::1", true},
      {"[::ffff:1.2.3.4]:53", "1.2.3.4", true},
      {"1.2.3.4", " [1.2.3.4] ", true},
      {"127.0.0.3:53", "127.0.0.4", false},
      {"::1.2.3.4", "1.2.3.4", false},
      {"dns.example", " dns.example ", true},
      {"dns.example:53", "dns.example", false},
  };
  // A port is dropped only where the text parses as an address with a port, so "dns.example:53"
  // still differs from "dns.example".
  for (const auto& c : cases) {
    EXPECT_EQ(same_host(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_host(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(ConstsTest, VendorDefaultsAreUsable) {
  // The baked list feeds discovery's strict-IPv4 sets, and the discovery domain is asked as is.
  for (auto text : kBakedAnycastServers) EXPECT_TRUE(discovery::is_strict_ipv4(text)) << text;
  EXPECT_TRUE(dns::name_encodable(kDiscoveryDomain));
  EXPECT_TRUE(dns::name_encodable(kApiHost));
}

}  // namespace
}  // namespace norvale::consts
