/*
 * Tests for the packet layer. classify reads a raw IPv4 or IPv6 packet and returns Query (a DNS
 * query over UDP with its payload and flow), Reply (a prebuilt TCP reset for DNS-related TCP
 * ports), NonDns, or Drop for malformed input. build_udp_response turns a FlowInfo and answer
 * bytes into a checksummed packet back to the client. PacketPath keeps flows by id until an answer
 * or a remove takes them. Packets are assembled by hand here, and checksums are verified with an
 * independent ones'-complement sum.
 */
#include "packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consts.h"
#include "netaddr.h"

namespace norvale::packet {
namespace {

using A4 = std::array<uint8_t, 4>;
using A16 = std::array<uint8_t, 16>;

// The optional is dereferenced unchecked, so only text that parses may be passed.
A4 v4(const char* text) {
  auto ip = netaddr::parse_ip(text);
  return {ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]};
}
A16 v6(const char* text) { return netaddr::parse_ip(text)->bytes; }

// Big-endian helpers, matching the network byte order of every header field written or read here.
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
uint32_t get32(const Bytes& b, size_t at) {
  return (uint32_t{get16(b, at)} << 16) | get16(b, at + 2);
}

// A query for example.com A: 29 bytes.
Bytes dns_query() {
  // Header: id 0x1234, flags 0x0100 with the QR bit clear, one question. Then the name as
  // length-prefixed labels ending in a zero byte, then QTYPE 1 and QCLASS 1. 12 + 13 + 4 = 29
  // bytes.
  return {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,  // header
          7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
}

// The UDP checksum stays zero. len_override writes a false length field for the length checks,
// while the real bytes still hold the full payload.
Bytes udp(uint16_t sport, uint16_t dport, const Bytes& payload, int len_override = -1) {
  Bytes s(8 + payload.size());
  put16(s, 0, sport);
  put16(s, 2, dport);
  put16(s, 4, static_cast<uint16_t>(len_override >= 0 ? len_override : payload.size() + 8));
  std::copy(payload.begin(), payload.end(), s.begin() + 8);
  return s;
}

// A bare 20-byte TCP header: data offset 5 words (0x50), flags defaulting to 0x02 (SYN), window
// 65535, acknowledgment and checksum zero.
Bytes tcp(uint16_t sport, uint16_t dport, uint32_t seq, uint8_t flags = 0x02) {
  Bytes s(20);
  put16(s, 0, sport);
  put16(s, 2, dport);
  for (int i = 0; i < 4; ++i) s[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  s[12] = 0x50;
  s[13] = flags;
  put16(s, 14, 65535);
  return s;
}

// IPv4 packet; header checksum left zero (it is not checked on input).
Bytes ipv4(uint8_t proto, A4 src, A4 dst, const Bytes& l4, int ihl_words = 5, uint16_t frag = 0) {
  // An ihl_words above 5 leaves zeroed option bytes between the header and the segment, and the
  // total length covers both.
  size_t hl = static_cast<size_t>(ihl_words) * 4;
  Bytes p(hl + l4.size());
  p[0] = static_cast<uint8_t>(0x40 | ihl_words);
  put16(p, 2, static_cast<uint16_t>(hl + l4.size()));
  // frag is the flags-and-offset word: 0x2000 is more-fragments, 0x4000 is don't-fragment, and the
  // low 13 bits are the offset.
  put16(p, 6, frag);
  p[8] = 64;
  p[9] = proto;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  std::copy(l4.begin(), l4.end(), p.begin() + static_cast<long>(hl));
  return p;
}

// type is the value the previous header's next-header field must hold to point at this extension.
struct Ext {
  uint8_t type;
  Bytes body;  // whole header; byte 0 (next header) is filled in by ipv6()
};
// The length byte counts 8-byte units beyond the first, so len_units 255 declares (255 + 1) * 8 =
// 2048 bytes.
Ext opts(uint8_t type, uint8_t len_units = 0) {
  Bytes b((len_units + 1u) * 8u, 0);
  b[1] = len_units;
  return {type, b};
}
// The offset occupies the top 13 bits and the more-fragments flag is bit 0. fragment(0, false) is
// an atomic fragment holding the whole datagram.
Ext fragment(uint16_t offset_units, bool more) {
  Bytes b(8, 0);
  put16(b, 2, static_cast<uint16_t>((offset_units << 3) | (more ? 1 : 0)));
  return {44, b};
}

Bytes ipv6(uint8_t proto, A16 src, A16 dst, const Bytes& l4, std::vector<Ext> exts = {}) {
  Bytes p(40);
  p[0] = 0x60;
  // The fixed header names the first extension, or the transport protocol when there are none.
  p[6] = exts.empty() ? proto : exts[0].type;
  p[7] = 64;
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  for (size_t i = 0; i < exts.size(); ++i) {
    Bytes b = exts[i].body;
    // Each extension's first byte points at the next one, and the last points at proto.
    b[0] = i + 1 < exts.size() ? exts[i + 1].type : proto;
    p.insert(p.end(), b.begin(), b.end());
  }
  p.insert(p.end(), l4.begin(), l4.end());
  // The payload length counts everything after the fixed 40 bytes, extensions included.
  put16(p, 4, static_cast<uint16_t>(p.size() - 40));
  return p;
}

// Independent ones'-complement sum with the carry folded back at every step.
uint16_t ones_sum(const Bytes& b) {
  // An odd final byte is padded with a zero low byte. Folding after each add keeps s within 17
  // bits, e.g. 0xFFFF + 0x0002 = 0x10001 folds to 0x0002.
  uint32_t s = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    s += (uint32_t{b[i]} << 8) | (i + 1 < b.size() ? b[i + 1] : 0u);
    s = (s & 0xFFFF) + (s >> 16);
  }
  return static_cast<uint16_t>(s);
}

// Sum of the pseudo-header and the upper-layer segment of a packet without extension headers;
// a correct checksum makes it 0xFFFF.
uint16_t l4_sum(const Bytes& p) {
  // Assumes the segment starts right after the fixed header and that p[6] is the protocol, which
  // holds for every reset and response checked here.
  bool is6 = (p[0] >> 4) == 6;
  size_t l4 = is6 ? 40 : 20;
  // The segment length comes from the buffer size, not the header fields, so the sum also covers
  // any stray bytes at the end.
  size_t seg_len = p.size() - l4;
  Bytes ph;
  if (is6) {
    ph.insert(ph.end(), p.begin() + 8, p.begin() + 40);
    ph.insert(ph.end(), {0, 0, static_cast<uint8_t>(seg_len >> 8), static_cast<uint8_t>(seg_len),
                         0, 0, 0, p[6]});
  } else {
    ph.insert(ph.end(), p.begin() + 12, p.begin() + 20);
    ph.insert(ph.end(), {0, p[9], static_cast<uint8_t>(seg_len >> 8), static_cast<uint8_t>(seg_len)});
  }
  ph.insert(ph.end(), p.begin() + static_cast<long>(l4), p.end());
  return ones_sum(ph);
}

// A header that carries its own correct checksum sums to 0xFFFF.
uint16_t ipv4_header_sum(const Bytes& p) { return ones_sum(Bytes(p.begin(), p.begin() + 20)); }

// Index order must match the alternatives of Classified: Query, Reply, NonDns, Drop.
std::string kind(const Classified& c) {
  const char* names[] = {"Query", "Reply", "NonDns", "Drop"};
  return names[c.index()];
}

const A4 kClient4 = v4("192.168.1.20");
// The tunnel DNS addresses come from consts, so these tests follow any change to them.
const A4 kTunnel4 = consts::kTunnelDnsV4Bytes;
const A16 kClient6 = v6("fd00::1234");
const A16 kTunnel6 = consts::kTunnelDnsV6Bytes;

Bytes payload_of(size_t n) {
  Bytes b(n);
  // A non-zero, varying pattern, so a lost or shifted payload byte changes both the comparison and
  // the checksum.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

TEST(PacketClassifyTest, Table) {
  const Bytes q = dns_query();
  auto q4 = [&](A4 dst, uint16_t port = 53) { return ipv4(17, kClient4, dst, udp(40000, port, q)); };
  auto q6 = [&](A16 dst, std::vector<Ext> exts = {}, uint16_t port = 53) {
    return ipv6(17, kClient6, dst, udp(40000, port, q), std::move(exts));
  };
  Bytes ihl_too_small = q4(kTunnel4);
  // 0x44 declares a 16-byte header, below the 20-byte minimum.
  ihl_too_small[0] = 0x44;
  Bytes trailing = q4(kTunnel4);
  // The nine extra bytes lie past the IPv4 total length and must be ignored.
  for (int i = 0; i < 9; ++i) trailing.push_back(0xEE);
  Bytes response = q;
  response[2] |= 0x80;  // QR: a DNS response, not a query
  // Seven extension headers still classify, but an eighth makes the packet NonDns for both uniform
  // and mixed types, so the walk stops at seven.
  std::vector<Ext> seven_dst(7, opts(60));
  std::vector<Ext> eight_dst(8, opts(60));
  std::vector<Ext> seven_mixed = {opts(0, 1), opts(60), opts(43, 2), fragment(0, false),
                                  opts(60),   opts(60), fragment(0, false)};
  std::vector<Ext> eight_mixed = seven_mixed;
  eight_mixed.push_back(fragment(0, false));
  // A destination-options header claiming 2,048 bytes in a small packet.
  Bytes ext_past_end = q6(kTunnel6, {opts(60, 255)});
  // Truncated to 96 bytes, far short of the 40 + 2048 the header claims. The table expects NonDns
  // here, not Drop.
  ext_past_end.resize(48 + 8 + 40);

  struct Case {
    const char* name;
    Bytes pkt;
    const char* want;
  };
  // Drop marks a malformed packet, or a DNS-bound one too short to read: a UDP payload under 12
  // bytes, a bad UDP length, or a cut TCP header. A DNS response (QR set) sent to a DNS address is
  // also dropped. NonDns covers other destinations, ports and protocols, fragments, and headers
  // the walk cannot pass. The destination is checked before the UDP length, so a bad length to an
  // unlisted address is NonDns.
  const std::vector<Case> cases = {
      {"empty", {}, "Drop"},
      {"version 5", [&] { Bytes p = q4(kTunnel4); p[0] = 0x55; return p; }(), "Drop"},
      {"v4 query to tunnel", q4(kTunnel4), "Query"},
      {"v4 query to 9.9.9.9", q4(v4("9.9.9.9")), "Query"},
      {"v4 query to 9.9.9.10", q4(v4("9.9.9.10")), "NonDns"},
      {"v4 UDP 443 to DNS address", q4(kTunnel4, 443), "NonDns"},
      {"v4 12-byte payload", ipv4(17, kClient4, kTunnel4, udp(1, 53, payload_of(12))), "Query"},
      {"v4 11-byte payload", ipv4(17, kClient4, kTunnel4, udp(1, 53, payload_of(11))), "Drop"},
      {"v4 UDP length past end", ipv4(17, kClient4, kTunnel4, udp(1, 53, q, 8 + 30)), "Drop"},
      {"v4 UDP length below 8", ipv4(17, kClient4, kTunnel4, udp(1, 53, q, 7)), "Drop"},
      {"v4 UDP length past end, not DNS address",
       ipv4(17, kClient4, v4("9.9.9.10"), udp(1, 53, q, 500)), "NonDns"},
      {"v4 trailing bytes ignored", trailing, "Query"},
      {"v4 DNS response to tunnel", ipv4(17, kClient4, kTunnel4, udp(1, 53, response)), "Drop"},
      {"v6 DNS response to tunnel", ipv6(17, kClient6, kTunnel6, udp(1, 53, response)), "Drop"},
      {"v4 header length below 20", ihl_too_small, "Drop"},
      {"v4 shorter than 20", Bytes{0x45, 0, 0, 19, 0, 0, 0, 0, 64, 17, 0, 0, 1, 2, 3, 4, 5, 6, 7}, "Drop"},
      {"v4 no room for UDP header", ipv4(17, kClient4, kTunnel4, Bytes(7, 0)), "Drop"},
      {"v4 options push UDP past end", [&] { Bytes p = q4(kTunnel4); p[0] = 0x4F; return p; }(), "Drop"},
      {"v4 with options", ipv4(17, kClient4, kTunnel4, udp(1, 53, q), 6), "Query"},
      {"v4 more fragments", ipv4(17, kClient4, kTunnel4, udp(1, 53, q), 5, 0x2000), "NonDns"},
      {"v4 fragment offset", ipv4(17, kClient4, kTunnel4, udp(1, 53, q), 5, 0x0001), "NonDns"},
      {"v4 DF is not a fragment", ipv4(17, kClient4, kTunnel4, udp(1, 53, q), 5, 0x4000), "Query"},
      {"v4 TCP 853 to 8.8.8.8", ipv4(6, kClient4, v4("8.8.8.8"), tcp(5000, 853, 1)), "Reply"},
      {"v4 TCP 53 to tunnel", ipv4(6, kClient4, kTunnel4, tcp(5000, 53, 1)), "Reply"},
      {"v4 TCP 443 to tunnel", ipv4(6, kClient4, kTunnel4, tcp(5000, 443, 1)), "Reply"},
      {"v4 TCP 80 to tunnel", ipv4(6, kClient4, kTunnel4, tcp(5000, 80, 1)), "NonDns"},
      {"v4 TCP 443 elsewhere", ipv4(6, kClient4, v4("93.184.216.34"), tcp(5000, 443, 1)), "NonDns"},
      {"v4 TCP truncated", ipv4(6, kClient4, kTunnel4, Bytes(19, 0)), "Drop"},
      {"v4 ICMP", ipv4(1, kClient4, kTunnel4, Bytes(16, 0)), "NonDns"},
      {"v6 query to tunnel", q6(kTunnel6), "Query"},
      {"v6 query to listed resolver", q6(v6("2620:fe::fe")), "Query"},
      {"v6 query to unlisted", q6(v6("2620:fe::fd")), "NonDns"},
      {"v6 UDP other port", q6(kTunnel6, {}, 853), "NonDns"},
      {"v6 shorter than 48", [&] { Bytes p = q6(kTunnel6); p.resize(47); return p; }(), "Drop"},
      {"v6 11-byte payload", ipv6(17, kClient6, kTunnel6, udp(1, 53, payload_of(11))), "Drop"},
      {"v6 12-byte payload", ipv6(17, kClient6, kTunnel6, udp(1, 53, payload_of(12))), "Query"},
      {"v6 UDP length past end", ipv6(17, kClient6, kTunnel6, udp(1, 53, q, 200)), "Drop"},
      {"v6 hop-by-hop + atomic fragment", q6(kTunnel6, {opts(0), fragment(0, false)}), "Query"},
      {"v6 seven destination options", q6(kTunnel6, seven_dst), "Query"},
      {"v6 eight destination options", q6(kTunnel6, eight_dst), "NonDns"},
      {"v6 seven mixed headers", q6(kTunnel6, seven_mixed), "Query"},
      {"v6 eight mixed headers", q6(kTunnel6, eight_mixed), "NonDns"},
      {"v6 first fragment", q6(kTunnel6, {fragment(0, true)}), "NonDns"},
      {"v6 later fragment", q6(kTunnel6, {fragment(3, false)}), "NonDns"},
      {"v6 extension header past end", ext_past_end, "NonDns"},
      {"v6 UDP header cut after extension",
       ipv6(17, kClient6, kTunnel6, Bytes(7, 0), {opts(60)}), "Drop"},
      {"v6 TCP 443 to tunnel", ipv6(6, kClient6, kTunnel6, tcp(5000, 443, 9)), "Reply"},
      {"v6 TCP 53 to listed resolver behind hop-by-hop",
       ipv6(6, kClient6, v6("2001:4860:4860::8888"), tcp(5000, 53, 9), {opts(0)}), "Reply"},
      {"v6 TCP 22 to tunnel", ipv6(6, kClient6, kTunnel6, tcp(5000, 22, 9)), "NonDns"},
      {"v6 TCP truncated", ipv6(6, kClient6, kTunnel6, Bytes(19, 0)), "Drop"},
      {"v6 ICMPv6", ipv6(58, kClient6, kTunnel6, Bytes(8, 0)), "NonDns"},
      {"v6 no next header", ipv6(59, kClient6, kTunnel6, Bytes(8, 0)), "NonDns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind(classify(c.pkt)), c.want) << c.name;
  }
}

TEST(PacketClassifyTest, QueryCarriesPayloadAndFlow) {
  const Bytes q = dns_query();
  Bytes p = ipv4(17, kClient4, v4("1.1.1.1"), udp(40001, 53, q));
  p.insert(p.end(), {1, 2, 3});  // padding after the datagram is not part of the payload
  auto c = classify(p);
  // The payload is only the UDP data sized by the UDP length field, and the flow records both
  // addresses, both ports and the family.
  ASSERT_TRUE(std::holds_alternative<Query>(c));
  const auto& got = std::get<Query>(c);
  EXPECT_EQ(got.payload, q);
  FlowInfo want;
  std::copy(kClient4.begin(), kClient4.end(), want.src.begin());
  A4 dst = v4("1.1.1.1");
  std::copy(dst.begin(), dst.end(), want.dst.begin());
  want.src_port = 40001;
  want.dst_port = 53;
  want.is_v6 = false;
  EXPECT_EQ(got.flow, want);

  // The query sits behind a 32-byte hop-by-hop header ((3 + 1) * 8) and an atomic fragment, which
  // must both be skipped to reach the ports and payload.
  auto c6 = classify(ipv6(17, kClient6, kTunnel6, udp(5353, 53, q), {opts(0, 3), fragment(0, false)}));
  ASSERT_TRUE(std::holds_alternative<Query>(c6));
  const auto& got6 = std::get<Query>(c6);
  EXPECT_EQ(got6.payload, q);
  EXPECT_EQ(got6.flow.src, kClient6);
  EXPECT_EQ(got6.flow.dst, kTunnel6);
  EXPECT_EQ(got6.flow.src_port, 5353);
  EXPECT_TRUE(got6.flow.is_v6);
}

// Every strict prefix of a valid query, from the empty buffer up, must classify as Drop and never
// as a query or NonDns.
TEST(PacketClassifyTest, EveryCutOfAQueryIsDropped) {
  const Bytes q = dns_query();
  for (const Bytes& full : {ipv4(17, kClient4, kTunnel4, udp(1, 53, q)),
                            ipv6(17, kClient6, kTunnel6, udp(1, 53, q))}) {
    ASSERT_EQ(kind(classify(full)), "Query");
    for (size_t n = 0; n < full.size(); ++n) {
      Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
      EXPECT_EQ(kind(classify(cut)), "Drop") << "length " << n << " of " << full.size();
    }
  }
}

TEST(PacketResetTest, Ipv4ResetAcknowledgesAndChecksums) {
  // With seq 0xFFFFFFFF, the acknowledgment seq + 1 must wrap to 0.
  for (uint32_t seq : {0xFFFFFFFFu, 0x01020304u, 0u}) {
    auto c = classify(ipv4(6, kClient4, v4("8.8.8.8"), tcp(51000, 853, seq)));
    ASSERT_TRUE(std::holds_alternative<Reply>(c));
    const Bytes& r = std::get<Reply>(c).packet;
    // The reset is a 20-byte IPv4 header plus a 20-byte TCP header with no options. It swaps
    // addresses and ports, sets DF, and uses id zero and TTL 64.
    ASSERT_EQ(r.size(), 40u);
    EXPECT_EQ(r[0], 0x45);
    EXPECT_EQ(get16(r, 2), 40);
    EXPECT_EQ(get16(r, 4), 0);
    EXPECT_EQ(get16(r, 6), 0x4000);
    EXPECT_EQ(r[8], 64);
    EXPECT_EQ(r[9], 6);
    EXPECT_EQ(A4({r[12], r[13], r[14], r[15]}), v4("8.8.8.8"));
    EXPECT_EQ(A4({r[16], r[17], r[18], r[19]}), kClient4);
    EXPECT_EQ(get16(r, 20), 853);
    EXPECT_EQ(get16(r, 22), 51000);
    // Sequence zero, acknowledgment seq + 1, flags 0x14 (RST and ACK), and window and urgent
    // pointer zero.
    EXPECT_EQ(get32(r, 24), 0u);
    EXPECT_EQ(get32(r, 28), seq + 1u);
    EXPECT_EQ(r[32], 0x50);
    EXPECT_EQ(r[33], 0x14);
    EXPECT_EQ(get16(r, 34), 0);
    EXPECT_EQ(get16(r, 38), 0);
    // Both the IPv4 header checksum and the TCP pseudo-header checksum must verify.
    EXPECT_EQ(ipv4_header_sum(r), 0xFFFF);
    EXPECT_EQ(l4_sum(r), 0xFFFF);
  }
  auto c = classify(ipv4(6, kClient4, v4("8.8.8.8"), tcp(51000, 853, 0xFFFFFFFFu)));
  EXPECT_EQ(get32(std::get<Reply>(c).packet, 28), 0u);
}

TEST(PacketResetTest, Ipv6ResetBehindExtensionHeaders) {
  const A16 dst = v6("2606:4700:4700::1111");
  // The trigger carries only ACK (0x10) behind hop-by-hop and destination-options headers. The
  // reset is still built, with no extensions, so it is 40 + 20 bytes.
  auto c = classify(ipv6(6, kClient6, dst, tcp(40500, 443, 0xFFFFFFFFu, 0x10), {opts(0), opts(60, 1)}));
  ASSERT_TRUE(std::holds_alternative<Reply>(c));
  const Bytes& r = std::get<Reply>(c).packet;
  ASSERT_EQ(r.size(), 60u);
  EXPECT_EQ(get32(r, 0), 0x60000000u);
  EXPECT_EQ(get16(r, 4), 20);
  EXPECT_EQ(r[6], 6);
  EXPECT_EQ(r[7], 64);
  EXPECT_TRUE(std::equal(dst.begin(), dst.end(), r.begin() + 8));
  EXPECT_TRUE(std::equal(kClient6.begin(), kClient6.end(), r.begin() + 24));
  EXPECT_EQ(get16(r, 40), 443);
  EXPECT_EQ(get16(r, 42), 40500);
  EXPECT_EQ(get32(r, 44), 0u);
  // With seq 0xFFFFFFFF, both the sequence and acknowledgment fields read zero.
  EXPECT_EQ(get32(r, 48), 0u);
  EXPECT_EQ(r[52], 0x50);
  EXPECT_EQ(r[53], 0x14);
  EXPECT_EQ(l4_sum(r), 0xFFFF);
}

// A flow as classify records it for a client query to the tunnel. dst_port is left at its default,
// and the response is still expected to come from port 53.
FlowInfo flow4() {
  FlowInfo f;
  std::copy(kClient4.begin(), kClient4.end(), f.src.begin());
  std::copy(kTunnel4.begin(), kTunnel4.end(), f.dst.begin());
  f.src_port = 40000;
  f.is_v6 = false;
  return f;
}

FlowInfo flow6() {
  FlowInfo f;
  f.src = kClient6;
  f.dst = kTunnel6;
  f.src_port = 40000;
  f.is_v6 = true;
  return f;
}

TEST(PacketResponseTest, RepliesGoBackAlongTheFlowWithValidChecksums) {
  for (const FlowInfo& flow : {flow4(), flow6()}) {
    for (size_t n : {0u, 1u, 29u, 512u, 1233u}) {  // odd sizes exercise the padding byte
      Bytes payload = payload_of(n);
      auto r = build_udp_response(flow, payload);
      ASSERT_TRUE(r);
      size_t ip_len = flow.is_v6 ? 40 : 20;
      // The packet is the IP header, 8 UDP bytes and the payload, with no options or extensions.
      ASSERT_EQ(r->size(), ip_len + 8 + n);
      if (flow.is_v6) {
        EXPECT_EQ(get32(*r, 0), 0x60000000u);
        EXPECT_EQ(get16(*r, 4), n + 8);
        EXPECT_EQ((*r)[6], 17);
        EXPECT_EQ((*r)[7], 64);
        EXPECT_TRUE(std::equal(kTunnel6.begin(), kTunnel6.end(), r->begin() + 8));
        EXPECT_TRUE(std::equal(kClient6.begin(), kClient6.end(), r->begin() + 24));
      } else {
        EXPECT_EQ((*r)[0], 0x45);
        EXPECT_EQ(get16(*r, 2), n + 28);
        // DF and TTL 64 are set as in the resets.
        EXPECT_EQ(get16(*r, 6), 0x4000);
        EXPECT_EQ((*r)[8], 64);
        EXPECT_EQ((*r)[9], 17);
        EXPECT_TRUE(std::equal(kTunnel4.begin(), kTunnel4.end(), r->begin() + 12));
        EXPECT_TRUE(std::equal(kClient4.begin(), kClient4.end(), r->begin() + 16));
        EXPECT_EQ(ipv4_header_sum(*r), 0xFFFF);
      }
      EXPECT_EQ(get16(*r, ip_len), 53);
      EXPECT_EQ(get16(*r, ip_len + 2), 40000);
      EXPECT_EQ(get16(*r, ip_len + 4), n + 8);
      // A zero checksum must never be sent: over IPv4 it means "no checksum", and over IPv6 it is
      // not allowed.
      EXPECT_NE(get16(*r, ip_len + 6), 0);
      EXPECT_EQ(l4_sum(*r), 0xFFFF) << "payload " << n;
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), r->begin() + static_cast<long>(ip_len + 8)));
    }
  }
}

TEST(PacketResponseTest, ZeroChecksumIsSentAsAllOnes) {
  for (const FlowInfo& flow : {flow4(), flow6()}) {
    // Choose the last payload word so that the sum before complementing is 0xFFFF.
    Bytes payload = payload_of(20);
    payload[18] = payload[19] = 0;
    auto first = build_udp_response(flow, payload);
    ASSERT_TRUE(first);
    // With the checksum field zeroed and payload bytes 18..19 still zero, l4_sum gives the sum of
    // everything else. Putting 0xFFFF - partial in that word makes the full sum 0xFFFF, whose
    // complement 0 must go out as 0xFFFF.
    Bytes probe = *first;
    size_t ck = (flow.is_v6 ? 40 : 20) + 6;
    probe[ck] = probe[ck + 1] = 0;
    uint16_t partial = l4_sum(probe);
    uint16_t word = static_cast<uint16_t>(0xFFFF - partial);
    payload[18] = static_cast<uint8_t>(word >> 8);
    payload[19] = static_cast<uint8_t>(word);
    auto r = build_udp_response(flow, payload);
    ASSERT_TRUE(r);
    EXPECT_EQ(get16(*r, ck), 0xFFFF);
    EXPECT_EQ(l4_sum(*r), 0xFFFF);
  }
}

// IPv4 allows 65535 - 20 - 8 = 65507 payload bytes. IPv6 is also capped at 65535 bytes in total,
// so 65535 - 40 - 8 = 65487. One byte more is rejected in each case.
TEST(PacketResponseTest, SizeLimits) {
  auto r = build_udp_response(flow4(), Bytes(65507, 0xAB));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 65535u);
  EXPECT_EQ(get16(*r, 2), 65535);
  EXPECT_EQ(l4_sum(*r), 0xFFFF);
  EXPECT_FALSE(build_udp_response(flow4(), Bytes(65508, 0xAB)));
  r = build_udp_response(flow6(), Bytes(65487, 0xAB));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 65535u);
  EXPECT_EQ(l4_sum(*r), 0xFFFF);
  EXPECT_FALSE(build_udp_response(flow6(), Bytes(65488, 0xAB)));
  // 65528 + 8 = 65536 would not fit the 16-bit UDP length field.
  EXPECT_FALSE(build_udp_response(flow6(), Bytes(65528, 0xAB)));
}

