// The VPN API's reply bodies come from the network: a configuration, a region list or an error
// reply must be read safely whatever the bytes, and a configuration that is accepted holds its
// three required texts and renders to a text that starts and ends as the tunnel expects.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vpn/vpn_api_client.h"
#include "vpn/wireguard_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::app::vpn;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (const auto config = VpnApiClient::parseVpnConfig(body)) {
    if (config->serverPublicKey.empty() || config->serverEndpoint.empty() || config->assignedIp.empty()) std::abort();
    const std::string text = buildWireGuardConfig("key", *config);
    const std::string tail = "\nPersistentKeepalive = " + std::to_string(config->persistentKeepalive);
    if (text.rfind("[Interface]\nPrivateKey = key\nAddress = ", 0) != 0) std::abort();
    if (text.size() < tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail) != 0) std::abort();
  }
  if (const auto regions = VpnApiClient::parseRegions(body)) {
    for (const VpnRegion& region : *regions) (void)region.flag();
  }
  (void)VpnApiClient::errorMessage(body);
  return 0;
}
