/*
 * Tests for the address helpers. parse_ip accepts only bare IPv4 or IPv6 text. parse_socket_addr
 * requires a port and bracketed IPv6 with an optional numeric zone. to_string prints canonical
 * text. unmap_v4, sockaddr conversion, trim, IpAddrHash and is_private_literal are each checked
 * separately. The local helpers v4, v6 and mapped fill IpAddr bytes directly, so the range table
 * does not depend on the parser.
 */
#include "netaddr.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <initializer_list>
#include <unordered_set>
#include <vector>

namespace norvale::netaddr {
namespace {

// Writes only bytes 0..3 and leaves the family flag at its default; the parse check later confirms
// IPv4 lives at the front of the array.
IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddr ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

// Copies the leading bytes, then sets byte 15, leaving the middle at its default. The prefix must
// not exceed 16 bytes, and a 16th byte would be overwritten by last.
IpAddr v6(std::initializer_list<uint8_t> prefix, uint8_t last = 0) {
  IpAddr ip;
  ip.v6 = true;
  size_t i = 0;
  for (uint8_t b : prefix) ip.bytes[i++] = b;
  ip.bytes[15] = last;
  return ip;
}

// IPv4-mapped form: ten zero bytes, then 0xff 0xff, then a, b, c, with d as the final byte.
IpAddr mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddr ip = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c}, d);
  return ip;
}

TEST(NetAddrTest, ParseIpAcceptsOnlyBareAddresses) {
  struct Case {
    const char* text;
    bool ok;
    bool v6;
  };
  // Rejected forms include a missing octet, an octet above 255, leading zeros, a port, brackets,
  // surrounding space, a zone suffix, a host name and nine groups. Upper-case hex is accepted.
  const Case cases[] = {
      {"1.2.3.4", true, false},        {"0.0.0.0", true, false},
      {"255.255.255.255", true, false}, {"fd00::ff:fe", true, true},
      {"::", true, true},               {"::ffff:1.2.3.4", true, true},
      {"2001:DB8::1", true, true},      {"", false, false},
      {"1.2.3", false, false},          {"1.2.3.256", false, false},
      {"01.2.3.4", false, false},       {"1.2.3.4:53", false, false},
      {"[::1]", false, false},          {" 1.2.3.4", false, false},
      {"fe80::1%2", false, false},      {"example.com", false, false},
      {"1:2:3:4:5:6:7:8:9", false, false},
  };
  for (const auto& c : cases) {
    auto ip = parse_ip(c.text);
    EXPECT_EQ(ip.has_value(), c.ok) << c.text;
    if (ip) {
      EXPECT_EQ(ip->v6, c.v6) << c.text;
    }
  }
  // The view is 8 bytes ending in NUL; rejection shows the parser uses the full view length and
  // does not stop at the terminator.
  EXPECT_FALSE(parse_ip(std::string_view("1.2.3.4\0", 8)));
  // A 100-digit run must be rejected rather than read as one huge octet.
  EXPECT_FALSE(parse_ip(std::string(100, '1')));
  auto ip = parse_ip("10.255.255.254");
  ASSERT_TRUE(ip);
  // IPv4 bytes sit at the front of the 16-byte array, and the other twelve compare as zero.
  EXPECT_EQ(ip->bytes, (std::array<uint8_t, 16>{10, 255, 255, 254}));
}

