// Buffers from a binding host are outside input: every reader of the core's side must take any
// bytes, refuse what is not exactly one value, and allocate only in proportion to the bytes it
// was given (a count is checked against the bytes left before anything is reserved for it).
// What does decode is canonical: encoding it again gives the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "binding.h"

namespace {

using namespace norvale;

template <class T>
void round_trip(std::span<const uint8_t> input) {
  auto value = binding::decode<T>(input);
  if (!value) return;
  binding::ForeignBuffer again = binding::encode(*value);
  const bool same = again.len == input.size() && (input.empty() || std::equal(input.begin(), input.end(), again.data));
  binding::buffer_free(again);
  if (!same) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  round_trip<CoreConfig>(input);
  round_trip<PathSnapshot>(input);
  round_trip<IdentityStatus>(input);
  round_trip<TelemetryEvent>(input);
  round_trip<CoreMode>(input);
  round_trip<Platform>(input);
  round_trip<WakeSource>(input);
  round_trip<ProtectionState>(input);
  round_trip<SigScheme>(input);
  round_trip<Bytes>(input);
  round_trip<std::vector<std::string>>(input);
  round_trip<std::vector<Bytes>>(input);
  round_trip<std::optional<Bytes>>(input);
  if (binding::live_buffers() != 0) __builtin_trap();
  return 0;
}
