// IP and socket addresses: parsing and printing shared by packets, resolver lists and the
// transports. No name resolution ever happens here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace norvale::netaddr {

struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes, the rest zero

  static IpAddr v4_from(const uint8_t* p);
  static IpAddr v6_from(const uint8_t* p);
  bool operator==(const IpAddr&) const = default;
  auto operator<=>(const IpAddr&) const = default;
};

struct SocketAddr {
  IpAddr ip;
  uint16_t port = 0;
  uint32_t flowinfo = 0;  // IPv6 only
  uint32_t scope_id = 0;  // IPv6 only
  bool operator==(const SocketAddr&) const = default;
  auto operator<=>(const SocketAddr&) const = default;
};

// Strict parse of a bare IPv4 ("1.2.3.4") or IPv6 ("fd00::1") address; no brackets, no port.
std::optional<IpAddr> parse_ip(std::string_view text);
// "1.2.3.4:53" or "[v6]:53" (an IPv6 scope "%N" is accepted as a number).
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

std::string to_string(const IpAddr& ip);          // "1.2.3.4", "fd00::ff:fe" (RFC 5952 form)
std::string to_string(const SocketAddr& addr);    // "1.2.3.4:53", "[fd00::1]:53"

// ::ffff:a.b.c.d becomes a.b.c.d; anything else is returned unchanged.
IpAddr unmap_v4(const IpAddr& ip);

// True for private and link-local ranges: 10/8, 172.16/12, 192.168/16, 169.254/16, 100.64/10,
// fc00::/7, fe80::/10; an IPv4-mapped IPv6 address is judged by its IPv4 address.
bool is_private_literal(const IpAddr& address);

// Conversion to and from the system's socket addresses; length written to *len.
void to_sockaddr(const SocketAddr& addr, sockaddr_storage* out, unsigned* len);
std::optional<SocketAddr> from_sockaddr(const sockaddr* sa);

// Drops Unicode white space (ASCII blanks and controls \t..\r, NEL, NBSP and the other
// White_Space characters, as UTF-8) at both ends.
std::string_view trim(std::string_view text);

// Unkeyed hash for built-in or internal address sets. Sets keyed by addresses that outside
// parties choose use the randomly keyed hasher (keyed_hash.h) instead.
struct IpAddrHash {
  size_t operator()(const IpAddr& ip) const noexcept {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, ip.bytes.data(), 8);
    std::memcpy(&b, ip.bytes.data() + 8, 8);
    uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (ip.v6 ? 1u : 0u));
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

}  // namespace norvale::netaddr