TEST(PacketResponseTest, ReplyToAClassifiedQueryMirrorsIt) {
  const Bytes q = dns_query();
  // The query arrives behind a hop-by-hop header. The response built from its flow must carry
  // none, with addresses and ports swapped.
  auto c = classify(ipv6(17, kClient6, v6("2a11::"), udp(33333, 53, q), {opts(0)}));
  ASSERT_TRUE(std::holds_alternative<Query>(c));
  auto r = build_udp_response(std::get<Query>(c).flow, q);
  ASSERT_TRUE(r);
  auto want = ipv6(17, v6("2a11::"), kClient6, udp(53, 33333, q));
  want[7] = 64;
  // Bytes 46 and 47 (40 + 6) are the UDP checksum, which the hand-built packet leaves zero, so
  // they are cleared before comparing.
  ASSERT_EQ(r->size(), want.size());
  // Everything but the checksum matches a hand-built packet.
  (*r)[46] = (*r)[47] = 0;
  EXPECT_EQ(*r, want);
}

// PacketPath keeps one FlowInfo per id. take_answer and remove both consume it, and an unknown id
// gives nullopt.
TEST(PacketPathTest, FlowsAreTakenOnce) {
  PacketPath path;
  EXPECT_EQ(path.size(), 0u);
  EXPECT_FALSE(path.take_answer(1, dns_query()));
  FlowInfo other = flow4();
  other.src_port = 1111;
  path.register_flow(1, other);
  // Registering an id again overwrites the earlier flow instead of adding a second entry.
  path.register_flow(1, flow4());  // replaces
  path.register_flow(2, flow6());
  EXPECT_EQ(path.size(), 2u);

  auto r = path.take_answer(1, dns_query());
  ASSERT_TRUE(r);
  // The answer follows the replacing flow (port 40000, not 1111).
  EXPECT_EQ(*r, *build_udp_response(flow4(), dns_query()));
  EXPECT_EQ(path.size(), 1u);
  EXPECT_FALSE(path.take_answer(1, dns_query()));

  // An answer too large for one packet still ends the flow.
  EXPECT_FALSE(path.take_answer(2, Bytes(70000, 0)));
  EXPECT_EQ(path.size(), 0u);

  // remove hands back the stored flow, and a second remove finds nothing.
  path.register_flow(3, flow6());
  EXPECT_EQ(path.remove(3), flow6());
  EXPECT_FALSE(path.remove(3));
  EXPECT_EQ(path.size(), 0u);
}

}  // namespace
}  // namespace norvale::packet
