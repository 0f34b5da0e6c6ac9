// The control-plane client assembles a response body from the server's DATA chunks under a
// bound. Input: a 2-byte status, a 3-byte bound, then chunks of a 2-byte length and that many
// bytes. Whatever the chunks, the body never passes the bound, an accepted chunk is appended
// whole, a refused one leaves the body as it was, and the outcome follows the status alone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "identity/control_plane.h"

namespace cp = norvale::identity::control_plane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const auto status = static_cast<uint16_t>(data[0] << 8 | data[1]);
  const size_t bound = static_cast<size_t>(data[2]) << 16 | static_cast<size_t>(data[3]) << 8 | data[4];
  std::span<const uint8_t> rest(data + 5, size - 5);
  norvale::Bytes body;
  while (rest.size() >= 2) {
    const size_t want = static_cast<size_t>(rest[0]) << 8 | rest[1];
    rest = rest.subspan(2);
    const auto chunk = rest.first(std::min(want, rest.size()));
    rest = rest.subspan(chunk.size());
    const norvale::Bytes before = body;
    const auto kept = cp::bound_body_chunk(body, chunk, bound);
    if (kept) {
      if (body.size() != before.size() + chunk.size() || !std::equal(chunk.begin(), chunk.end(), body.end() - chunk.size())) {
        __builtin_trap();
      }
    } else if (body != before || before.size() + chunk.size() <= bound || kept.error() != cp::kBodyExceedsBound) {
      __builtin_trap();
    }
    if (body.size() > bound) __builtin_trap();
  }
  const auto outcome = cp::classify_call(status, body);
  if (std::holds_alternative<cp::Success>(outcome) != (status >= 200 && status <= 299)) __builtin_trap();
  return 0;
}
