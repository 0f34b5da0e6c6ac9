// The machine's interface addresses, as getifaddrs lists them: the input of the network
// resolvers' pure functions (protection/network_resolvers.h), which tests feed with lists of
// their own.
//
//   listInterfaceAddresses()  one entry per address of every interface, in the system's order;
//                             none when the system cannot list them. Entries of other address
//                             families (link-layer ones) come with family `other` and no text.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace norvale::app::platform {

struct InterfaceAddress {
  enum class Family { ipv4, ipv6, other };
  std::string name;  // the interface's name ("eth0")
  bool up = false;
  bool loopback = false;
  bool pointToPoint = false;  // a tunnel's kind of link
  Family family = Family::other;
  std::string address;                 // dotted or colon text; empty for `other`
  std::optional<std::string> netmask;  // same family; none when the system gives none
};

std::optional<std::vector<InterfaceAddress>> listInterfaceAddresses();

}  // namespace norvale::app::platform
