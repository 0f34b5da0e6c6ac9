// Tunnel IP packets for core tests: UDP queries and TCP segments as a client in the tunnel
// sends them, and a reader that takes a reply packet apart and checks its checksums.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "norvale/types.h"

namespace norvale::testing {

struct Endpoint {
  std::array<uint8_t, 16> addr{};  // IPv4 in the first 4 bytes
  uint16_t port = 0;
  bool v6 = false;
};

// "10.0.0.2" or "fd00::2" with a port.
Endpoint endpoint(std::string_view ip, uint16_t port);

// IPv4 (TTL 64) or IPv6 (hop limit 64) UDP packet with correct checksums.
Bytes udp_packet(const Endpoint& src, const Endpoint& dst, std::span<const uint8_t> payload);
// A TCP segment with the given flags (0x02 = SYN), no payload.
Bytes tcp_packet(const Endpoint& src, const Endpoint& dst, uint8_t flags = 0x02);

struct UdpReply {
  Endpoint src, dst;
  uint8_t ttl = 0;  // TTL or hop limit
  bool ip_checksum_ok = false;  // always true for IPv6, which has none
  bool udp_checksum_ok = false;
  Bytes payload;
};

// Nothing when the bytes are not a well-formed IPv4/IPv6 UDP packet.
std::optional<UdpReply> read_udp_packet(std::span<const uint8_t> packet);

}  // namespace norvale::testing
