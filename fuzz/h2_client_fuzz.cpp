// The server's side of an HTTP/2 connection is outside input: whatever frames arrive, the
// client session and its stream bookkeeping must neither crash nor report a head they did not
// get.
#include <cstddef>
#include <cstdint>
#include <span>

#include "h2_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto r = norvale::h2::feed_server_bytes(std::span<const uint8_t>(data, size));
  if (r.status != 0 && (r.status < 200 || r.status > 999)) __builtin_trap();
  if (r.ended && r.status == 0) __builtin_trap();  // an end is only taken after a final head
  return 0;
}
