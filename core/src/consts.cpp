/*
 * Answers whether a raw IPv4 or IPv6 address is the tunnel's DNS address or one of the listed
 * public resolvers, and compares resolver addresses given as text. Each resolver list is parsed on
 * first use into a hash set, keyed by a packed 32-bit integer for IPv4 or the 16 raw bytes for
 * IPv6; an entry that does not parse, or has the wrong family, calls fatal. The text comparisons
 * go through netaddr parsing and fall back to comparing trimmed texts.
 */
#include "consts.h"

#include <cstring>
#include <unordered_set>

#include "fatal.h"
#include "server_addr.h"

namespace norvale::consts {

namespace {

struct V6Key {
  std::array<uint8_t, 16> bytes;
  bool operator==(const V6Key&) const = default;
};

// Hashes by wrapping the bytes in an IPv6 IpAddr and reusing netaddr::IpAddrHash, so the key needs
// no hash of its own.
struct V6KeyHash {
  size_t operator()(const V6Key& k) const noexcept {
    netaddr::IpAddr ip;
    ip.v6 = true;
    ip.bytes = k.bytes;
    return netaddr::IpAddrHash{}(ip);
  }
};

uint32_t v4_key(std::span<const uint8_t, 4> a) {
  return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
}

// Function-local statics are initialised exactly once, even under concurrent first use.
const std::unordered_set<uint32_t>& v4_set() {
  static const std::unordered_set<uint32_t> set = [] {
    std::unordered_set<uint32_t> s;
    s.reserve(kSinkholedDnsV4.size());
    for (auto text : kSinkholedDnsV4) {
      auto ip = netaddr::parse_ip(text);
      if (!ip || ip->v6) fatal("bad kSinkholedDnsV4 entry");
      // The IPv4 octets are taken from the first four bytes of the parsed address.
      s.insert(v4_key(std::span<const uint8_t, 4>(ip->bytes.data(), 4)));
    }
    return s;
  }();
  return set;
}

const std::unordered_set<V6Key, V6KeyHash>& v6_set() {
  static const std::unordered_set<V6Key, V6KeyHash> set = [] {
    std::unordered_set<V6Key, V6KeyHash> s;
    s.reserve(kSinkholedDnsV6.size());
    for (auto text : kSinkholedDnsV6) {
      auto ip = netaddr::parse_ip(text);
      if (!ip || !ip->v6) fatal("bad kSinkholedDnsV6 entry");
      s.insert(V6Key{ip->bytes});
    }
    return s;
  }();
  return set;
}

}  // namespace

bool is_sinkholed_v4(std::span<const uint8_t, 4> addr) { return v4_set().contains(v4_key(addr)); }

bool is_sinkholed_v6(std::span<const uint8_t, 16> addr) {
  V6Key k;
  std::memcpy(k.bytes.data(), addr.data(), 16);
  return v6_set().contains(k);
}

bool is_dns_address_v4(std::span<const uint8_t, 4> addr) {
  return std::memcmp(addr.data(), kTunnelDnsV4Bytes.data(), 4) == 0 || is_sinkholed_v4(addr);
}

bool is_dns_address_v6(std::span<const uint8_t, 16> addr) {
  return std::memcmp(addr.data(), kTunnelDnsV6Bytes.data(), 16) == 0 || is_sinkholed_v6(addr);
}

std::optional<netaddr::IpAddr> canonical_ip(std::string_view text) {
  text = netaddr::trim(text);
  if (!text.empty() && text.front() == '[') {
    text.remove_prefix(1);
    // "[::1]:53" becomes "::1". With no "]", find gives npos and the rest of the text is kept.
    text = text.substr(0, text.find(']'));
  }
  auto ip = netaddr::parse_ip(text);
  if (!ip) return std::nullopt;
  return netaddr::unmap_v4(*ip);
}

bool same_addr(std::string_view a, std::string_view b) {
  auto ia = canonical_ip(a);
  auto ib = canonical_ip(b);
  // IpAddr equality covers the family: an IPv4 address never equals an IPv6 one.
  if (ia && ib) return *ia == *ib;
  return netaddr::trim(a) == netaddr::trim(b);
}

bool same_host(std::string_view a, std::string_view b) {
  // The port given is only a placeholder: it does not take part in the comparison.
  auto ha = server_addr::parse_server_addr(a, 53);
  auto hb = server_addr::parse_server_addr(b, 53);
  // Both addresses are unmapped, so a mapped IPv6 form and the plain IPv4 address match.
  if (ha && hb) return netaddr::unmap_v4(ha->ip) == netaddr::unmap_v4(hb->ip);
  return netaddr::trim(a) == netaddr::trim(b);
}

}  // namespace norvale::consts
