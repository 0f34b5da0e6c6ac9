// The tunnel system's own JSON: start options the host reads on its standard input and the
// configuration files it reads back from disk. Any bytes must read safely; what reads must
// encode to a text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/linux_tunnel_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::app::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto options = decodeTunnelOptions(text)) {
    if (decodeTunnelOptions(encodeTunnelOptions(*options)) != options) std::abort();
  }
  if (const auto configuration = decodeTunnelConfiguration(text)) {
    if (decodeTunnelConfiguration(encodeTunnelConfiguration(*configuration)) != configuration) std::abort();
  }
  return 0;
}
