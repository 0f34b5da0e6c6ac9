// The kernel's answer to a link dump is read field by field with the lengths it states; any
// bytes must be read without fault, and every link read has a name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "platform/network_links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::app::platform;
  if (size < 4) return 0;
  uint32_t sequence = 0;
  std::memcpy(&sequence, data, sizeof sequence);
  std::vector<NetworkLink> links;
  (void)parseLinkDump(std::span(data + 4, size - 4), sequence, links);
  for (const NetworkLink& link : links) {
    if (link.name.empty()) std::abort();
  }
  return 0;
}
