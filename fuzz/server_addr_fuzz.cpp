// Resolver address texts come from the host's configuration and path snapshots. Parsing must be
// safe, and an accepted address must print to a text that parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const uint16_t port = size > 0 ? static_cast<uint16_t>(data[0] * 257u) : 53;
  if (auto sa = server_addr::parse_server_addr(text, port)) {
    if (server_addr::parse_server_addr(netaddr::to_string(*sa), 1) != sa) std::abort();
  }
  return 0;
}
