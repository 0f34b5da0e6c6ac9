/*
 * Parses and prints IP and socket addresses, converts them to and from the system's socket
 * structures, tests for private ranges and trims white space. Text goes to the C library's
 * inet_pton only after it is copied into a NUL-terminated buffer, and printing uses inet_ntop.
 * Socket-address parsing first splits host from port (brackets for IPv6 with an optional numeric
 * scope, the first colon for IPv4), then parses each part on its own. Trimming finds UTF-8
 * white-space sequences by comparing bytes, without decoding. No function keeps state.
 */
#include "netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace norvale::netaddr {

namespace {

// Longest textual IPv6 address (with an embedded IPv4 part) is 45 characters.
constexpr size_t kMaxIpText = 45;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal number no larger than `max`; leading zeros allowed, no sign.
std::optional<uint32_t> parse_decimal(std::string_view s, uint32_t max) {
  // The check after each digit stops before overflow: v never exceeds max ≤ UINT32_MAX before it
  // is multiplied, so the 64-bit product cannot wrap. With max 65535, "65536" fails on its last
  // digit, while "00053" gives 53.
  if (!all_digits(s)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::optional<IpAddr> parse_family(std::string_view text, bool v6) {
  if (text.empty() || text.size() > kMaxIpText) return std::nullopt;
  char buf[kMaxIpText + 1];
  for (size_t i = 0; i < text.size(); ++i) {
    // An embedded NUL would end the C string early and let inet_pton accept only a prefix, so it
    // fails the parse.
    if (text[i] == '\0') return std::nullopt;
    buf[i] = text[i];
  }
  buf[text.size()] = '\0';
  IpAddr ip;
  ip.v6 = v6;
  // inet_pton returns 1 only on success. For IPv4 it writes 4 bytes, and the other 12 stay zero
  // from IpAddr's initialiser.
  if (inet_pton(v6 ? AF_INET6 : AF_INET, buf, ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

// Length in bytes of a white-space character at the front of `s`, 0 when there is none.
size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  // ASCII space and the controls tab, LF, VT, FF and CR.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // UTF-8 for U+0085 (NEL) and U+00A0 (NBSP).
  if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    uint8_t c1 = b(1), c2 = b(2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                 // U+1680
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A && c2 >= 0x80)) return 3;  // U+2000..U+200A
    // U+2028, U+2029 and U+202F.
    if (c == 0xE2 && c1 == 0x80 && (c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

size_t trailing_space(std::string_view s) {
  // UTF-8 is self-synchronising: a white-space sequence at the end is found by trying each
  // possible length.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // A suffix counts only when it is exactly one whole sequence. Example: text ending in NBSP (C2
    // A0) gives 0 for n=1, because A0 alone is no space, and 2 for n=2.
    if (leading_space(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

// Only the first 4 bytes are written; the rest stay zero and v6 stays false.
IpAddr IpAddr::v4_from(const uint8_t* p) {
  IpAddr ip;
  std::memcpy(ip.bytes.data(), p, 4);
  return ip;
}

IpAddr IpAddr::v6_from(const uint8_t* p) {
  IpAddr ip;
  ip.v6 = true;
  std::memcpy(ip.bytes.data(), p, 16);
  return ip;
}

std::optional<IpAddr> parse_ip(std::string_view text) {
  return parse_family(text, text.find(':') != std::string_view::npos);
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  SocketAddr out;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The port must follow "]:" directly, so "[::1]" and "[::1]x53" fail.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    size_t pct = host.find('%');
    if (pct != std::string_view::npos) {
      // Only a numeric scope is accepted; an interface name after "%" fails. Example:
      // "[fe80::1%3]:53" gives scope 3 and port 53.
      auto scope = parse_decimal(host.substr(pct + 1), UINT32_MAX);
      if (!scope) return std::nullopt;
      out.scope_id = *scope;
      host = host.substr(0, pct);
    }
    auto ip = parse_family(host, true);
    if (!ip) return std::nullopt;
    out.ip = *ip;
  } else {
    // The split is at the first colon, so an unbracketed IPv6 literal fails: its text before the
    // first colon is no IPv4 address.
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto ip = parse_family(text.substr(0, colon), false);
    if (!ip) return std::nullopt;
    out.ip = *ip;
    port_text = text.substr(colon + 1);
  }
  // Port 0 and leading zeros are accepted; an empty port or one above 65535 fails.
  auto port = parse_decimal(port_text, 65535);
  if (!port) return std::nullopt;
  out.port = static_cast<uint16_t>(*port);
  return out;
}

std::string to_string(const IpAddr& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!ip.v6) {
    inet_ntop(AF_INET, ip.bytes.data(), buf, sizeof buf);
    return buf;
  }
  // The C library writes ::a.b.c.d for the retired IPv4-compatible form; RFC 5952 keeps the
  // dotted tail only for IPv4-mapped addresses, so print those few in hexadecimal here.
  bool compat = true;
  for (size_t i = 0; i < 12; ++i) compat = compat && ip.bytes[i] == 0;
  if (compat && (ip.bytes[12] | ip.bytes[13]) != 0) {
    unsigned hi = (ip.bytes[12] << 8) | ip.bytes[13];
    unsigned lo = (ip.bytes[14] << 8) | ip.bytes[15];
    std::snprintf(buf, sizeof buf, "::%x:%x", hi, lo);
    return buf;
  }
  inet_ntop(AF_INET6, ip.bytes.data(), buf, sizeof buf);
  return buf;
}

// Output is in the form parse_socket_addr reads: IPv6 is always bracketed, the scope appears only
// when non-zero, and flowinfo is never printed.
std::string to_string(const SocketAddr& addr) {
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "[" + std::string.
  std::string out;
  if (addr.ip.v6) out.push_back('[');
  out.append(to_string(addr.ip));
  if (addr.ip.v6) {
    if (addr.scope_id != 0) {
      out.push_back('%');
      out.append(std::to_string(addr.scope_id));
    }
    out.push_back(']');
  }
  out.push_back(':');
  out.append(std::to_string(addr.port));
  return out;
}

IpAddr unmap_v4(const IpAddr& ip) {
  if (!ip.v6) return ip;
  for (size_t i = 0; i < 10; ++i) {
    if (ip.bytes[i] != 0) return ip;
  }
  if (ip.bytes[10] != 0xFF || ip.bytes[11] != 0xFF) return ip;
  return IpAddr::v4_from(ip.bytes.data() + 12);
}

void to_sockaddr(const SocketAddr& addr, sockaddr_storage* out, unsigned* len) {
  // The whole storage is zeroed so that padding such as sin_zero and the unused tail are zero. The
  // port and flowinfo are stored in network byte order, while the scope id stays in host order.
  std::memset(out, 0, sizeof *out);
  if (!addr.ip.v6) {
    auto* sin = reinterpret_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(addr.port);
    std::memcpy(&sin->sin_addr, addr.ip.bytes.data(), 4);
    *len = sizeof(sockaddr_in);
    return;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(addr.port);
  sin6->sin6_flowinfo = htonl(addr.flowinfo);
  sin6->sin6_scope_id = addr.scope_id;
  std::memcpy(&sin6->sin6_addr, addr.ip.bytes.data(), 16);
  *len = sizeof(sockaddr_in6);
}

// The caller's buffer must hold at least the struct for its family. Copying with memcpy into a
// local struct avoids reading through a misaligned cast. Families other than IPv4 and IPv6 give
// none.
std::optional<SocketAddr> from_sockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  SocketAddr out;
  if (sa->sa_family == AF_INET) {
    sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    out.ip = IpAddr::v4_from(reinterpret_cast<const uint8_t*>(&sin.sin_addr));
    out.port = ntohs(sin.sin_port);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    out.ip = IpAddr::v6_from(reinterpret_cast<const uint8_t*>(&sin6.sin6_addr));
    out.port = ntohs(sin6.sin6_port);
    out.flowinfo = ntohl(sin6.sin6_flowinfo);
    out.scope_id = sin6.sin6_scope_id;
    return out;
  }
  return std::nullopt;
}

// Whole sequences are removed repeatedly at each end. The result points into the caller's text,
// which must outlive it.
std::string_view trim(std::string_view text) {
  while (size_t n = leading_space(text)) text.remove_prefix(n);
  while (size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

bool is_private_literal(const IpAddr& address) {
  const auto& b = address.bytes;
  if (address.v6) {
    // Bytes 0-9 are zero and bytes 10-11 are 0xff, the same test unmap_v4 uses.
    bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                  b[10] == 0xff && b[11] == 0xff;
    if (mapped) {
      IpAddr v4;
      std::copy(b.begin() + 12, b.end(), v4.bytes.begin());
      return is_private_literal(v4);
    }
    // fc and fd both match.
    if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
    return false;
  }
  if (b[0] == 10) return true;
  // The second byte is 16-31; for example 172.31 gives 0x1f & 0xf0 = 0x10.
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;
  if (b[0] == 192 && b[1] == 168) return true;
  if (b[0] == 169 && b[1] == 254) return true;
  // The second byte is 64-127.
  if (b[0] == 100 && (b[1] & 0xc0) == 64) return true;
  // Everything else, including 0.0.0.0, loopback, multicast and broadcast, is not private.
  return false;
}

}  // namespace norvale::netaddr
