/*
 * Derives every answer from the interface list through one filter, physicalIpv4, and one parser,
 * parseDottedQuad. The overloads without a list fetch the system's list on each call and delegate,
 * so the list-taking versions carry all the logic.
 */
#include "protection/network_resolvers.h"

#include <algorithm>

#include "platform/address_text.h"
#include "v2_constants.h"

namespace norvale::app::protection {

using platform::InterfaceAddress;

namespace {

// Up, neither loopback nor point-to-point, IPv4.
bool physicalIpv4(const InterfaceAddress& entry) {
  return entry.up && !entry.loopback && !entry.pointToPoint && entry.family == InterfaceAddress::Family::ipv4;
}

std::string dotted(const std::array<uint8_t, 4>& octets) {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
         std::to_string(octets[3]);
}

// A prefix test on the dotted text; the 172.16/12 range cannot be told by prefix alone and is left
// to the platform helper.
bool isPrivate(const std::string& text) {
  return text.starts_with("192.168.") || text.starts_with("10.") || platform::isPrivate172Address(text);
}

}  // namespace

std::optional<std::array<uint8_t, 4>> parseDottedQuad(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t at = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const size_t start = at;
    unsigned value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    if (at == start || value > 255) return std::nullopt;
    out[i] = static_cast<uint8_t>(value);
  }
  // Trailing text such as a space or a fifth octet is rejected.
  if (at != text.size()) return std::nullopt;
  return out;
}

std::string NetworkResolvers::physicalAddressSignature(const AddressList& list) {
  // An absent list, an empty one and one with no physical IPv4 address all give the same "none",
  // so the signature does not tell them apart.
  if (!list || list->empty()) return "none";
  std::vector<std::string> kept;
  for (const InterfaceAddress& entry : *list) {
    if (physicalIpv4(entry) && !entry.address.empty()) kept.push_back(entry.address);
  }
  if (kept.empty()) return "none";
  std::sort(kept.begin(), kept.end());
  std::string out;
  for (const std::string& address : kept) {
    if (!out.empty()) out += "|";
    out += address;
  }
  return out;
}

std::optional<std::string> NetworkResolvers::detectGateway(const AddressList& list) {
  if (!list || list->empty()) return std::nullopt;
  std::optional<std::string> answer;
  for (const InterfaceAddress& entry : *list) {
    if (!physicalIpv4(entry) || !entry.netmask) continue;
    const auto address = parseDottedQuad(entry.address);
    const auto mask = parseDottedQuad(*entry.netmask);
    if (!address || !mask) continue;
    std::array<uint8_t, 4> network{};
    for (size_t i = 0; i < 4; ++i) network[i] = static_cast<uint8_t>((*address)[i] & (*mask)[i]);
    network[3] |= 1;
    const std::string candidate = dotted(network);
    if (!isPrivate(candidate)) continue;
    // The preferred interface returns at once even after an earlier candidate was kept; entries
    // without a netmask or with unparsable text were skipped above.
    if (entry.name == preferredInterface) return candidate;
    if (!answer) answer = candidate;
  }
  return answer;
}

std::vector<std::string> NetworkResolvers::currentResolvers(const AddressList& list,
                                                            const std::set<std::string>& excluding) {
  const std::optional<std::string> gateway = detectGateway(list);
  if (gateway && !excluding.contains(*gateway)) return {*gateway};
  return {std::string(fallbackResolver)};
}

std::string NetworkResolvers::physicalAddressSignature() {
  return physicalAddressSignature(platform::listInterfaceAddresses());
}

std::optional<std::string> NetworkResolvers::detectGateway() {
  return detectGateway(platform::listInterfaceAddresses());
}

std::vector<std::string> NetworkResolvers::currentResolvers(const std::set<std::string>& excluding) {
  return currentResolvers(platform::listInterfaceAddresses(), excluding);
}

void NetworkResolvers::clearLegacyRouterDns(platform::PreferencesStore& preferences) {
  const platform::Preferences suite = preferences.open(V2Constants::appGroupIdentifier);
  // When the suite is unavailable nothing is removed and nothing is reported.
  if (suite.available()) suite.remove(V2Constants::DefaultsKeys::routerDns);
}

}  // namespace norvale::app::protection