// Ports run 0..65535 and may have leading zeros ("053" prints as 53) but no sign. IPv6 needs
// brackets and a port, a bracketed IPv4 literal is refused, and a zone is accepted only as a
// number.
TEST(NetAddrTest, ParseSocketAddr) {
  struct Case {
    const char* text;
    std::optional<std::string> printed;  // nullopt = rejected
  };
  const Case cases[] = {
      {"9.9.9.9:853", "9.9.9.9:853"},
      {"9.9.9.9:0", "9.9.9.9:0"},
      {"9.9.9.9:65535", "9.9.9.9:65535"},
      {"9.9.9.9:053", "9.9.9.9:53"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[fe80::1%3]:53", "[fe80::1%3]:53"},
      {"9.9.9.9:99999", std::nullopt},
      {"9.9.9.9:65536", std::nullopt},
      {"9.9.9.9:", std::nullopt},
      {"9.9.9.9:+53", std::nullopt},
      {"9.9.9.9", std::nullopt},
      {"::1:53", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"[2001:db8::1]53", std::nullopt},
      {"[1.2.3.4]:53", std::nullopt},
      {"[fe80::1%eth0]:53", std::nullopt},
      {"[2001:db8::1:443", std::nullopt},
      {"[", std::nullopt},
      {"", std::nullopt},
      {"host:53", std::nullopt},
  };
  for (const auto& c : cases) {
    auto sa = parse_socket_addr(c.text);
    // ASSERT ends the test at the first acceptance mismatch, so *c.printed is never read from a
    // nullopt row.
    ASSERT_EQ(sa.has_value(), c.printed.has_value()) << c.text;
    if (sa) {
      EXPECT_EQ(to_string(*sa), *c.printed) << c.text;
    }
  }
}

TEST(NetAddrTest, PrintsCanonicalText) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.255.255.254", "10.255.255.254"},
      {"FD00:0:0:0:0:0:FF:FE", "fd00::ff:fe"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"::1", "::1"},
      {"::", "::"},
  };
  for (const auto& [in, out] : cases) {
    auto ip = parse_ip(in);
    ASSERT_TRUE(ip) << in;
    EXPECT_EQ(to_string(*ip), out) << in;
  }
}

// Only the ::ffff: prefix with all earlier bytes zero converts to IPv4. The ::a.b.c.d form, a
// mapped-looking address with a non-zero first group, and plain IPv4 all come back unchanged.
TEST(NetAddrTest, UnmapV4) {
  EXPECT_EQ(unmap_v4(*parse_ip("::ffff:1.2.3.4")), *parse_ip("1.2.3.4"));
  EXPECT_EQ(unmap_v4(*parse_ip("::1.2.3.4")), *parse_ip("::1.2.3.4"));
  EXPECT_EQ(unmap_v4(*parse_ip("1:0:0:0:0:ffff:1.2.3.4")), *parse_ip("1::ffff:1.2.3.4"));
  EXPECT_EQ(unmap_v4(*parse_ip("8.8.8.8")), *parse_ip("8.8.8.8"));
}

TEST(NetAddrTest, SockaddrRoundTrip) {
  for (const char* text : {"127.0.0.1:5353", "[::1]:853", "[fe80::1%7]:53"}) {
    auto sa = parse_socket_addr(text);
    ASSERT_TRUE(sa) << text;
    // Gives IPv6 addresses a non-zero flowinfo that the sockaddr round trip must carry back.
    sa->flowinfo = sa->ip.v6 ? 0x12345u : 0u;
    sockaddr_storage ss;
    unsigned len = 0;
    to_sockaddr(*sa, &ss, &len);
    // The reported length is the family's own struct size, not sizeof(sockaddr_storage).
    EXPECT_EQ(len, sa->ip.v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    auto back = from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, *sa) << text;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(53);
  // htonl(0x0A0B0C0D) stores the bytes 10, 11, 12, 13 in order, and the port is in network order,
  // so the printed form checks both conversions.
  sin.sin_addr.s_addr = htonl(0x0A0B0C0D);
  auto got = from_sockaddr(reinterpret_cast<const sockaddr*>(&sin));
  ASSERT_TRUE(got);
  EXPECT_EQ(to_string(*got), "10.11.12.13:53");
  // Any family other than IPv4 or IPv6, and a null pointer, give nullopt.
  sockaddr_storage unix_like{};
  unix_like.ss_family = AF_UNIX;
  EXPECT_FALSE(from_sockaddr(reinterpret_cast<const sockaddr*>(&unix_like)));
  EXPECT_FALSE(from_sockaddr(nullptr));
}

// trim removes ASCII white space and several multi-byte space characters from both ends. It leaves
// interior spaces and a zero-width character in place, and it leaves a lone lead byte with no
// continuation untouched.
TEST(NetAddrTest, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\r\n9.9.9.9 \v\f"), "9.9.9.9");
  EXPECT_EQ(trim("\xC2\xA0" "9.9.9.9" "\xE3\x80\x80"), "9.9.9.9");  // NBSP, ideographic space
  EXPECT_EQ(trim("\xE2\x80\x83x\xE2\x80\xA8\xC2\x85"), "x");      // em space, line sep, NEL
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white
  EXPECT_EQ(trim("\xC2"), "\xC2");                           // cut sequence left alone
}

TEST(NetAddrTest, HashSeparatesFamiliesAndAddresses) {
  std::unordered_set<IpAddr, IpAddrHash> set;
  set.insert(*parse_ip("1.2.3.4"));
  set.insert(*parse_ip("1.2.3.4"));
  set.insert(*parse_ip("::ffff:1.2.3.4"));
  set.insert(*parse_ip("fd00::ff:fe"));
  // Four inserts give three elements: the duplicate collapses, while the IPv4 address and its
  // mapped IPv6 form stay distinct.
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(*parse_ip("fd00::ff:fe")));
  EXPECT_FALSE(set.contains(*parse_ip("1.2.3.5")));
}

