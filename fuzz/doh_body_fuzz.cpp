// A DoH server's response body reaches the client as HTTP/2 DATA frames cut anywhere: any bytes
// as the server's side of a connection go through a client session, and the stream's chunks
// are collected as an exchange collects them. The body is exactly what the stream received,
// kept whole below the cap and refused once it reaches it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "doh_body.h"
#include "h2_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale;
  doh::BodyCollector body;
  Bytes received;
  bool refused = false;
  const auto r = h2::feed_server_bytes(std::span<const uint8_t>(data, size), [&](std::span<const uint8_t> chunk) {
    if (chunk.empty()) __builtin_trap();  // a data chunk is never empty
    received.insert(received.end(), chunk.begin(), chunk.end());
    if (!refused && !body.add(chunk)) refused = true;
  });
  if (r.body_bytes != received.size()) __builtin_trap();
  if (refused != (received.size() >= doh::kBodyCap)) __builtin_trap();
  if (!refused && body.take() != received) __builtin_trap();
  return 0;
}
