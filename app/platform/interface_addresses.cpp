/*
 * Lists the machine's interface addresses through getifaddrs, turning each list entry into an
 * InterfaceAddress that carries the interface's up, loopback and point-to-point flags. For IPv4
 * and IPv6 entries it also fills in the address and netmask as text, which addressText produces
 * with inet_ntop. listInterfaceAddresses walks the system's linked list and frees it before
 * returning the entries.
 */
#include "platform/interface_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace norvale::app::platform {

namespace {

// Text of an IPv4 or IPv6 socket address. Gives none for a null pointer, for any other family, or
// when inet_ntop fails. The buffer is sized for the longer IPv6 form, so it serves both families.
std::optional<std::string> addressText(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> listInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    InterfaceAddress entry;
    entry.name = it->ifa_name != nullptr ? it->ifa_name : "";
    entry.up = (it->ifa_flags & IFF_UP) != 0;
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    entry.pointToPoint = (it->ifa_flags & IFF_POINTOPOINT) != 0;
    // An entry with no address counts as AF_UNSPEC and keeps family other and an empty address.
    const int family = it->ifa_addr != nullptr ? it->ifa_addr->sa_family : AF_UNSPEC;
    if (family == AF_INET || family == AF_INET6) {
      entry.family = family == AF_INET ? InterfaceAddress::Family::ipv4 : InterfaceAddress::Family::ipv6;
      entry.address = addressText(it->ifa_addr).value_or("");
      // A netmask given in another family is dropped, so a netmask, when present, always shares
      // the address's family.
      if (it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == family) {
        entry.netmask = addressText(it->ifa_netmask);
      }
    }
    out.push_back(std::move(entry));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace norvale::app::platform
