// NetworkResolvers: what a hosted core is told about the network's own resolver and the machine's
// own addresses, worked out from the interface-address list (platform/interface_addresses.h).
// The functions taking a list are pure; the others read the system's list first. A list of none
// stands for a system that could not list its addresses.
//
//   physicalAddressSignature  the IPv4 addresses of interfaces that are up, neither loopback nor
//                             point-to-point (tunnels drop out), sorted as texts and joined by
//                             "|"; "none" when there are none or no list.
//   detectGateway             the network's presumed router: for such an interface's IPv4 address
//                             and netmask, (address AND netmask) with the lowest bit set, kept
//                             when private (192.168/16, 10/8, 172.16/12); the interface "en0"
//                             wins at once, otherwise the first private candidate stays.
//   currentResolvers          [the gateway] unless there is none or it is one of `excluding` (the
//                             tunnel's own addresses); then ["192.168.1.1"]. Always one entry.
//   clearLegacyRouterDns      removes an earlier version's "routerDns" from the app-group suite.
// All callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interface_addresses.h"
#include "platform/preferences.h"

namespace norvale::app::protection {

struct NetworkResolvers {
  using AddressList = std::optional<std::vector<platform::InterfaceAddress>>;

  static constexpr std::string_view fallbackResolver = "192.168.1.1";
  static constexpr std::string_view preferredInterface = "en0";

  static std::string physicalAddressSignature(const AddressList& list);
  static std::optional<std::string> detectGateway(const AddressList& list);
  static std::vector<std::string> currentResolvers(const AddressList& list, const std::set<std::string>& excluding);

  static std::string physicalAddressSignature();
  static std::optional<std::string> detectGateway();
  static std::vector<std::string> currentResolvers(const std::set<std::string>& excluding);

  static void clearLegacyRouterDns(platform::PreferencesStore& preferences);
};

// Four decimal octets of 0–255 separated by dots, nothing else; none for any other text.
std::optional<std::array<uint8_t, 4>> parseDottedQuad(std::string_view text);

}  // namespace norvale::app::protection
