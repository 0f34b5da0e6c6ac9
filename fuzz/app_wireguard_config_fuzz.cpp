// The start option "wgConfig" comes from the vendor's API through the application; its values
// become arguments of ip and wg. Any text must read safely, and nothing that reads may hold a
// value that could pass for an option.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/wireguard_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::app::tunnel;
  const auto config = parseWireGuardConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  const auto optionLike = [](const std::string& v) { return v.empty() || v.front() == '-'; };
  if (optionLike(config->privateKey)) std::abort();
  for (const auto& a : config->addresses) {
    if (optionLike(a)) std::abort();
  }
  for (const auto& peer : config->peers) {
    if (optionLike(peer.publicKey) || (peer.endpoint && optionLike(*peer.endpoint))) std::abort();
    for (const auto& a : peer.allowedIps) {
      if (optionLike(a) || a.find(' ') != std::string::npos) std::abort();
    }
  }
  return 0;
}
