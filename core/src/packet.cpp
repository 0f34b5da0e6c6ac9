#include "packet.h"

#include <cstring>

#include "consts.h"

namespace norvale::packet {

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint16_t kDnsPort = 53;
// Smallest DNS message: the 12-byte header. Anything shorter cannot be a query.
constexpr size_t kMinDnsPayload = 12;
constexpr size_t kMaxUdpPayload = 65527;
constexpr size_t kMaxIpPacket = 65535;
// Extension headers walked before an IPv6 packet counts as something else than DNS.
constexpr int kMaxExtensionHeaders = 7;

using View = std::span<const uint8_t>;

uint16_t get16(View p, size_t at) { return static_cast<uint16_t>((p[at] << 8) | p[at + 1]); }
uint32_t get32(View p, size_t at) {
  return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) | p[at + 3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// Ones'-complement sum of big-endian 16-bit words; an odd last byte is padded with zero.
uint64_t add_words(uint64_t acc, const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 1 < n; i += 2) acc += (uint32_t{p[i]} << 8) | p[i + 1];
  if (i < n) acc += uint32_t{p[i]} << 8;
  return acc;
}

uint16_t finish(uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

// Pseudo-header sum for the upper-layer checksum. Addresses are 4 or 16 bytes at src/dst.
uint64_t pseudo_sum(bool v6, const uint8_t* src, const uint8_t* dst, uint8_t proto, uint32_t len) {
  size_t alen = v6 ? 16 : 4;
  uint64_t acc = add_words(0, src, alen);
  acc = add_words(acc, dst, alen);
  return acc + proto + (len >> 16) + (len & 0xFFFF);
}

// Writes a 20-byte IPv4 header (no options, DF, TTL 64) including its checksum.
void write_ipv4_header(uint8_t* h, uint16_t total, uint8_t proto, const uint8_t* src,
                       const uint8_t* dst) {
  h[0] = 0x45;
  h[1] = 0;
  put16(h + 2, total);
  put16(h + 4, 0);
  put16(h + 6, 0x4000);
  h[8] = 64;
  h[9] = proto;
  put16(h + 10, 0);
  std::memcpy(h + 12, src, 4);
  std::memcpy(h + 16, dst, 4);
  put16(h + 10, finish(add_words(0, h, 20)));
}

// Writes a 40-byte IPv6 header (hop limit 64, no extension headers).
void write_ipv6_header(uint8_t* h, uint16_t payload_len, uint8_t next, const uint8_t* src,
                       const uint8_t* dst) {
  std::memset(h, 0, 4);
  h[0] = 0x60;
  put16(h + 4, payload_len);
  h[6] = next;
  h[7] = 64;
  std::memcpy(h + 8, src, 16);
  std::memcpy(h + 24, dst, 16);
}

// RST|ACK answering the TCP segment at `tcp`: the client learns at once that DNS over TCP, TLS
// or HTTPS is not served here and falls back to UDP. Addresses are at src/dst in `pkt`.
Bytes build_reset(View pkt, bool v6, size_t src_at, size_t dst_at, size_t tcp) {
  size_t ip_len = v6 ? 40 : 20;
  Bytes out(ip_len + 20);
  const uint8_t* their_src = pkt.data() + src_at;
  const uint8_t* their_dst = pkt.data() + dst_at;
  if (v6) {
    write_ipv6_header(out.data(), 20, kTcp, their_dst, their_src);
  } else {
    write_ipv4_header(out.data(), 40, kTcp, their_dst, their_src);
  }
  uint8_t* t = out.data() + ip_len;
  put16(t, get16(pkt, tcp + 2));
  put16(t + 2, get16(pkt, tcp));
  put32(t + 4, 0);
  put32(t + 8, get32(pkt, tcp + 4) + 1u);  // wraps modulo 2^32
  t[12] = 0x50;
  t[13] = 0x14;
  // window, checksum and urgent pointer stay zero until the checksum is written
  uint64_t acc = pseudo_sum(v6, their_dst, their_src, kTcp, 20);
  put16(t + 16, finish(add_words(acc, t, 20)));
  return out;
}

bool is_dns_tcp_port(uint16_t port) { return port == 53 || port == 853 || port == 443; }

// The UDP part shared by both families once the destination is known to be a DNS address.
Classified udp_query(View pkt, size_t udp, FlowInfo flow) {
  size_t udp_len = get16(pkt, udp + 4);
  if (udp_len < 8 || udp_len > pkt.size() - udp || udp_len - 8 < kMinDnsPayload) return Drop{};
  // A DNS response (QR set) sent towards a resolver is no query: nothing may answer it.
  if ((pkt[udp + 8 + 2] & 0x80) != 0) return Drop{};
  flow.src_port = get16(pkt, udp);
  flow.dst_port = kDnsPort;
  return Query{Bytes(pkt.begin() + udp + 8, pkt.begin() + udp + udp_len), flow};
}

Classified classify_v4(View pkt) {
  if (pkt.size() < 20) return Drop{};
  size_t ihl = size_t{pkt[0] & 0x0Fu} * 4;
  if (ihl < 20 || pkt.size() < ihl + 8) return Drop{};
  bool more_fragments = (pkt[6] & 0x20) != 0;
  uint16_t frag_offset = get16(pkt, 6) & 0x1FFF;
  if (more_fragments || frag_offset != 0) return NonDns{};
  std::span<const uint8_t, 4> dst(pkt.data() + 16, 4);
  uint8_t proto = pkt[9];
  if (proto == kTcp) {
    if (pkt.size() < ihl + 20) return Drop{};
    if (is_dns_tcp_port(get16(pkt, ihl + 2)) && consts::is_dns_address_v4(dst)) {
      return Reply{build_reset(pkt, false, 12, 16, ihl)};
    }
    return NonDns{};
  }
  if (proto == kUdp && get16(pkt, ihl + 2) == kDnsPort) {
    if (!consts::is_dns_address_v4(dst)) return NonDns{};
    FlowInfo flow;
    std::memcpy(flow.src.data(), pkt.data() + 12, 4);
    std::memcpy(flow.dst.data(), pkt.data() + 16, 4);
    flow.is_v6 = false;
    return udp_query(pkt, ihl, flow);
  }
  return NonDns{};
}

Classified classify_v6(View pkt) {
  if (pkt.size() < 48) return Drop{};
  uint8_t next = pkt[6];
  size_t off = 40;
  int seen = 0;
  for (;;) {
    bool skippable = next == 0 || next == 43 || next == 60;
    if (!skippable && next != 44) break;
    if (seen == kMaxExtensionHeaders) return NonDns{};
    ++seen;
    if (next == 44) {
      if (pkt.size() - off < 8) return NonDns{};
      uint16_t frag = get16(pkt, off + 2);
      // Only an atomic fragment (offset 0, no more fragments) holds a whole datagram.
      if ((frag >> 3) != 0 || (frag & 1) != 0) return NonDns{};
      next = pkt[off];
      off += 8;
    } else {
      if (pkt.size() - off < 2) return NonDns{};
      size_t len = (size_t{pkt[off + 1]} + 1) * 8;
      if (len > pkt.size() - off) return NonDns{};
      next = pkt[off];
      off += len;
    }
  }
  size_t left = pkt.size() - off;
  std::span<const uint8_t, 16> dst(pkt.data() + 24, 16);
  if (next == kTcp) {
    if (left < 20) return Drop{};
    if (is_dns_tcp_port(get16(pkt, off + 2)) && consts::is_dns_address_v6(dst)) {
      return Reply{build_reset(pkt, true, 8, 24, off)};
    }
    return NonDns{};
  }
  if (next == kUdp) {
    if (left < 8) return Drop{};
    if (get16(pkt, off + 2) != kDnsPort) return NonDns{};
    if (!consts::is_dns_address_v6(dst)) return NonDns{};
    FlowInfo flow;
    std::memcpy(flow.src.data(), pkt.data() + 8, 16);
    std::memcpy(flow.dst.data(), pkt.data() + 24, 16);
    flow.is_v6 = true;
    return udp_query(pkt, off, flow);
  }
  return NonDns{};
}

}  // namespace

Classified classify(std::span<const uint8_t> packet) {
  if (packet.empty()) return Drop{};
  switch (packet[0] >> 4) {
    case 4:
      return classify_v4(packet);
    case 6:
      return classify_v6(packet);
    default:
      return Drop{};
  }
}

std::optional<Bytes> build_udp_response(const FlowInfo& flow, std::span<const uint8_t> payload) {
  size_t ip_len = flow.is_v6 ? 40 : 20;
  if (payload.size() > kMaxUdpPayload || payload.size() + ip_len + 8 > kMaxIpPacket) {
    return std::nullopt;
  }
  Bytes out(ip_len + 8 + payload.size());
  auto udp_len = static_cast<uint16_t>(payload.size() + 8);
  // The reply travels back along the flow: from the DNS address to the client.
  if (flow.is_v6) {
    write_ipv6_header(out.data(), udp_len, kUdp, flow.dst.data(), flow.src.data());
  } else {
    write_ipv4_header(out.data(), static_cast<uint16_t>(out.size()), kUdp, flow.dst.data(),
                      flow.src.data());
  }
  uint8_t* u = out.data() + ip_len;
  put16(u, flow.dst_port);
  put16(u + 2, flow.src_port);
  put16(u + 4, udp_len);
  put16(u + 6, 0);
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  uint64_t acc = pseudo_sum(flow.is_v6, flow.dst.data(), flow.src.data(), kUdp, udp_len);
  uint16_t sum = finish(add_words(acc, u, udp_len));
  // Zero means "no checksum" in UDP; its ones'-complement twin says the same sum.
  put16(u + 6, sum == 0 ? 0xFFFF : sum);
  return out;
}

void PacketPath::register_flow(uint64_t client_id, const FlowInfo& flow) {
  flows_.insert_or_assign(client_id, flow);
}

std::optional<Bytes> PacketPath::take_answer(uint64_t client_id, std::span<const uint8_t> payload) {
  auto flow = remove(client_id);
  if (!flow) return std::nullopt;
  return build_udp_response(*flow, payload);
}

std::optional<FlowInfo> PacketPath::remove(uint64_t client_id) {
  auto it = flows_.find(client_id);
  if (it == flows_.end()) return std::nullopt;
  FlowInfo flow = it->second;
  flows_.erase(it);
  return flow;
}

}  // namespace norvale::packet