// Each range is probed at both edges: 172.16/12 spans second octets 16..31, 100.64/10 spans
// 64..127, link-local IPv6 runs fe80 through febf, and fc00/7 includes fd. Unspecified, broadcast,
// loopback, multicast and documentation addresses are not private. A mapped address is judged by
// its embedded IPv4 address.
TEST(NetAddrTest, PrivateAndLinkLocalRanges) {
  struct Case {
    IpAddr ip;
    bool priv;
    const char* label;
  };
  const std::vector<Case> cases = {
      {v4(10, 0, 0, 1), true, "10/8"},
      {v4(172, 16, 0, 1), true, "172.16/12 low"},
      {v4(172, 31, 255, 255), true, "172.16/12 high"},
      {v4(172, 32, 0, 0), false, "172.32"},
      {v4(172, 15, 255, 255), false, "172.15"},
      {v4(192, 168, 1, 1), true, "192.168/16"},
      {v4(169, 254, 1, 1), true, "169.254/16"},
      {v4(100, 64, 0, 0), true, "100.64/10 low"},
      {v4(100, 127, 255, 255), true, "100.64/10 high"},
      {v4(100, 128, 0, 0), false, "100.128"},
      {v4(100, 63, 255, 255), false, "100.63"},
      {v4(0, 0, 0, 0), false, "unspecified"},
      {v4(255, 255, 255, 255), false, "broadcast"},
      {v4(127, 0, 0, 1), false, "loopback"},
      {v4(224, 0, 0, 251), false, "multicast"},
      {v4(8, 8, 8, 8), false, "public"},
      {mapped(192, 168, 1, 1), true, "mapped private"},
      {mapped(8, 8, 8, 8), false, "mapped public"},
      {v6({0xfe, 0x80}, 1), true, "fe80::1"},
      {v6({0xfe, 0xbf}, 1), true, "febf::1"},
      {v6({0xfe, 0xc0}, 1), false, "fec0::1"},
      {v6({0xfc, 0x00}, 1), true, "fc00::1"},
      {v6({0xfd, 0x12}, 1), true, "fd12::1"},
      {v6({0xfe, 0x00}, 1), false, "fe00::1"},
      {v6({}, 1), false, "::1"},
      {v6({}), false, "::"},
      {v6({0x20, 0x01, 0x0d, 0xb8}, 1), false, "2001:db8::1"},
  };
  for (const Case& c : cases) EXPECT_EQ(is_private_literal(c.ip), c.priv) << c.label;
}

}  // namespace
}  // namespace norvale::netaddr
