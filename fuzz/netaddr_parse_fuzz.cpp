// Address texts arrive from configuration, path snapshots and discovery answers. Every parse
// must be safe, and whatever parses must print to a text that parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "consts.h"
#include "netaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace norvale;
  if (auto ip = netaddr::parse_ip(text)) {
    if (netaddr::parse_ip(netaddr::to_string(*ip)) != ip) std::abort();
  }
  if (auto sa = netaddr::parse_socket_addr(text)) {
    if (netaddr::parse_socket_addr(netaddr::to_string(*sa)) != sa) std::abort();
  }
  if (auto ip = consts::canonical_ip(text)) {
    if (ip->v6 && netaddr::unmap_v4(*ip) != *ip) std::abort();
  }
  if (!consts::same_addr(text, text)) std::abort();
  auto trimmed = netaddr::trim(text);
  if (netaddr::trim(trimmed) != trimmed) std::abort();
  return 0;
}
