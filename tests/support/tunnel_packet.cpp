/*
 * Builds IPv4 and IPv6 packets around a UDP datagram or a bare TCP header with their Internet
 * checksums filled in, and parses UDP packets back while verifying them. Every checksum goes
 * through add_words, which sums big-endian 16-bit words, and fold, which wraps carries back into
 * the low 16 bits. l4_sum adds the pseudo header, so UDP and TCP checksums also cover both
 * addresses, the protocol and the length.
 */
#include "support/tunnel_packet.h"

#include "netaddr.h"

namespace norvale::testing {

namespace {

// Writes the low 16 bits of v big-endian at offset at; b must already be long enough.
void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

uint16_t get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// An odd trailing byte counts as the high byte of a zero-padded word: for bytes 01 02 03 the sum
// is 0x0102 + 0x0300 = 0x0402.
uint32_t add_words(std::span<const uint8_t> b, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += get16(b, i);
  if (b.size() % 2) sum += static_cast<uint32_t>(b.back()) << 8;
  return sum;
}

// Adds carries back until the value fits in 16 bits: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Ones-complement sum of the pseudo header and the L4 segment.
uint16_t l4_sum(const Endpoint& src, const Endpoint& dst, uint8_t proto, std::span<const uint8_t> segment) {
  // Uses 4 address bytes for IPv4 and all 16 for IPv6. The protocol and length are added as plain
  // numbers, which equals their pseudo-header words. The sum is not complemented, so a segment
  // with a correct checksum field sums to 0xFFFF.
  const size_t alen = src.v6 ? 16 : 4;
  uint32_t sum = add_words(std::span<const uint8_t>(src.addr.data(), alen));
  sum = add_words(std::span<const uint8_t>(dst.addr.data(), alen), sum);
  sum += proto;
  sum += static_cast<uint32_t>(segment.size());
  return fold(add_words(segment, sum));
}

// IPv4 gets a 20-byte header: 0x45 (version 4, five header words), total length, TTL 64 and
// protocol. IPv6 gets a 40-byte header whose payload length excludes the header itself.
Bytes ip_wrap(const Endpoint& src, const Endpoint& dst, uint8_t proto, Bytes segment) {
  Bytes p;
  if (!src.v6) {
    p.assign(20, 0);
    p[0] = 0x45;
    put16(p, 2, static_cast<uint32_t>(20 + segment.size()));
    p[8] = 64;
    p[9] = proto;
    std::copy(src.addr.begin(), src.addr.begin() + 4, p.begin() + 12);
    std::copy(dst.addr.begin(), dst.addr.begin() + 4, p.begin() + 16);
    // The IPv4 header checksum is computed while its field is still zero; IPv6 has no header
    // checksum.
    put16(p, 10, static_cast<uint16_t>(~fold(add_words(p))));
  } else {
    p.assign(40, 0);
    p[0] = 0x60;
    put16(p, 4, static_cast<uint32_t>(segment.size()));
    p[6] = proto;
    p[7] = 64;
    std::copy(src.addr.begin(), src.addr.end(), p.begin() + 8);
    std::copy(dst.addr.begin(), dst.addr.end(), p.begin() + 24);
  }
  p.insert(p.end(), segment.begin(), segment.end());
  return p;
}

}  // namespace

// An ip that fails to parse leaves the address zeroed and v6 false; only the port is set.
Endpoint endpoint(std::string_view ip, uint16_t port) {
  auto parsed = netaddr::parse_ip(ip);
  Endpoint e;
  if (parsed) {
    e.addr = parsed->bytes;
    e.v6 = parsed->v6;
  }
  e.port = port;
  return e;
}

Bytes udp_packet(const Endpoint& src, const Endpoint& dst, std::span<const uint8_t> payload) {
  Bytes udp(8, 0);
  put16(udp, 0, src.port);
  put16(udp, 2, dst.port);
  put16(udp, 4, static_cast<uint32_t>(8 + payload.size()));
  udp.insert(udp.end(), payload.begin(), payload.end());
  // A computed checksum of 0 is sent as 0xFFFF, because 0 in the UDP field means no checksum and
  // both values are zero in ones-complement.
  uint16_t sum = static_cast<uint16_t>(~l4_sum(src, dst, 17, udp));
  put16(udp, 6, sum == 0 ? 0xFFFF : sum);
  return ip_wrap(src, dst, 17, std::move(udp));
}

Bytes tcp_packet(const Endpoint& src, const Endpoint& dst, uint8_t flags) {
  Bytes tcp(20, 0);
  put16(tcp, 0, src.port);
  put16(tcp, 2, dst.port);
  tcp[7] = 1;  // sequence number 1
  // Data offset of 5 words, i.e. 20 bytes with no options; the window is 65535.
  tcp[12] = 5 << 4;
  tcp[13] = flags;
  put16(tcp, 14, 65535);
  put16(tcp, 16, static_cast<uint16_t>(~l4_sum(src, dst, 6, tcp)));
  return ip_wrap(src, dst, 6, std::move(tcp));
}

// The IPv4 header length comes from its IHL field, so options are skipped, and the total length
// must equal the buffer size. IPv6 extension headers are not followed: the next header must be UDP
// directly.
std::optional<UdpReply> read_udp_packet(std::span<const uint8_t> p) {
  UdpReply r;
  size_t header = 0;
  if (p.size() >= 20 && p[0] >> 4 == 4) {
    header = (p[0] & 0x0F) * 4u;
    if (header < 20 || p.size() < header || get16(p, 2) != p.size() || p[9] != 17) return std::nullopt;
    r.src.v6 = r.dst.v6 = false;
    std::copy(p.begin() + 12, p.begin() + 16, r.src.addr.begin());
    std::copy(p.begin() + 16, p.begin() + 20, r.dst.addr.begin());
    r.ttl = p[8];
    r.ip_checksum_ok = fold(add_words(p.first(header))) == 0xFFFF;
  } else if (p.size() >= 40 && p[0] >> 4 == 6) {
    header = 40;
    if (get16(p, 4) + 40u != p.size() || p[6] != 17) return std::nullopt;
    r.src.v6 = r.dst.v6 = true;
    std::copy(p.begin() + 8, p.begin() + 24, r.src.addr.begin());
    std::copy(p.begin() + 24, p.begin() + 40, r.dst.addr.begin());
    r.ttl = p[7];
    r.ip_checksum_ok = true;
  } else {
    return std::nullopt;
  }
  auto udp = p.subspan(header);
  if (udp.size() < 8 || get16(udp, 4) != udp.size()) return std::nullopt;
  r.src.port = get16(udp, 0);
  r.dst.port = get16(udp, 2);
  const uint16_t stored = get16(udp, 6);
  // A stored checksum of zero counts as not ok. Otherwise, the pseudo header plus the whole UDP
  // segment, stored checksum included, must sum to 0xFFFF.
  r.udp_checksum_ok = stored != 0 && l4_sum(r.src, r.dst, 17, udp) == 0xFFFF;
  r.payload.assign(udp.begin() + 8, udp.end());
  return r;
}

}  // namespace norvale::testing
